#include "agent-core/completion-stream.h"

#include <cstring>

#include "agent-core/chunk-scanner.h"
#include "agent-core/workers-ai-provider.h"
#include "base/json.h"

namespace tavrine {

Json toJson(const CompletionRequest& r) {
  Json messages = Json::array();
  for (const auto& m : r.messages) messages.push_back(toJson(m));
  Json tools = Json::array();
  for (const auto& t : r.tools) {
    Json tool = {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}};
    if (t.mutates) tool["mutates"] = true;
    tools.push_back(std::move(tool));
  }
  Json out = {{"messages", std::move(messages)}, {"tools", std::move(tools)}, {"stream", r.stream}};
  if (r.model) out["model"] = *r.model;
  if (r.reasoning) out["reasoning"] = *r.reasoning;
  if (r.gatewayId) out["gatewayId"] = *r.gatewayId;
  if (r.gatewayProviderAliases.is_object()) out["gatewayProviderAliases"] = r.gatewayProviderAliases;
  if (r.metadata.is_object()) out["metadata"] = Json::parse(r.metadata.dump());
  return out;
}

CompletionRequestParse parseCompletionRequest(std::string_view body) {
  if (static_cast<std::int64_t>(body.size()) > MAX_COMPLETION_REQUEST_BYTES)
    return {std::nullopt, 413, "request body is too large"};
  if (!jsonNestingWithin(body, 256)) return {std::nullopt, 400, "invalid JSON body"};
  OrderedJson value = OrderedJson::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return {std::nullopt, 400, "invalid JSON body"};
  if (!value.is_object()) return {std::nullopt, 400, "JSON body must be an object"};
  auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_array() || messages->empty())
    return {std::nullopt, 400, "messages are required"};
  CompletionRequest r;
  try {
    r.messages = chatMessagesFromJson(Json::parse(messages->dump()));
  } catch (const std::exception& e) {
    return {std::nullopt, 400, std::string("invalid messages: ") + e.what()};
  }
  if (auto tools = value.find("tools"); tools != value.end() && tools->is_array()) {
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      ToolDefinition def;
      if (auto n = t.find("name"); n != t.end() && n->is_string()) def.name = n->get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) def.description = d->get<std::string>();
      if (auto p = t.find("parameters"); p != t.end()) def.parameters = Json::parse(p->dump());
      if (auto m = t.find("mutates"); m != t.end() && m->is_boolean()) def.mutates = m->get<bool>();
      if (def.name.empty()) continue;
      r.tools.push_back(std::move(def));
    }
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  r.model = text("model");
  if (r.model && r.model->empty()) r.model.reset();
  if (auto effort = text("reasoning"); effort && (*effort == "low" || *effort == "medium" || *effort == "high"))
    r.reasoning = effort;
  r.gatewayId = text("gatewayId");
  if (auto a = value.find("gatewayProviderAliases"); a != value.end() && a->is_object())
    r.gatewayProviderAliases = Json::parse(a->dump());
  if (auto m = value.find("metadata"); m != value.end() && m->is_object()) {
    r.metadata = OrderedJson::object();
    for (const char* key : {"runtime", "mode", "session"})
      if (auto f = m->find(key); f != m->end() && (f->is_string() || f->is_number() || f->is_boolean()))
        r.metadata[key] = *f;
  }
  if (auto s = value.find("stream"); s != value.end() && s->is_boolean()) r.stream = s->get<bool>();
  return {std::move(r), 200, ""};
}

namespace {
std::string line(const Json& value) { return toJsonText(value) + "\n"; }
}  // namespace

std::string encodeCompletionDelta(const std::string& text) {
  // Written by hand: one line per fragment of every streamed answer.
  std::string out = R"({"text":)";
  appendJsonString(out, text);
  out += R"(,"type":"delta"})"
         "\n";
  return out;
}

Json completionResultJson(const ModelResult& result, const std::string& model) {
  Json out = toJson(result);
  out["model"] = model;
  return out;
}

std::string encodeCompletionFinal(const ModelResult& result, const std::string& model) {
  Json out = completionResultJson(result, model);
  out["type"] = "final";
  return line(out);
}

static Json failureFields(const CompletionFailure& f) {
  Json out = {{"error", f.error}, {"quota", f.quota}, {"transient", f.transient}, {"model", f.model}};
  out["billing"] = f.billing ? Json(*f.billing) : Json(nullptr);
  return out;
}

std::string encodeCompletionError(const CompletionFailure& failure) {
  Json out = failureFields(failure);
  out["type"] = "error";
  return line(out);
}

CompletionFailure completionFailureFrom(const std::exception_ptr& error, const std::string& model,
                                        const std::optional<std::string>& billing) {
  CompletionFailure f;
  f.model = model;
  f.billing = billing;
  try {
    std::rethrow_exception(error);
  } catch (const QuotaExhaustedError& e) {
    f.error = e.what();
    f.quota = true;
    if (e.billing) f.billing = e.billing;
    if (e.model && !e.model->empty()) f.model = *e.model;
  } catch (const std::exception& e) {
    f.error = e.what();
    f.transient = isWorkersAITransientError(f.error);
  } catch (...) {
    f.error = "Model request failed";
  }
  return f;
}

CompletionRefusal completionRefusal(const CompletionFailure& failure) {
  Json body = {{"error", failure.error}, {"model", failure.model}};
  body["billing"] = failure.billing ? Json(*failure.billing) : Json(nullptr);
  if (failure.quota) {
    body["quota"] = true;
    return {402, body};
  }
  if (failure.transient) {
    body["transient"] = true;
    return {503, body};
  }
  return {502, body};
}

CompletionOutcome parseCompletionResult(const Json& body) {
  if (!body.is_object()) throw Error("completion answer is not a JSON object");
  CompletionOutcome out;
  out.result = modelResultFromJson(body);
  out.model = jsonString(body, "model");
  return out;
}

[[noreturn]] static void throwFailure(const Json& event, bool quota, bool transient) {
  std::string message = jsonString(event, "error").value_or("Model request failed");
  auto billing = jsonString(event, "billing");
  auto model = jsonString(event, "model");
  if (quota) throw QuotaExhaustedError(message, {billing, model});
  throw CompletionError(message, transient, billing, model);
}

[[noreturn]] void throwCompletionRefusal(int status, const Json& body) {
  Json event = body.is_object() ? body : Json::object();
  if (!event.contains("error")) event["error"] = "Model request failed (" + std::to_string(status) + ")";
  const bool quota = status == 402 || jsonBool(event, "quota").value_or(false);
  const bool transient = status == 503 || jsonBool(event, "transient").value_or(false);
  throwFailure(event, quota, transient);
}

Task<CompletionOutcome> readCompletionStream(ByteStream& stream, OnToken onToken, CompletionStreamLimits limits) {
  StreamCancelGuard guard(stream);
  std::string buffer;
  std::int64_t total = 0;
  bool ended = false;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) {
      ended = true;
      if (buffer.empty()) break;
      buffer.push_back('\n');  // a last line without its line feed
    } else {
      total += static_cast<std::int64_t>(chunk->size());
      if (total > limits.streamBytes) throw BodyTooLargeError("completion stream byte limit exceeded");
      buffer += *chunk;
    }
    std::size_t start = 0;
    for (;;) {
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a byte search, not a C string
      const void* nl = std::memchr(buffer.data() + start, '\n', buffer.size() - start);
      if (!nl) break;
      std::size_t end = static_cast<const char*>(nl) - buffer.data();
      std::string_view text(buffer.data() + start, end - start);
      start = end + 1;
      auto event = parseShallowJson(text);
      if (!event || !event->is_object()) continue;
      auto type = jsonString(*event, "type");
      if (!type) continue;
      if (*type == "delta") {
        auto piece = jsonString(*event, "text");
        if (piece && !piece->empty() && onToken) co_await onToken(*piece);
      } else if (*type == "final") {
        co_return parseCompletionResult(*event);
      } else if (*type == "error") {
        throwFailure(*event, jsonBool(*event, "quota").value_or(false), jsonBool(*event, "transient").value_or(false));
      }
    }
    buffer.erase(0, start);
    if (static_cast<std::int64_t>(buffer.size()) > limits.lineBytes)
      throw BodyTooLargeError("completion stream line limit exceeded");
    if (ended) break;
  }
  throw Error("completion stream ended without a result");
}

}  // namespace tavrine
