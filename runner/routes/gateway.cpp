// AI Gateway: the status of a gateway read from the Cloudflare API, with
// dashboard links and a health summary; feedback on a gateway log entry.
#include "base/text.h"
#include "runner/ai-binding.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/routes/routes.h"
#include "runner/tools/tool-util.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

bool positive(const Json& record, const char* key, double above = 0) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() && it->get<double>() > above;
}

bool isTrue(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// JavaScript truthiness of a JSON value.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.is_null();
}

// One read of the Cloudflare API.
struct ApiRead {
  bool ok = false;
  Json result;
  int status = 0;
  std::string error;
};

// The API's error messages (or codes) joined by "; ".
std::string apiErrors(const Json& body) {
  std::string out;
  auto errors = body.is_object() ? body.find("errors") : body.end();
  if (errors == body.end() || !errors->is_array()) return out;
  for (const auto& e : *errors) {
    std::string part;
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      part = e["message"].get<std::string>();
    else if (e.is_object() && e.contains("code"))
      part = e["code"].is_string() ? e["code"].get<std::string>() : e["code"].dump();
    if (part.empty()) continue;
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

Task<ApiRead> cloudflareGet(Env& env, const std::string& token, const std::string& path) {
  ApiRead read;
  std::exception_ptr failure;
  try {
    HttpRequest request;
    request.url = cloudflareApiBase(env) + "/client/v4" + path;
    request.headers.set("authorization", "Bearer " + token);
    auto response = co_await env.http().fetch(std::move(request));
    read.status = response.status;
    auto text = co_await response.text(MAX_AGENT_JSON_BYTES);
    Json body = parseBindingJson(text).value_or(Json::object());
    const bool failed = body.is_object() && body.contains("success") && body["success"] == false;
    if (!response.ok() || failed) {
      read.error = apiErrors(body);
      if (read.error.empty()) read.error = "Cloudflare API " + std::to_string(response.status);
      co_return read;
    }
    read.ok = true;
    if (body.is_object() && body.contains("result")) read.result = body["result"];
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) read.error = errorText(failure);
  co_return read;
}

Task<std::optional<Response>> statusRoute(RouteContext& ctx) {
  co_return Response::json(200, co_await gatewayStatus(ctx.env, statusGatewayId(ctx.request.queryParam("gatewayId"))));
}

// The field as text: a string as it is, a number or boolean as JSON text.
std::string textForm(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return std::string(trimText(it->get_ref<const std::string&>()));
  if (it->is_number() || it->is_boolean()) return it->dump();
  return "";
}

Task<std::optional<Response>> feedbackRoute(RouteContext& ctx) {
  std::string bytes;
  try {
    bytes = co_await readRequestBytes(ctx.request, MAX_SMALL_JSON_BYTES);
  } catch (const BodyTooLargeError& e) {
    co_return jsonError(413, e.what());
  }
  if (trimText(bytes).empty()) bytes = "{}";
  if (!jsonNestingWithin(bytes, MAX_JSON_BODY_DEPTH)) co_return jsonError(400, "invalid JSON body");
  auto body = OrderedJson::parse(toValidUtf8(bytes), nullptr, false);
  if (body.is_discarded()) co_return jsonError(400, "invalid JSON body");
  if (!body.is_object()) co_return jsonError(400, "JSON body must be an object");
  Json plain = Json::parse(body.dump());
  const std::string logId = textForm(plain, "logId");
  if (logId.empty()) co_return jsonError(400, "logId is required");
  std::string gatewayId = textForm(plain, "gatewayId");
  if (gatewayId.empty()) gatewayId = "default";
  const Json feedback = plain.value("feedback", Json());
  if (!feedback.is_number() || (feedback.get<double>() != 1 && feedback.get<double>() != -1))
    co_return jsonError(400, "feedback must be 1 or -1");
  auto* ai = ctx.env.ai("AI");
  if (!ai || !ai->hasGateway()) co_return jsonError(503, "AI Gateway binding is unavailable");
  OrderedJson metadata = gatewayFeedbackMetadata(body.value("metadata", OrderedJson()));
  Json data{{"feedback", feedback.get<double>() > 0 ? 1 : -1}, {"metadata", Json::parse(metadata.dump())}};
  co_await ai->gatewayPatchLog(gatewayId, logId, data);
  co_return Response::json(200, {{"ok", true}});
}

}  // namespace

std::string cloudflareApiBase(const Env& env) {
  auto base = std::string(trimText(env.var("CLOUDFLARE_API_BASE_URL").value_or("")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? DEFAULT_CLOUDFLARE_API_BASE_URL : base;
}

std::string statusGatewayId(const std::optional<std::string>& query) {
  const std::string text = query.value_or("");
  auto id = trimText(text);
  if (id.empty()) return "default";
  return std::string(cutUtf16(id, 64));
}

Json gatewayLinks(const std::optional<std::string>& accountId, const std::string& gatewayId) {
  const char* pages[][2] = {{"overview", "/overview"},
                            {"logs", "/logs"},
                            {"settings", "/settings"},
                            {"providerKeys", "/integrations"},
                            {"dynamicRoutes", "/routing"}};
  Json links = Json::object();
  for (const auto& [name, suffix] : pages) {
    if (accountId && !accountId->empty())
      links[name] = std::string(CLOUDFLARE_DASHBOARD) + "/" + *accountId + "/ai/ai-gateway/gateways/" +
                    encodeUriComponent(gatewayId) + suffix;
    else
      links[name] = std::string(CLOUDFLARE_DASHBOARD) + "/?to=/:account/ai/ai-gateway";
  }
  return links;
}

Json gatewayHealth(const Json& g) {
  bool spend = false;
  if (auto s = g.find("spend_limits"); s != g.end() && s->is_object() && truthy(s->value("enabled", Json()))) {
    if (auto rules = s->find("rules"); rules != s->end() && rules->is_array())
      for (const auto& rule : *rules)
        if (rule.is_object() && rule.value("enabled", Json()) != Json(false)) spend = true;
  }
  return {{"logs", isTrue(g, "collect_logs")},
          {"auth", isTrue(g, "authentication")},
          {"rateLimits", positive(g, "rate_limiting_limit") && positive(g, "rate_limiting_interval")},
          {"spendLimits", spend},
          {"retries", positive(g, "retry_max_attempts", 1)},
          {"cache", positive(g, "cache_ttl")},
          {"zdr", isTrue(g, "zdr")}};
}

Task<Json> gatewayStatus(Env& env, const std::string& gatewayId) {
  auto account = env.var("CLOUDFLARE_ACCOUNT_ID");
  auto token = env.var("CLOUDFLARE_API_TOKEN");
  const std::string model = env.var("TAVRINE_MODEL").value_or("");
  Json out{{"gatewayId", gatewayId},
           {"defaultModel", model},
           {"defaultBilling", modelBillingKind(model)},
           {"links", gatewayLinks(account, gatewayId)}};
  if (!account || account->empty() || !token || token->empty()) {
    out["healthReadable"] = false;
    out["reason"] = "CLOUDFLARE_ACCOUNT_ID/CLOUDFLARE_API_TOKEN are not configured on this Worker.";
    co_return out;
  }
  const std::string base = "/accounts/" + *account + "/ai-gateway/gateways/" + encodeUriComponent(gatewayId);
  // The three reads run at once; each fails on its own (cloudflareGet never
  // throws).
  auto [gateway, rest] = co_await whenBoth(
      cloudflareGet(env, *token, base), whenBoth(cloudflareGet(env, *token, base + "/routes?per_page=100"),
                                                 cloudflareGet(env, *token, base + "/provider_configs?per_page=100")));
  const auto& [routes, keys] = rest;

  const bool readable = gateway.ok && gateway.result.is_object();
  out["healthReadable"] = readable;
  if (!readable) {
    std::string reason = gateway.error;
    if (!gateway.ok && (gateway.status == 401 || gateway.status == 403))
      reason = "Cloudflare API token cannot read AI Gateway settings.";
    else if (!gateway.ok && gateway.status == 404)
      reason = "Selected AI Gateway was not found.";
    if (gateway.ok || reason.empty()) reason = "Gateway details unavailable.";
    out["reason"] = reason;
  }
  out["health"] = readable ? gatewayHealth(gateway.result) : Json(nullptr);
  Json routeList = Json::array();
  if (routes.ok && routes.result.is_array())
    routeList = routes.result;
  else if (routes.ok && routes.result.is_object() && routes.result.contains("routes") &&
           routes.result["routes"].is_array())
    routeList = routes.result["routes"];
  Json names = Json::array();
  for (const auto& r : routeList) {
    if (names.size() >= 20) break;
    if (!r.is_object()) continue;
    std::string name = jsonString(r, "name").value_or("");
    if (name.empty()) name = jsonString(r, "id").value_or("");
    if (!name.empty()) names.push_back(name);
  }
  out["routeCount"] = routeList.size();
  out["routes"] = std::move(names);
  out["providerKeyCount"] = keys.ok && keys.result.is_array() ? keys.result.size() : 0;
  co_return out;
}

OrderedJson gatewayFeedbackMetadata(const OrderedJson& metadata) {
  OrderedJson out = OrderedJson::object();
  out["app"] = "tavrine";
  if (!metadata.is_object()) return out;
  for (const auto& [key, value] : metadata.items()) {
    if (out.size() >= 5) break;
    if (key.empty() || key == "app") continue;
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) continue;
    out[key] = value;
  }
  return out;
}

void registerGatewayRoutes(Router& router) {
  router.get("/api/ai-gateway/status", statusRoute);
  router.post("/api/ai-gateway/log-feedback", feedbackRoute);
}

}  // namespace tavrine::runner
