#include "agent-core/types.h"

namespace tavrine {

bool isRecord(const Json& value) { return value.is_object(); }

bool isQuotaExhaustedError(const std::exception& error) {
  return dynamic_cast<const QuotaExhaustedError*>(&error) != nullptr;
}

bool isQuotaExhaustedError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const QuotaExhaustedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isQuotaExhaustedError(const Json& value) {
  if (!value.is_object()) return false;
  return jsonString(value, "name") == std::string("QuotaExhaustedError") ||
         jsonString(value, "kind") == std::string("quota_exhausted");
}

bool isAbortError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const AbortError&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
void putOptional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

std::optional<std::string> optionalString(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(std::string("field ") + key + " must be a string");
  return it->get<std::string>();
}

void requireObject(const Json& value, const char* what) {
  if (!value.is_object()) throw Error(std::string(what) + " must be an object");
}
}  // namespace

Json toJson(const ToolCall& call) {
  Json out = {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
  putOptional(out, "executionId", call.executionId);
  return out;
}

Json toJson(const ChatMessage& m) {
  Json out = Json::object();
  out["role"] = m.role;
  out["content"] = m.content ? Json(*m.content) : Json(nullptr);
  if (!m.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.tool_calls) calls.push_back(toJson(c));
    out["tool_calls"] = std::move(calls);
  }
  putOptional(out, "ai_gateway_log_id", m.ai_gateway_log_id);
  putOptional(out, "ai_gateway_id", m.ai_gateway_id);
  putOptional(out, "tool_call_id", m.tool_call_id);
  putOptional(out, "name", m.name);
  return out;
}

Json toJson(const AgentState& s) {
  Json messages = Json::array();
  for (const auto& m : s.messages) messages.push_back(toJson(m));
  Json pending = Json::array();
  for (const auto& c : s.pendingToolCalls) pending.push_back(toJson(c));
  Json out = {{"messages", std::move(messages)}, {"pendingToolCalls", std::move(pending)}, {"turns", s.turns}};
  if (s.approval) {
    if (s.approval->toolCallId)
      out["approval"] = {{"decision", s.approval->decision}, {"toolCallId", *s.approval->toolCallId}};
    else
      out["approval"] = s.approval->decision;
  }
  return out;
}

Json toJson(const ModelResult& r) {
  Json calls = Json::array();
  for (const auto& c : r.toolCalls) calls.push_back(toJson(c));
  Json out = {{"content", r.content ? Json(*r.content) : Json(nullptr)}, {"toolCalls", std::move(calls)}};
  putOptional(out, "aiGatewayLogId", r.aiGatewayLogId);
  putOptional(out, "aiGatewayId", r.aiGatewayId);
  return out;
}

ToolCall toolCallFromJson(const Json& value) {
  requireObject(value, "tool call");
  ToolCall c;
  c.id = optionalString(value, "id").value_or("");
  c.name = optionalString(value, "name").value_or("");
  auto args = value.find("arguments");
  if (args != value.end() && !args->is_null())
    c.arguments = args->is_string() ? args->get<std::string>() : toJsonText(*args);
  c.executionId = optionalString(value, "executionId");
  return c;
}

ChatMessage chatMessageFromJson(const Json& value) {
  requireObject(value, "message");
  ChatMessage m;
  m.role = optionalString(value, "role").value_or("");
  m.content = optionalString(value, "content");
  if (auto it = value.find("tool_calls"); it != value.end() && it->is_array())
    for (const auto& c : *it) m.tool_calls.push_back(toolCallFromJson(c));
  m.ai_gateway_log_id = optionalString(value, "ai_gateway_log_id");
  m.ai_gateway_id = optionalString(value, "ai_gateway_id");
  m.tool_call_id = optionalString(value, "tool_call_id");
  m.name = optionalString(value, "name");
  return m;
}

std::vector<ChatMessage> chatMessagesFromJson(const Json& value) {
  if (!value.is_array()) throw Error("messages must be an array");
  std::vector<ChatMessage> out;
  out.reserve(value.size());
  for (const auto& m : value) out.push_back(chatMessageFromJson(m));
  return out;
}

AgentState agentStateFromJson(const Json& value) {
  requireObject(value, "agent state");
  AgentState s;
  if (auto it = value.find("messages"); it != value.end()) s.messages = chatMessagesFromJson(*it);
  if (auto it = value.find("pendingToolCalls"); it != value.end() && it->is_array())
    for (const auto& c : *it) s.pendingToolCalls.push_back(toolCallFromJson(c));
  s.turns = jsonInt(value, "turns").value_or(0);
  if (auto it = value.find("approval"); it != value.end()) {
    if (it->is_string()) {
      s.approval = ApprovalDecision{it->get<std::string>(), std::nullopt};
    } else if (it->is_object()) {
      s.approval =
          ApprovalDecision{jsonString(*it, "decision").value_or(""), jsonString(*it, "toolCallId").value_or("")};
    }
  }
  return s;
}

ModelResult modelResultFromJson(const Json& value) {
  requireObject(value, "model result");
  ModelResult r;
  r.content = optionalString(value, "content");
  if (auto it = value.find("toolCalls"); it != value.end() && it->is_array())
    for (const auto& c : *it) r.toolCalls.push_back(toolCallFromJson(c));
  r.aiGatewayLogId = optionalString(value, "aiGatewayLogId");
  r.aiGatewayId = optionalString(value, "aiGatewayId");
  return r;
}

}  // namespace tavrine
