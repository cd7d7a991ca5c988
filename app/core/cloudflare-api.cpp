/*
 * Wraps the account REST API that the app uses for workers, R2 buckets, AI gateways and the model
 * catalog. `send` builds a bearer-authorized request with a JSON, multipart or raw body and parses
 * the answer loosely. `api` adds the envelope check and answers `result`, or throws
 * CloudflareApiError carrying the joined messages, the status and the raw `errors`. Most methods
 * are thin calls to `api`. A few call `send` directly so that a particular status (404, 409)
 * becomes an ordinary answer, or so they can read paged lists whose items are not under `result`.
 * One process-wide instance comes from cloudflareApi().
 */
#include "app/core/cloudflare-api.h"

#include <set>

#include "app/core/desktop-http.h"
#include "app/core/oauth-config.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "shell/http-scope.h"

namespace tavrine::app {
namespace {

// Answers are read whole; the model catalog is the largest.
constexpr std::size_t MAX_API_ANSWER_BYTES = 32 * 1024 * 1024;
// These caps bound the paging loops: at most 10 pages of 100 routes and 20 pages of 50 models
// (1000 entries each). Paging stops there even if the last page was full.
constexpr int MAX_ROUTE_PAGES = 10;
constexpr int ROUTES_PER_PAGE = 100;
constexpr int MAX_MODEL_PAGES = 20;
constexpr int MODELS_PER_PAGE = 50;

// Each random byte becomes one digit through `b % 36`. For example, byte 200 gives 200 % 36 = 20,
// which is 'k', so the output has exactly `length` characters.
std::string randomBase36(std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string bytes = randomBytes(length);
  std::string out;
  out.reserve(length);
  for (unsigned char b : bytes) out += DIGITS[b % 36];
  return out;
}

// For a non-object or a missing key, this answers a reference to a static null. Callers can
// therefore chain lookups such as member(member(e, "data"), "routes") without checking each level.
// The returned reference lives as long as `object`.
const Json& member(const Json& object, const char* key) {
  static const Json NONE;
  if (!object.is_object()) return NONE;
  auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

// Only 2xx counts. Any other status, including redirects and 404, is a failure unless a caller
// handles it first.
bool isSuccess(int status) { return status >= 200 && status < 300; }

std::string accountPath(const std::string& accountId) { return "/accounts/" + accountId; }

// The account id and script name are inserted as given, while gateway, version and route ids are
// percent-encoded. Callers must therefore pass path-safe account ids and script names.
std::string scriptPath(const std::string& accountId, const std::string& scriptName) {
  return accountPath(accountId) + "/workers/scripts/" + scriptName;
}

std::string gatewayPath(const std::string& accountId, const std::string& gatewayId) {
  return accountPath(accountId) + "/ai-gateway/gateways/" + gatewayPathId(gatewayId);
}

// The first non-empty trimmed text among the fields that may name a model.
std::string catalogModelId(const Json& entry) {
  // Keys are tried in this order and blank values are skipped. For example, {"id":"
  // ","model":"x"} yields "x". Anything that is not an object yields "".
  for (const char* key : {"id", "model", "model_id", "modelId", "model_name", "modelName"}) {
    const Json& v = member(entry, key);
    if (!v.is_string()) continue;
    std::string text(trimText(v.get<std::string>()));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace

// An empty id maps to the literal segment "default". Any other id is percent-encoded, so a slash
// inside it stays within one path segment.
std::string gatewayPathId(std::string_view gatewayId) {
  return gatewayId.empty() ? std::string("default") : encodeUriComponent(gatewayId);
}

// Each entry of `errors` gives one text, and the texts are joined with "; ". The order of
// preference is: a non-empty `message`, then `code` (strings as they are, numbers dumped, so 10000
// becomes "10000"), then a bare string entry, then a dumped non-object value. Entries that yield
// nothing are skipped. When no text is found at all, the answer is "HTTP <status>", for example
// "HTTP 502".
std::string cloudflareErrorMessage(const Json& envelope, int status) {
  std::string message;
  const Json& errors = member(envelope, "errors");
  if (errors.is_array()) {
    for (const auto& error : errors) {
      std::string text;
      const Json& m = member(error, "message");
      const Json& code = member(error, "code");
      if (m.is_string() && !m.get<std::string>().empty()) {
        text = m.get<std::string>();
      } else if (!code.is_null() && !(code.is_string() && code.get<std::string>().empty())) {
        text = code.is_string() ? code.get<std::string>() : code.dump();
      } else if (error.is_string()) {
        text = error.get<std::string>();
      } else if (!error.is_null() && !error.is_object()) {
        text = error.dump();
      }
      if (text.empty()) continue;
      if (!message.empty()) message += "; ";
      message += text;
    }
  }
  return message.empty() ? "HTTP " + std::to_string(status) : message;
}

// Each part is written as a "--boundary" line, a disposition with an optional filename, an
// optional Content-Type, a blank line, the raw value and a CRLF. A final "--boundary--" line
// closes the body. Names and filenames go between quotes exactly as given, so they must not
// contain a double quote or a line break. The random 24-character suffix keeps the boundary apart
// from ordinary part values.
MultipartBody multipartBody(const std::vector<MultipartPart>& parts) {
  MultipartBody out;
  out.boundary = "----tavrine" + randomBase36(24);
  for (const auto& part : parts) {
    out.body += "--" + out.boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) out.body += "; filename=\"" + *part.filename + "\"";
    out.body += "\r\n";
    if (part.type) out.body += "Content-Type: " + *part.type + "\r\n";
    out.body += "\r\n";
    out.body += part.value;
    out.body += "\r\n";
  }
  out.body += "--" + out.boundary + "--\r\n";
  return out;
}

// An empty base falls back to shell::CLOUDFLARE_API_BASE, and a null client falls back to the
// desktop HTTP client. The pointer is not owned.
CloudflareApi::CloudflareApi(std::string base, HttpClient* http)
    : base_(base.empty() ? std::string(shell::CLOUDFLARE_API_BASE) : std::move(base)),
      http_(http ? http : &desktopHttpClient()) {}

// This never throws on an HTTP status; it returns the status with the parsed body. Text that does
// not parse becomes an empty object, so callers see missing members instead of a parse failure.
// Only one body kind is sent, tried as JSON, then multipart, then raw. With none set, the request
// has no body and no content-type header. `authorization` is the bare token; the "Bearer " prefix
// is added here.
Task<std::pair<int, Json>> CloudflareApi::send(const std::string& authorization, const std::string& method,
                                               const std::string& path, const ApiBody& body) {
  HttpRequest request;
  request.method = method;
  request.url = base_ + path;
  request.headers.set("authorization", "Bearer " + authorization);
  if (body.json) {
    request.headers.set("content-type", "application/json");
    request.body = toJsonText(*body.json);
  } else if (body.multipart) {
    request.headers.set("content-type", "multipart/form-data; boundary=" + body.multipart->boundary);
    request.body = body.multipart->body;
  } else if (body.raw) {
    request.body = *body.raw;
  }
  HttpResponse response = co_await http_->fetch(std::move(request));
  std::string text = co_await response.text(MAX_API_ANSWER_BYTES);
  Json parsed = parseShallowJson(text).value_or(Json::object());
  co_return std::pair<int, Json>{response.status, std::move(parsed)};
}

// A request fails on a non-2xx status, or on an explicit `success: false` even under a 2xx status.
// A missing `success` member counts as success. The answer is the `result` member, or null when it
// is absent.
Task<Json> CloudflareApi::api(const std::string& token, const std::string& method, const std::string& path,
                              ApiBody body) {
  auto [status, envelope] = co_await send(token, method, path, body);
  if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
    throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
  }
  co_return member(envelope, "result");
}

Task<Json> CloudflareApi::listAccounts(const std::string& token) {
  // Only one page of up to 50 accounts is requested. A non-array result becomes an empty array.
  Json result = co_await api(token, "GET", "/accounts?per_page=50");
  co_return result.is_array() ? result : Json::array();
}

// A 404 leaves `result` null, so the lookup below answers nullopt, meaning no subdomain is set.
// Any other API error is rethrown after the catch block.
Task<std::optional<std::string>> CloudflareApi::getSubdomain(const std::string& token, const std::string& accountId) {
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await api(token, "GET", accountPath(accountId) + "/workers/subdomain");
  } catch (const CloudflareApiError& e) {
    if (e.status != 404) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  const Json& name = member(result, "subdomain");
  if (name.is_string() && !name.get<std::string>().empty()) co_return name.get<std::string>();
  co_return std::nullopt;
}

Task<std::string> CloudflareApi::createSubdomain(const std::string& token, const std::string& accountId,
                                                 const std::string& name) {
  Json result = co_await api(token, "PUT", accountPath(accountId) + "/workers/subdomain",
                             ApiBody{Json{{"subdomain", name}}, {}, {}});
  const Json& given = member(result, "subdomain");
  // When the answer names no subdomain, the requested name is returned.
  co_return given.is_string() && !given.get<std::string>().empty() ? given.get<std::string>() : name;
}

// One version is requested per page, so the first item is the latest. A 404 (no such script)
// answers nullopt. The items may sit under `result.items` or be `result` itself.
Task<std::optional<std::string>> CloudflareApi::latestWorkerVersion(const std::string& token,
                                                                    const std::string& accountId,
                                                                    const std::string& scriptName) {
  std::exception_ptr failure;
  Json result;
  bool missing = false;
  try {
    result = co_await api(token, "GET", scriptPath(accountId, scriptName) + "/versions?page=1&per_page=1");
  } catch (const CloudflareApiError& e) {
    if (e.status == 404) {
      missing = true;
    } else {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (missing) co_return std::nullopt;
  const Json& items = member(result, "items").is_array() ? member(result, "items") : result;
  if (items.is_array() && !items.empty() && member(items[0], "id").is_string()) {
    co_return member(items[0], "id").get<std::string>();
  }
  co_return std::nullopt;
}

// Only the first deployment's `versions` list is read. Each string `version_id` is kept in order,
// and an absent list gives an empty vector.
Task<std::vector<std::string>> CloudflareApi::deployedVersionIds(const std::string& token, const std::string& accountId,
                                                                 const std::string& scriptName) {
  Json result = co_await api(token, "GET", scriptPath(accountId, scriptName) + "/deployments");
  std::vector<std::string> ids;
  const Json& deployments = member(result, "deployments");
  if (!deployments.is_array() || deployments.empty()) co_return ids;
  const Json& versions = member(deployments[0], "versions");
  if (!versions.is_array()) co_return ids;
  for (const auto& v : versions) {
    const Json& id = member(v, "version_id");
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  co_return ids;
}

Task<Json> CloudflareApi::workerVersion(const std::string& token, const std::string& accountId,
                                        const std::string& scriptName, const std::string& versionId) {
  co_return co_await api(token, "GET",
                         scriptPath(accountId, scriptName) + "/versions/" + encodeUriComponent(versionId));
}

// This calls send directly because a 404 is an ordinary answer here (false). Any other failure
// throws as it does in `api`.
Task<bool> CloudflareApi::bucketExists(const std::string& token, const std::string& accountId,
                                       const std::string& bucketName) {
  auto [status, envelope] =
      co_await send(token, "GET", accountPath(accountId) + "/r2/buckets/" + encodeUriComponent(bucketName), {});
  if (status == 404) co_return false;
  if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
    throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
  }
  co_return true;
}

// A 409 (the bucket already exists) answers false instead of throwing, so callers can treat an
// existing bucket as done. The method answers true only when this call created the bucket.
Task<bool> CloudflareApi::createBucket(const std::string& token, const std::string& accountId,
                                       const std::string& bucketName) {
  auto [status, envelope] =
      co_await send(token, "POST", accountPath(accountId) + "/r2/buckets", ApiBody{Json{{"name", bucketName}}, {}, {}});
  if (status == 409) co_return false;
  if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
    throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
  }
  co_return true;
}

Task<Json> CloudflareApi::assetsUploadSession(const std::string& token, const std::string& accountId,
                                              const std::string& scriptName, const Json& manifest) {
  co_return co_await api(token, "POST", scriptPath(accountId, scriptName) + "/assets-upload-session",
                         ApiBody{Json{{"manifest", manifest}}, {}, {}});
}

// The `jwt` parameter, not the account token, authorizes this call. The base64=true query marks
// the part values as base64 text, so callers must encode file contents before building the body.
Task<Json> CloudflareApi::assetsUpload(const std::string& jwt, const std::string& accountId,
                                       const MultipartBody& body) {
  co_return co_await api(jwt, "POST", accountPath(accountId) + "/workers/assets/upload?base64=true",
                         ApiBody{{}, body, {}});
}

Task<void> CloudflareApi::uploadScript(const std::string& token, const std::string& accountId,
                                       const std::string& scriptName, const MultipartBody& body) {
  co_await api(token, "PUT", scriptPath(accountId, scriptName), ApiBody{{}, body, {}});
}

// The value is stored as a `secret_text` binding named `name` on the script.
Task<void> CloudflareApi::putSecret(const std::string& token, const std::string& accountId,
                                    const std::string& scriptName, const std::string& name, const std::string& text) {
  co_await api(token, "PUT", scriptPath(accountId, scriptName) + "/secrets",
               ApiBody{Json{{"name", name}, {"text", text}, {"type", "secret_text"}}, {}, {}});
}

// This enables the script's workers.dev route and leaves preview URLs disabled.
Task<void> CloudflareApi::enableWorkersDev(const std::string& token, const std::string& accountId,
                                           const std::string& scriptName) {
  co_await api(token, "POST", scriptPath(accountId, scriptName) + "/subdomain",
               ApiBody{Json{{"enabled", true}, {"previews_enabled", false}}, {}, {}});
}

// Only one page of up to 50 gateways is requested. Entries without a non-empty string id are left
// out.
Task<std::vector<std::string>> CloudflareApi::listAiGateways(const std::string& token, const std::string& accountId) {
  Json result = co_await api(token, "GET", accountPath(accountId) + "/ai-gateway/gateways?per_page=50");
  std::vector<std::string> ids;
  if (!result.is_array()) co_return ids;
  for (const auto& gateway : result) {
    const Json& id = member(gateway, "id");
    if (id.is_string() && !id.get<std::string>().empty()) ids.push_back(id.get<std::string>());
  }
  co_return ids;
}

Task<Json> CloudflareApi::getAiGateway(const std::string& token, const std::string& accountId,
                                       const std::string& gatewayId) {
  co_return co_await api(token, "GET", gatewayPath(accountId, gatewayId));
}

Task<Json> CloudflareApi::updateAiGateway(const std::string& token, const std::string& accountId,
                                          const std::string& gatewayId, const Json& settings) {
  co_return co_await api(token, "PUT", gatewayPath(accountId, gatewayId), ApiBody{settings, {}, {}});
}

Task<Json> CloudflareApi::listAiGatewayProviderConfigs(const std::string& token, const std::string& accountId,
                                                       const std::string& gatewayId) {
  Json result = co_await api(token, "GET", gatewayPath(accountId, gatewayId) + "/provider_configs?per_page=100");
  co_return result.is_array() ? result : Json::array();
}

// Routes are read from `data.routes`, not from `result`, so this calls send directly. A page
// shorter than 100 ends the loop. For example, pages of 100 and 37 routes take two requests and
// give 137 routes. A failure on any page throws, and routes gathered from earlier pages are
// discarded.
Task<Json> CloudflareApi::listAiGatewayDynamicRoutes(const std::string& token, const std::string& accountId,
                                                     const std::string& gatewayId) {
  Json all = Json::array();
  for (int page = 1; page <= MAX_ROUTE_PAGES; ++page) {
    std::string path = gatewayPath(accountId, gatewayId) + "/routes?page=" + std::to_string(page) +
                       "&per_page=" + std::to_string(ROUTES_PER_PAGE);
    auto [status, envelope] = co_await send(token, "GET", path, {});
    if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
      throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
    }
    const Json& routes = member(member(envelope, "data"), "routes");
    std::size_t count = routes.is_array() ? routes.size() : 0;
    if (routes.is_array()) {
      for (const auto& r : routes) all.push_back(r);
    }
    if (count < static_cast<std::size_t>(ROUTES_PER_PAGE)) break;
  }
  co_return all;
}

Task<Json> CloudflareApi::createAiGatewayDynamicRoute(const std::string& token, const std::string& accountId,
                                                      const std::string& gatewayId, const std::string& name,
                                                      const Json& elements) {
  co_return co_await api(token, "POST", gatewayPath(accountId, gatewayId) + "/routes",
                         ApiBody{Json{{"name", name}, {"elements", elements}}, {}, {}});
}

Task<Json> CloudflareApi::createAiGatewayDynamicRouteVersion(const std::string& token, const std::string& accountId,
                                                             const std::string& gatewayId, const std::string& routeId,
                                                             const Json& elements) {
  co_return co_await api(token, "POST",
                         gatewayPath(accountId, gatewayId) + "/routes/" + encodeUriComponent(routeId) + "/versions",
                         ApiBody{Json{{"elements", elements}}, {}, {}});
}

Task<Json> CloudflareApi::deployAiGatewayDynamicRoute(const std::string& token, const std::string& accountId,
                                                      const std::string& gatewayId, const std::string& routeId,
                                                      const std::string& versionId) {
  co_return co_await api(token, "POST",
                         gatewayPath(accountId, gatewayId) + "/routes/" + encodeUriComponent(routeId) + "/deployments",
                         ApiBody{Json{{"version_id", versionId}}, {}, {}});
}

// The catalog is merged from two sources, and `add` drops entries whose id is empty or already
// seen, so the first occurrence wins. An error in either phase is rethrown only while nothing has
// been collected. A later failure keeps the models gathered so far.
Task<Json> CloudflareApi::listAiModels(const std::string& token, const std::string& accountId) {
  Json models = Json::array();
  std::set<std::string> seen;
  auto add = [&](Json entry) {
    const Json& id = member(entry, "id");
    if (!id.is_string() || id.get<std::string>().empty()) return;
    if (!seen.insert(id.get<std::string>()).second) return;
    models.push_back(std::move(entry));
  };
  // A page's models: `result`, else `data`, else none.
  auto pageModels = [](const Json& envelope) {
    const Json& result = member(envelope, "result");
    if (result.is_array()) return result;
    const Json& data = member(envelope, "data");
    return data.is_array() ? data : Json::array();
  };
  const std::string search = accountPath(accountId) + "/ai/models/search";

  std::exception_ptr failure;
  try {
    // This loop stops early on a page shorter than 50 entries, so 120 models take three requests
    // (50, 50, 20).
    for (int page = 1; page <= MAX_MODEL_PAGES; ++page) {
      auto [status, envelope] = co_await send(
          token, "GET", search + "?page=" + std::to_string(page) + "&per_page=" + std::to_string(MODELS_PER_PAGE), {});
      if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
        throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
      }
      Json list = pageModels(envelope);
      for (const auto& m : list) add(m);
      if (list.size() < static_cast<std::size_t>(MODELS_PER_PAGE)) break;
    }
  } catch (...) {
    // Any exception is caught here, not only API errors. Once some models are collected, the
    // failure is dropped and the second phase still runs.
    if (models.empty()) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);

  try {
    // Only one page of the openrouter-format listing is read.
    auto [status, envelope] = co_await send(
        token, "GET", search + "?page=1&per_page=" + std::to_string(MODELS_PER_PAGE) + "&format=openrouter", {});
    if (!isSuccess(status) || member(envelope, "success") == Json(false)) {
      throw CloudflareApiError(cloudflareErrorMessage(envelope, status), status, member(envelope, "errors"));
    }
    for (const auto& entry : pageModels(envelope)) {
      std::string id = catalogModelId(entry);
      // The rfind at position 0 tests for the "@cf/" prefix, and entries with that prefix are
      // skipped. Entries without a usable id are skipped too, which includes every non-object
      // entry.
      if (id.empty() || id.rfind("@cf/", 0) == 0) continue;
      Json copy = entry.is_object() ? entry : Json::object();
      // Both `id` and `model` get the "openrouter/" prefix, so "meta/llama" becomes
      // "openrouter/meta/llama". The unprefixed id and the provider are kept in the `_tavrine`
      // fields. Deduplication uses the prefixed id.
      copy["id"] = "openrouter/" + id;
      copy["model"] = "openrouter/" + id;
      copy["_tavrineProvider"] = "openrouter";
      copy["_tavrineProviderModel"] = id;
      add(std::move(copy));
    }
  } catch (...) {
    if (models.empty()) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return models;
}

// A function-local static is built once, on the first call, from oauthConfig().apiBase. Later
// calls reuse it even if the configured base changes.
CloudflareApi& cloudflareApi() {
  static CloudflareApi api(oauthConfig().apiBase);
  return api;
}

}  // namespace tavrine::app
