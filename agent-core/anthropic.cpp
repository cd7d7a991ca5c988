// Anthropic Messages wire form: request conversion, responses and streams.
#include <map>

#include "agent-core/chunk-scanner.h"
#include "agent-core/sse-reader.h"
#include "agent-core/workers-ai-provider.h"

namespace tavrine {

namespace {
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string asText(const Json& v) { return v.is_string() ? v.get<std::string>() : toJsonText(v); }

const std::string* stringMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
}  // namespace

AnthropicRequestParts toAnthropicMessages(const std::vector<ChatMessage>& messages) {
  AnthropicRequestParts out;
  std::vector<std::string> systemParts;
  Json toolResults = Json::array();
  Json texts = Json::array();
  bool seenConversation = false;
  auto flush = [&] {
    if (toolResults.empty() && texts.empty()) return;
    Json content = toolResults;
    for (auto& t : texts) content.push_back(t);
    out.messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    toolResults = Json::array();
    texts = Json::array();
  };
  for (const auto& m : messages) {
    if (m.role == "system") {
      if (!m.content || m.content->empty()) continue;
      if (!seenConversation)
        systemParts.push_back(*m.content);
      else
        texts.push_back({{"type", "text"}, {"text", *m.content}});
      continue;
    }
    seenConversation = true;
    if (m.role == "tool") {
      if (!m.tool_call_id) continue;
      toolResults.push_back(
          {{"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", m.content.value_or("")}});
      continue;
    }
    flush();
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      Json content = Json::array();
      if (m.content && !m.content->empty()) content.push_back({{"type", "text"}, {"text", *m.content}});
      for (const auto& call : m.tool_calls) {
        Json input = parseShallowJson(call.arguments, MAX_JSON_BODY_DEPTH).value_or(Json::object());
        if (!input.is_object()) input = Json::object();
        content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", std::move(input)}});
      }
      out.messages.push_back({{"role", "assistant"}, {"content", std::move(content)}});
      continue;
    }
    out.messages.push_back({{"role", m.role}, {"content", m.content.value_or("")}});
  }
  flush();
  if (!systemParts.empty()) {
    std::string system;
    for (std::size_t i = 0; i < systemParts.size(); ++i) {
      if (i) system += "\n\n";
      system += systemParts[i];
    }
    out.system = std::move(system);
  }
  return out;
}

Json toAnthropicTools(const std::vector<ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& t : tools)
    out.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
  return out;
}

ModelResult anthropicResultFromResponse(const Json& response, const ProviderResponseLimits& limits) {
  ModelResult result;
  std::string content;
  if (const std::string* s = stringMember(response, "content")) content = *s;
  if (const Json* blocks = member(response, "content"); blocks && blocks->is_array()) {
    std::size_t position = 0;
    for (const auto& block : *blocks) {
      std::size_t index = position++;
      if (!block.is_object()) continue;
      const std::string* type = stringMember(block, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* text = stringMember(block, "text")) content += *text;
      } else if (*type == "tool_use") {
        ToolCall call;
        const std::string* name = stringMember(block, "name");
        call.name = name ? *name : "";
        const std::string* id = stringMember(block, "id");
        call.id = id && !id->empty() ? *id : "call_" + std::to_string(index) + "_" + call.name;
        const Json* input = member(block, "input");
        call.arguments = input ? asText(*input) : "{}";
        result.toolCalls.push_back(std::move(call));
      }
    }
  }
  result.content = std::move(content);
  validateModelResult(result, "Malformed Anthropic response: empty content and no valid tool calls: " +
                                  firstChars(toJsonText(response), 300));
  validateProviderResult(result, limits);
  const std::string* stop = stringMember(response, "stop_reason");
  return applyLengthTruncation(std::move(result), stop && *stop == "max_tokens", limits);
}

namespace {

class AnthropicStreamParser {
 public:
  explicit AnthropicStreamParser(const ProviderResponseLimits& limits) : limits_(limits) {}

  void handle(const std::string& data, std::vector<std::string>& fragments) {
    if (data.empty() || data == "[DONE]") return;
    auto parsed = parseShallowJson(data);
    if (!parsed || !parsed->is_object()) return;
    const Json& event = *parsed;
    if (const Json* error = member(event, "error")) {
      if (const std::string* message = stringMember(*error, "message")) {
        if (isWorkersAITransientError(*message)) throw Error(*message);
        if (isWorkersAIQuotaErrorText(*message)) throw QuotaExhaustedError(*message);
        throw Error(*message);
      }
    }
    std::int64_t index = 0;
    if (const Json* i = member(event, "index"); i && i->is_number())
      index = i->is_number_float() ? static_cast<std::int64_t>(i->get<double>()) : i->get<std::int64_t>();
    const std::string* type = stringMember(event, "type");
    if (!type) return;
    if (*type == "content_block_start") {
      const Json* block = member(event, "content_block");
      if (!block) return;
      const std::string* blockType = stringMember(*block, "type");
      if (!blockType) return;
      if (*blockType == "text") {
        if (const std::string* text = stringMember(*block, "text"); text && !text->empty())
          addFragment(*text, fragments);
      } else if (*blockType == "tool_use") {
        Call& call = callAt(index);
        if (const std::string* id = stringMember(*block, "id")) call.id = *id;
        if (const std::string* name = stringMember(*block, "name")) call.name = *name;
        if (const Json* input = member(*block, "input")) {
          std::string text = asText(*input);
          call.input = text == "{}" ? std::string() : std::move(text);
          checkArguments(call);
        }
      }
    } else if (*type == "message_delta") {
      if (const Json* delta = member(event, "delta"))
        if (const std::string* stop = stringMember(*delta, "stop_reason"); stop && *stop == "max_tokens")
          truncated_ = true;
    } else if (*type == "content_block_delta") {
      const Json* delta = member(event, "delta");
      if (!delta) return;
      const std::string* deltaType = stringMember(*delta, "type");
      if (!deltaType) return;
      if (*deltaType == "text_delta") {
        if (const std::string* text = stringMember(*delta, "text"); text && !text->empty())
          addFragment(*text, fragments);
      } else if (*deltaType == "input_json_delta") {
        if (const std::string* partial = stringMember(*delta, "partial_json")) {
          Call& call = callAt(index);
          call.input += *partial;
          checkArguments(call);
        }
      }
    }
  }

  ModelResult finish() {
    ModelResult result;
    if (gotText_) result.content = content_;
    for (const auto& [index, c] : calls_) {
      ToolCall call;
      call.name = c.name;
      call.id = c.id.empty() ? "call_" + std::to_string(index) + "_" + c.name : c.id;
      call.arguments = c.input.empty() ? "{}" : c.input;
      result.toolCalls.push_back(std::move(call));
    }
    validateModelResult(result, "Model stream ended without content or tool calls");
    validateProviderResult(result, limits_);
    return applyLengthTruncation(std::move(result), truncated_, limits_);
  }

 private:
  struct Call {
    std::string id, name, input;
  };

  Call& callAt(std::int64_t index) {
    auto it = calls_.find(index);
    if (it != calls_.end()) return it->second;
    if (static_cast<std::int64_t>(calls_.size()) >= limits_.toolCalls) throw Error(TOOL_CALL_LIMIT_MESSAGE);
    return calls_[index];
  }
  void checkArguments(const Call& call) const {
    if (static_cast<std::int64_t>(call.input.size()) > limits_.argumentBytes)
      throw Error(argumentsLimitMessage(call.name));
  }
  void addFragment(const std::string& text, std::vector<std::string>& fragments) {
    if (static_cast<std::int64_t>(content_.size() + text.size()) > limits_.contentBytes)
      throw Error(CONTENT_LIMIT_MESSAGE);
    content_ += text;
    gotText_ = true;
    fragments.push_back(text);
  }

  ProviderResponseLimits limits_;
  std::map<std::int64_t, Call> calls_;
  std::string content_;
  bool gotText_ = false;
  bool truncated_ = false;
};

}  // namespace

Task<ModelResult> readAnthropicStream(ByteStream& stream, OnToken onToken, const ProviderResponseLimits& limits) {
  AnthropicStreamParser parser(limits);
  std::vector<std::string> fragments;
  co_await readSseData(
      stream,
      [&](const std::string& data) -> Task<void> {
        fragments.clear();
        parser.handle(data, fragments);
        if (onToken)
          for (const auto& f : fragments) co_await onToken(f);
      },
      limits.streamBytes, limits.responseBytes);
  co_return parser.finish();
}

}  // namespace tavrine
