#include "runner/tools/cloudflare-tools.h"

#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "runner/owner-usage.h"
#include "runner/platform/platform.h"
#include "runner/tools/tool-util.h"

namespace tavrine::runner {
namespace {

constexpr std::size_t MAX_SCRIPT_NAME = 54;
constexpr std::size_t MAX_API_ANSWER_BYTES = 1048576;
constexpr std::string_view UNKNOWN_ADDRESS = "(workers.dev URL \u2014 check the dashboard)";

bool isCompatibilityDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string hexText(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

struct Form {
  std::string contentType;
  std::string body;
};

// metadata (JSON) and the module file "index.js".
Form uploadForm(const std::string& source, const std::string& compatibilityDate) {
  std::string boundary;
  do {
    boundary = "tavrine-" + hexText(randomBytes(16));
  } while (source.find(boundary) != std::string::npos);
  const Json metadata{{"main_module", "index.js"}, {"compatibility_date", compatibilityDate}};
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += toJsonText(metadata) + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"index.js\"; filename=\"index.js\"\r\n";
  body += "Content-Type: application/javascript+module\r\n\r\n";
  body += source + "\r\n";
  body += "--" + boundary + "--\r\n";
  return Form{"multipart/form-data; boundary=" + boundary, std::move(body)};
}

class Api {
 public:
  Api(const CloudflareToolsConfig& config, AbortSignalPtr signal)
      : http_(*config.http),
        base_(config.apiBase + "/accounts/" + encodeUriComponent(config.deploy->accountId)),
        token_(config.deploy->apiToken),
        signal_(std::move(signal)) {}

  Task<HttpResponse> send(std::string method, std::string path, std::string contentType = {}, std::string body = {},
                          HttpHeaders extra = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    request.signal = signal_;
    request.headers = std::move(extra);
    request.headers.set("authorization", "Bearer " + token_);
    if (!contentType.empty()) request.headers.set("content-type", std::move(contentType));
    request.body = std::move(body);
    co_return co_await http_.fetch(std::move(request));
  }

  // The answer's JSON (null when it is not JSON) and status.
  Task<std::pair<int, Json>> sendForJson(std::string method, std::string path, std::string contentType = {},
                                         std::string body = {}, HttpHeaders extra = {}) {
    HttpResponse response =
        co_await send(std::move(method), std::move(path), std::move(contentType), std::move(body), std::move(extra));
    CappedBody text = co_await readCapped(*response.body, MAX_API_ANSWER_BYTES, signal_);
    co_return std::pair<int, Json>(response.status, parseOutsideJson(text.bytes).value_or(Json()));
  }

  const AbortSignalPtr& signal() const { return signal_; }

 private:
  HttpClient& http_;
  std::string base_;
  std::string token_;
  AbortSignalPtr signal_;
};

// Whether the deployed script already carries the marker within its first
// bytes (read as a stream and abandoned at the limit).
Task<bool> alreadyDeployed(Api& api, std::string scriptPath, std::string marker) {
  HttpResponse response = co_await api.send("GET", scriptPath);
  if (!response.ok()) {
    response.body->cancel();
    co_return false;
  }
  CappedBody head = co_await readCapped(*response.body, DEPLOYED_MARKER_SCAN_BYTES, api.signal());
  co_return head.bytes.find(marker) != std::string::npos;
}

// The task's value, or nullopt when it failed with anything but an abort.
template <typename T>
Task<std::optional<T>> ignoringFailures(Task<T> task) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (isAbortError(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

// Turns on the script's workers.dev address and answers it, or the text for
// the dashboard when the account's subdomain is not known.
Task<std::string> enableWorkersDev(Api& api, std::string scriptPath, std::string name) {
  co_await api.sendForJson("POST", scriptPath + "/subdomain", "application/json", toJsonText(Json{{"enabled", true}}));
  const Json answer = (co_await api.sendForJson("GET", "/workers/subdomain")).second;
  const Json subdomain = member(member(answer, "result"), "subdomain");
  if (subdomain.is_string() && !subdomain.get_ref<const std::string&>().empty())
    co_return "https://" + name + "." + subdomain.get<std::string>() + ".workers.dev";
  co_return std::string(UNKNOWN_ADDRESS);
}

}  // namespace

std::optional<DeployConfig> deployConfigFromEnv(const Env& env) {
  auto accountId = env.var("CLOUDFLARE_ACCOUNT_ID");
  auto apiToken = env.var("CLOUDFLARE_API_TOKEN");
  if (!accountId || !apiToken || trimAscii(*accountId).empty() || trimAscii(*apiToken).empty()) return std::nullopt;
  return DeployConfig{std::string(trimAscii(*accountId)), std::string(trimAscii(*apiToken))};
}

std::string deployScriptName(std::string_view requested) {
  std::string out;
  for (std::size_t i = 0; i < requested.size() && out.size() < MAX_SCRIPT_NAME; ++i) {
    auto c = static_cast<unsigned char>(requested[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      continue;
    }
    // One "-" per UTF-16 unit of the character, as a JavaScript string counts it.
    std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    length = std::min(length, requested.size() - i);
    std::size_t units = utf16Length(requested.substr(i, length));
    i += length - 1;
    for (std::size_t u = 0; u < units && out.size() < MAX_SCRIPT_NAME; ++u) out += '-';
  }
  return out;
}

Task<std::string> executeDeployWorker(Json args, CloudflareToolsConfig config, ToolContext context) {
  if (!config.deploy)
    co_return "deploy_worker is not configured: the operator must set the CLOUDFLARE_ACCOUNT_ID and "
              "CLOUDFLARE_API_TOKEN secrets. Finish with a PR and note the deploy step in the PR body instead.";
  if (context.approved != true) co_return "deploy_worker runs only after the user approves the call.";
  const std::string name = deployScriptName(argText(args, "script_name"));
  if (name.empty()) co_return "Invalid script_name.";
  for (std::string_view reserved : RESERVED_SCRIPT_NAMES) {
    if (name == reserved)
      co_return "Refusing to deploy script " + inQuotes(name) +
          ": that name is reserved by the Tavrine runner. Choose a different script_name.";
  }
  if (!config.http) throw Error("deploy_worker has no HTTP client");

  const std::string token = runToken(context.runId);
  const std::string marker = token.empty() ? "" : "/* tavrine-run:" + token + " */";
  std::string source = argText(args, "entry_content");
  if (!marker.empty()) source += "\n" + marker + "\n";
  std::string compatibilityDate = argText(args, "compatibility_date");
  if (!isCompatibilityDate(compatibilityDate)) compatibilityDate = utcDay(nowMs());

  Api api(config, context.signal);
  const std::string scriptPath = "/workers/scripts/" + name;
  const bool reused =
      !marker.empty() && (co_await ignoringFailures(alreadyDeployed(api, scriptPath, marker))).value_or(false);

  if (!reused) {
    Form form = uploadForm(source, compatibilityDate);
    HttpHeaders extra;
    if (!token.empty()) extra.set("x-idempotency-key", token);
    auto [status, answer] = co_await api.sendForJson("PUT", scriptPath, std::move(form.contentType),
                                                     std::move(form.body), std::move(extra));
    if (status < 200 || status >= 300 || member(answer, "success") == false) {
      std::string messages = joinedErrorMessages(answer);
      co_return "Deploy failed: " + (messages.empty() ? "HTTP " + std::to_string(status) : messages);
    }
  }

  const std::string address =
      (co_await ignoringFailures(enableWorkersDev(api, scriptPath, name))).value_or(std::string(UNKNOWN_ADDRESS));
  co_return std::string(reused ? "Reused completed deployment for" : "Deployed") + " worker " + inQuotes(name) +
      ". Live at: " + address;
}

std::vector<ToolDefinition> cloudflareTools(const CloudflareToolsConfig& config) {
  ToolDefinition deploy;
  deploy.name = "deploy_worker";
  deploy.description =
      "Deploy a single-module Cloudflare Worker script to the user's account (creates or updates it, and enables its "
      "workers.dev URL). REQUIRES HUMAN APPROVAL. Use only when the task is to make something live; prefer finishing "
      "with a PR otherwise.";
  deploy.parameters =
      Json{{"type", "object"},
           {"properties",
            {{"script_name", {{"type", "string"}, {"description", "worker name, lowercase alphanumeric and dashes"}}},
             {"entry_content",
              {{"type", "string"}, {"description", "complete ES-module Worker source (export default { fetch })"}}},
             {"compatibility_date", {{"type", "string"}, {"description", "YYYY-MM-DD (optional)"}}}}},
           {"required", {"script_name", "entry_content"}}};
  deploy.mutates = true;
  deploy.requiresApproval = true;
  deploy.execute = [config](const Json& args, const ToolContext& context) {
    return textResult(executeDeployWorker(args, config, context));
  };
  return {deploy};
}

}  // namespace tavrine::runner
