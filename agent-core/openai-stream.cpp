#include "agent-core/openai-stream.h"

#include "agent-core/chunk-scanner.h"
#include "agent-core/sse-reader.h"

namespace tavrine {

Json toWireMessages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    Json w = Json::object();
    w["role"] = m.role;
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      w["content"] = m.content ? Json(*m.content) : Json(nullptr);
      Json calls = Json::array();
      for (const auto& c : m.tool_calls)
        calls.push_back(
            {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      w["tool_calls"] = std::move(calls);
    } else if (m.role == "tool") {
      w["tool_call_id"] = m.tool_call_id ? Json(*m.tool_call_id) : Json(nullptr);
      w["content"] = m.content.value_or("");
    } else {
      w["content"] = m.content.value_or("");
    }
    out.push_back(std::move(w));
  }
  return out;
}

Json toOpenAITool(const ToolDefinition& tool) {
  return {{"type", "function"},
          {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}}};
}

Json toOpenAITools(const std::vector<ToolDefinition>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) out.push_back(toOpenAITool(t));
  return out;
}

namespace {
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* nonNullMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string asText(const Json& v) { return v.is_string() ? v.get<std::string>() : toJsonText(v); }
}  // namespace

ToolCall normalizeToolCall(const Json& raw, std::size_t index) {
  ToolCall call;
  const Json* fn = nonNullMember(raw, "function");
  const Json* name = fn ? nonNullMember(*fn, "name") : nullptr;
  if (!name) name = nonNullMember(raw, "name");
  call.name = name && name->is_string() ? name->get<std::string>() : "";
  const Json* args = fn ? nonNullMember(*fn, "arguments") : nullptr;
  if (!args) args = nonNullMember(raw, "arguments");
  call.arguments = args ? asText(*args) : "{}";
  const Json* id = nonNullMember(raw, "id");
  call.id = id && id->is_string() && !id->get_ref<const std::string&>().empty()
                ? id->get<std::string>()
                : "call_" + std::to_string(index) + "_" + call.name;
  return call;
}

std::string mergeNameFragment(const std::string& stored, const std::string& fragment) {
  if (stored.empty()) return fragment;
  if (fragment == stored) return stored;
  if (stored.size() >= fragment.size() &&
      stored.compare(stored.size() - fragment.size(), fragment.size(), fragment) == 0)
    return stored;
  if (fragment.rfind(stored, 0) == 0) return fragment;
  return stored + fragment;
}

void ToolCallCollector::collect(const Json& calls, Mode mode) {
  if (!calls.is_array()) return;
  std::int64_t position = 0;
  for (const auto& raw : calls) {
    std::int64_t index = position++;
    if (!raw.is_object()) continue;
    if (const Json* i = member(raw, "index"); i && i->is_number()) {
      index = i->is_number_float() ? static_cast<std::int64_t>(i->get<double>()) : i->get<std::int64_t>();
    }
    auto it = calls_.find(index);
    if (it == calls_.end()) {
      if (static_cast<std::int64_t>(calls_.size()) >= limits_.toolCalls) throw Error(TOOL_CALL_LIMIT_MESSAGE);
      it = calls_.emplace(index, Pending{}).first;
    }
    Pending& call = it->second;
    if (const Json* id = member(raw, "id"); id && id->is_string()) call.id = id->get<std::string>();
    const Json* fn = nonNullMember(raw, "function");
    const Json* name = fn ? member(*fn, "name") : nullptr;
    if (!name || !name->is_string()) name = member(raw, "name");
    if (name && name->is_string()) {
      const auto& fragment = name->get_ref<const std::string&>();
      call.name = mode == Mode::Full ? fragment : mergeNameFragment(call.name, fragment);
    }
    const Json* args = fn ? nonNullMember(*fn, "arguments") : nullptr;
    if (!args) args = nonNullMember(raw, "arguments");
    if (args) {
      std::string text = asText(*args);
      if (mode == Mode::Full || !call.arguments)
        call.arguments = std::move(text);
      else
        *call.arguments += text;
      if (static_cast<std::int64_t>(call.arguments->size()) > limits_.argumentBytes)
        throw Error(argumentsLimitMessage(call.name));
    }
  }
}

std::vector<ToolCall> ToolCallCollector::finish() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [index, c] : calls_) {
    ToolCall call;
    call.name = c.name;
    call.id = c.id && !c.id->empty() ? *c.id : "call_" + std::to_string(index) + "_" + c.name;
    call.arguments = c.arguments && !c.arguments->empty() ? *c.arguments : "{}";
    out.push_back(std::move(call));
  }
  return out;
}

void OpenAIStreamParser::addFragment(std::string_view text, std::vector<Span>& fragments) {
  if (static_cast<std::int64_t>(content_.size() + text.size()) > limits_.contentBytes)
    throw Error(CONTENT_LIMIT_MESSAGE);
  fragments.push_back(Span{content_.size(), text.size()});
  content_ += text;
  gotText_ = true;
}

void OpenAIStreamParser::handle(std::string_view data, std::vector<std::string>& fragments) {
  std::vector<Span> spans;
  auto copy = [&] {
    for (Span s : spans) fragments.emplace_back(text(s));
  };
  try {
    handle(data, spans);
  } catch (...) {
    copy();  // the fragments before a failure count too
    throw;
  }
  copy();
}

void OpenAIStreamParser::handle(std::string_view data, std::vector<Span>& fragments) {
  if (data.empty() || data == "[DONE]") return;
  // Only objects count; anything else (including text that is not JSON) is
  // skipped without parsing it.
  std::size_t first = 0;
  while (first < data.size() &&
         (data[first] == ' ' || data[first] == '\t' || data[first] == '\r' || data[first] == '\n'))
    ++first;
  if (first == data.size() || data[first] != '{') return;
  ChunkRead read = fastPath_ ? scanSimpleChunk(data, summary_) : ChunkRead::Declined;
  if (read != ChunkRead::Declined) {
    ++(read == ChunkRead::Shape ? chunkPaths_.shape : chunkPaths_.scanned);
    // Same order of handling as below: `response`, then each choice.
    if (summary_.response.size != 0) addFragment(summary_.text(summary_.response, data), fragments);
    for (const auto& choice : summary_.choices) {
      if (choice.deltaContent.size != 0) addFragment(summary_.text(choice.deltaContent, data), fragments);
      if (choice.finishLength) truncated_ = true;
    }
    return;
  }
  ++chunkPaths_.parsed;
  auto parsed = parseShallowJson(data);
  if (!parsed || !parsed->is_object()) return;
  const Json& value = *parsed;

  if (const Json* error = nonNullMember(value, "error")) {
    std::string message;
    if (const Json* m = member(*error, "message"); m && m->is_string())
      message = m->get<std::string>();
    else
      message = firstChars(toJsonText(*error), 300);
    if (isProviderQuotaError(message))
      throw QuotaExhaustedError(message.empty() ? "Model stream quota exhausted" : message);
    throw Error(message.empty() ? "Model stream failed" : message);
  }

  if (const Json* r = member(value, "response"); r && r->is_string() && !r->get_ref<const std::string&>().empty())
    addFragment(r->get_ref<const std::string&>(), fragments);
  if (const Json* calls = member(value, "tool_calls"); calls && calls->is_array())
    toolCalls_.collect(*calls, ToolCallCollector::Mode::Full);

  const Json* choices = member(value, "choices");
  if (!choices || !choices->is_array()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    const Json* delta = member(choice, "delta");
    const Json* message = member(choice, "message");
    const Json* deltaContent = delta ? member(*delta, "content") : nullptr;
    const Json* messageContent = message ? member(*message, "content") : nullptr;
    if (deltaContent && deltaContent->is_string() && !deltaContent->get_ref<const std::string&>().empty())
      addFragment(deltaContent->get_ref<const std::string&>(), fragments);
    else if (messageContent && messageContent->is_string() && !gotText_ &&
             !messageContent->get_ref<const std::string&>().empty())
      addFragment(messageContent->get_ref<const std::string&>(), fragments);
    if (const Json* calls = delta ? member(*delta, "tool_calls") : nullptr)
      toolCalls_.collect(*calls, ToolCallCollector::Mode::Delta);
    if (const Json* calls = message ? member(*message, "tool_calls") : nullptr)
      toolCalls_.collect(*calls, ToolCallCollector::Mode::Full);
    if (const Json* finish = member(choice, "finish_reason");
        finish && finish->is_string() && finish->get_ref<const std::string&>() == "length")
      truncated_ = true;
  }
}

ModelResult OpenAIStreamParser::finish() {
  ModelResult result;
  if (gotText_) result.content = std::move(content_);  // called once, at the end
  result.toolCalls = toolCalls_.finish();
  validateModelResult(result, "Model stream ended without content or tool calls");
  validateProviderResult(result, limits_);
  return applyLengthTruncation(std::move(result), truncated_, limits_);
}

Task<ModelResult> readOpenAICompatibleStream(ByteStream& stream, OnToken onToken,
                                             const ProviderResponseLimits& limits) {
  // readSseData's loop, with the events of each chunk parsed synchronously so
  // that only the fragments (not every event) cost an await.
  StreamCancelGuard guard(stream);
  OpenAIStreamParser parser(limits);
  SseDecoder decoder(limits.responseBytes);
  std::vector<OpenAIStreamParser::Span> fragments;
  std::string token;  // the fragment handed to onToken, reusing its storage
  std::exception_ptr failure;
  // Events are parsed as they are framed; a failure stops the parsing, and
  // the fragments before it are still delivered first.
  const SseDecoder::Sink sink = [&](std::string_view data) {
    if (failure) return;
    try {
      parser.handle(data, fragments);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::int64_t total = 0;
  bool ended = false;
  while (!ended) {
    auto chunk = co_await stream.read();
    fragments.clear();
    if (chunk) {
      total += static_cast<std::int64_t>(chunk->size());
      if (total > limits.streamBytes) throw BodyTooLargeError(STREAM_BYTE_LIMIT_MESSAGE);
      decoder.push(*chunk, sink);
    } else {
      decoder.finish(sink);
      ended = true;
    }
    if (onToken)
      for (OpenAIStreamParser::Span f : fragments) {
        token.assign(parser.text(f));
        co_await onToken(token);
      }
    if (failure) std::rethrow_exception(failure);
    if (decoder.overLimit()) throw BodyTooLargeError(RESPONSE_BYTE_LIMIT_MESSAGE);
  }
  co_return parser.finish();
}

}  // namespace tavrine
