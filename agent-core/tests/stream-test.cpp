#include <gtest/gtest.h>

#include <algorithm>

#include "agent-core/openai-stream.h"
#include "agent-core/sse-reader.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/text.h"

using namespace tavrine;

namespace {

std::string chunk(const Json& value) { return "data: " + value.dump() + "\n\n"; }
std::string textChunk(const std::string& text) {
  return chunk({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}});
}
std::string toolDelta(Json calls, Json finish = nullptr) {
  return chunk({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", calls}}}, {"finish_reason", finish}}}}});
}

struct Parsed {
  ModelResult result;
  std::vector<std::string> tokens;
};

Parsed parse(const std::string& body, std::size_t chunkSize = 64 * 1024, ProviderResponseLimits limits = {}) {
  StringByteStream stream(body, chunkSize);
  Parsed p;
  OnToken onToken = [&](const std::string& t) -> Task<void> {
    p.tokens.push_back(t);
    co_return;
  };
  p.result = syncWait(readOpenAICompatibleStream(stream, onToken, limits));
  return p;
}

// The error the stream fails with (a test failure when it does not fail).
std::string parseError(const std::string& body, std::size_t chunkSize = 64 * 1024, ProviderResponseLimits limits = {}) {
  return tavrine::testing::thrownText([&] { parse(body, chunkSize, limits); });
}

// A stream that counts cancellations.
class CountingStream : public ByteStream {
 public:
  explicit CountingStream(std::string data, std::size_t chunk) : inner_(std::move(data), chunk) {}
  Task<std::optional<std::string>> read() override { return inner_.read(); }
  void cancel() override {
    ++cancels;
    inner_.cancel();
  }
  int cancels = 0;

 private:
  StringByteStream inner_;
};

}  // namespace

TEST(SseReader, FramingVariants) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"data: a\n\ndata: b\n\n", {"a", "b"}},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"data:a\ndata:  b\n\n", {"a\nb"}},  // lines joined with LF
      {"event: x\nid: 1\ndata: {\"k\":1}\n\n", {"{\"k\":1}"}},
      {": keep-alive\n\ndata: z\n\n", {": keep-alive", "z"}},  // no data lines: whole text
      {"{\"bare\":true}", {"{\"bare\":true}"}},                // flushed at the end
      {"data: last-without-blank-line", {"last-without-blank-line"}},
      {"\n\n\n\ndata: x\n\n", {"x"}},
      {"data: a\r\rb\n\n", {"a\r\rb"}},  // lone CRs are kept
  };
  for (const auto& [body, expected] : cases) {
    for (std::size_t chunkSize : {1u, 3u, 4096u}) {
      SCOPED_TRACE(body + " / chunk " + std::to_string(chunkSize));
      StringByteStream stream(body, chunkSize);
      std::vector<std::string> seen;
      syncWait(readSseData(
          stream,
          [&](const std::string& d) -> Task<void> {
            seen.push_back(d);
            co_return;
          },
          1 << 20, 1 << 20));
      EXPECT_EQ(seen, expected);
    }
  }
}

namespace {

// The framing rules written out plainly, over the whole body at once.
std::vector<std::string> referenceEvents(const std::string& body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) text += body[i];
  std::vector<std::string> out;
  auto emit = [&](std::string_view event) {
    std::string joined;
    int lines = 0;
    std::size_t pos = 0;
    while (pos <= event.size()) {
      std::size_t end = std::min(event.find('\n', pos), event.size());
      std::string_view line = event.substr(pos, end - pos);
      if (line.substr(0, 5) == "data:") {
        line.remove_prefix(5);
        while (!line.empty() && std::string_view(" \t\n\r\f\v").find(line[0]) != std::string_view::npos)
          line.remove_prefix(1);
        if (lines++) joined += '\n';
        joined += line;
      }
      pos = end + 1;
    }
    if (lines == 0) {
      if (trimAscii(event).empty()) return;
      joined = std::string(trimAscii(event));
    }
    out.push_back(toValidUtf8(joined));
  };
  std::size_t pos = 0;
  for (std::size_t b; (b = text.find("\n\n", pos)) != std::string::npos; pos = b + 2)
    emit(std::string_view(text).substr(pos, b - pos));
  if (!trimAscii(std::string_view(text).substr(pos)).empty()) emit(std::string_view(text).substr(pos));
  return out;
}

std::vector<std::string> decodeInChunks(const std::string& body, const std::vector<std::size_t>& sizes) {
  SseDecoder decoder(1 << 20);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], body.size() - at);
    decoder.push(std::string_view(body).substr(at, n), out);
    at += n;
  }
  decoder.finish(out);
  EXPECT_FALSE(decoder.overLimit());
  return out;
}

}  // namespace

// Events are framed in place within a chunk and buffered across chunks;
// every split of the input must give what the plain rules give.
TEST(SseReader, FramingAgreesWithPlainRulesForEverySplit) {
  const std::vector<std::string> bodies = {
      "data: one\n\ndata: two\n\n\n\ndata: three\n\n",
      "data: a\r\n\r\ndata: b\r\n\r\ndata: c\n\ndata: d\r\n\r\n",
      "event: e\ndata: {\"x\":1}\nid: 7\n\n: note\n\ndata:x\ndata:  y\n\n",
      "data: lone\rcr\r\rend\n\ndata: crlf mixed\r\n\ndata: last\r",
      "data: \xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\n\ndata: bad \xff\xfe\n\ndata: cut \xe2\x80\n\n",
      "\n\n\n\n\n",
      "{\"bare\":true}",
      "data: no blank line at the end",
      "data: a\n\n\ndata: b\n\n\n\n\ndata: c\n",
      textChunk("hel") + textChunk("lo \xc3\xa9") + "data: [DONE]\n\n",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto expected = referenceEvents(body);
    EXPECT_EQ(decodeInChunks(body, {body.size() + 1}), expected);
    for (std::size_t size = 1; size <= 24; ++size)
      EXPECT_EQ(decodeInChunks(body, {size}), expected) << "chunks of " << size;
    EXPECT_EQ(decodeInChunks(body, {1, 7, 2, 13, 3, 1, 1, 29}), expected);
    // Every single cut point.
    for (std::size_t cut = 1; cut < body.size(); ++cut)
      EXPECT_EQ(decodeInChunks(body, {cut, body.size()}), expected) << "cut at " << cut;
  }
}

TEST(SseReader, StreamByteLimitOnManySmallEvents) {
  std::string body;
  const std::string event = textChunk("token ");
  while (body.size() < 9u * 1024 * 1024) body += event;
  CountingStream stream(body, 16 * 1024);
  std::size_t events = 0;
  auto countEvent = [&](const std::string&) -> Task<void> {
    ++events;
    co_return;
  };
  EXPECT_THROW_TYPED_TEXT(Error, syncWait(readSseData(stream, countEvent, 8 * 1024 * 1024, 1024 * 1024)),
                          "model provider stream byte limit exceeded");
  EXPECT_GT(events, 0u);
  EXPECT_GE(stream.cancels, 1);
  // The same through the stream parser, whose content stays under its limit.
  ProviderResponseLimits limits;
  limits.contentBytes = 64 * 1024 * 1024;
  EXPECT_EQ(parseError(body, 16 * 1024, limits), "model provider stream byte limit exceeded");
}

TEST(SseReader, SingleOversizedEvent) {
  const std::string big = "data: {\"response\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}\n\n";
  EXPECT_EQ(parseError(big), "model provider response byte limit exceeded");
  // Also when the event arrives complete in one chunk.
  EXPECT_EQ(parseError(big, big.size()), "model provider response byte limit exceeded");
  // An unfinished event at the end counts the same way.
  EXPECT_EQ(parseError(big.substr(0, big.size() - 2), big.size()), "model provider response byte limit exceeded");
}

TEST(OpenAIStream, DoneAndUnparseableEventsAreSkipped) {
  auto p = parse(textChunk("Hel") + "data: {not json\n\n" + "data: [1,2]\n\n" + textChunk("lo") + "data: [DONE]\n\n");
  EXPECT_EQ(p.result.content, "Hello");
  EXPECT_EQ(p.tokens, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_TRUE(p.result.toolCalls.empty());
}

TEST(OpenAIStream, CrLfFramingMatchesLf) {
  std::string lf = textChunk("a") + textChunk("b") + "data: [DONE]\n\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n')
      crlf += "\r\n";
    else
      crlf += c;
  }
  for (std::size_t size : {1u, 2u, 7u, 1024u}) EXPECT_EQ(parse(crlf, size).result.content, "ab");
}

TEST(OpenAIStream, MultibyteTextSplitAcrossChunks) {
  auto p = parse(textChunk("h\u00e9llo \U0001F600 \u2014 ok"), 1);
  EXPECT_EQ(p.result.content, "h\u00e9llo \U0001F600 \u2014 ok");
}

TEST(OpenAIStream, NativeWorkersAiForm) {
  auto p = parse(chunk({{"response", "Hi "}}) + chunk({{"response", "there"}}) +
                 chunk({{"response", ""}, {"usage", {{"total_tokens", 3}}}}) + "data: [DONE]\n\n");
  EXPECT_EQ(p.result.content, "Hi there");
  auto t = parse(chunk({{"response", ""}, {"tool_calls", {{{"name", "read_file"}, {"arguments", {{"path", "a"}}}}}}}));
  ASSERT_EQ(t.result.toolCalls.size(), 1u);
  EXPECT_EQ(t.result.toolCalls[0].name, "read_file");
  EXPECT_EQ(t.result.toolCalls[0].arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(t.result.toolCalls[0].id, "call_0_read_file");
}

TEST(OpenAIStream, MessageContentOnlyBeforeAnyText) {
  auto p = parse(chunk({{"choices", {{{"message", {{"content", "whole"}}}}}}}) +
                 chunk({{"choices", {{{"message", {{"content", "again"}}}}}}}));
  EXPECT_EQ(p.result.content, "whole");
}

TEST(OpenAIStream, ToolCallDeltasJoinPerIndex) {
  std::string body = toolDelta({{{"index", 0},
                                 {"id", "call_a"},
                                 {"type", "function"},
                                 {"function", {{"name", "read_file"}, {"arguments", ""}}}}}) +
                     toolDelta({{{"index", 0}, {"function", {{"arguments", "{\"pa"}}}}}) +
                     toolDelta({{{"index", 1}, {"function", {{"name", "list_"}, {"arguments", "{}"}}}}}) +
                     toolDelta({{{"index", 0}, {"function", {{"arguments", "th\":\"x\"}"}}}}}) +
                     toolDelta({{{"index", 1}, {"function", {{"name", "files"}}}}}) +
                     toolDelta(Json::array(), "tool_calls") + "data: [DONE]\n\n";
  auto p = parse(body, 5);
  ASSERT_EQ(p.result.toolCalls.size(), 2u);
  EXPECT_EQ(p.result.toolCalls[0].id, "call_a");
  EXPECT_EQ(p.result.toolCalls[0].name, "read_file");
  EXPECT_EQ(p.result.toolCalls[0].arguments, "{\"path\":\"x\"}");
  EXPECT_EQ(p.result.toolCalls[1].id, "call_1_list_files");
  EXPECT_EQ(p.result.toolCalls[1].name, "list_files");
  EXPECT_EQ(p.result.toolCalls[1].arguments, "{}");
  EXPECT_FALSE(p.result.content.has_value());
}

TEST(OpenAIStream, ToolCallsOrderedByIndexWithDefaults) {
  auto p = parse(toolDelta({{{"index", 3}, {"function", {{"name", "b"}}}}}) +
                 toolDelta({{{"index", 1}, {"function", {{"name", "a"}}}}}));
  ASSERT_EQ(p.result.toolCalls.size(), 2u);
  EXPECT_EQ(p.result.toolCalls[0].id, "call_1_a");
  EXPECT_EQ(p.result.toolCalls[0].arguments, "{}");
  EXPECT_EQ(p.result.toolCalls[1].id, "call_3_b");
}

TEST(OpenAIStream, SeventeenToolCallIndexesFail) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    std::string d = toolDelta({{{"index", i}, {"function", {{"name", "t"}, {"arguments", "{}"}}}}});
    if (i < 16) sixteen += d;
    seventeen += d;
  }
  EXPECT_EQ(parse(sixteen).result.toolCalls.size(), 16u);
  EXPECT_EQ(parseError(seventeen), "model response tool-call limit exceeded");
}

TEST(OpenAIStream, ArgumentLimit) {
  ProviderResponseLimits limits;
  limits.argumentBytes = 10;
  std::string ok = toolDelta({{{"index", 0}, {"function", {{"name", "w"}, {"arguments", "{\"a\":"}}}}}) +
                   toolDelta({{{"index", 0}, {"function", {{"arguments", "\"xy\"}"}}}}});
  EXPECT_EQ(parse(ok, 64, limits).result.toolCalls[0].arguments, "{\"a\":\"xy\"}");
  std::string over = ok + toolDelta({{{"index", 0}, {"function", {{"arguments", " "}}}}});
  EXPECT_EQ(parseError(over, 64, limits), "model tool arguments limit exceeded for w");
  std::string unnamed = toolDelta({{{"index", 0}, {"function", {{"arguments", std::string(11, ' ')}}}}});
  EXPECT_EQ(parseError(unnamed, 64, limits), "model tool arguments limit exceeded for unnamed tool");
}

TEST(MergeNameFragment, Table) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "read", "read"},           {"read", "read_file", "read_file"}, {"read_file", "read_file", "read_file"},
      {"read_", "file", "read_file"}, {"read_file", "file", "read_file"}, {"list", "_dir", "list_dir"},
  };
  for (const auto& [stored, fragment, expected] : cases)
    EXPECT_EQ(mergeNameFragment(stored, fragment), expected) << stored << " + " << fragment;
  // Repeated whole names in a stream.
  auto p = parse(toolDelta({{{"index", 0}, {"function", {{"name", "read_file"}}}}}) +
                 toolDelta({{{"index", 0}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}}));
  EXPECT_EQ(p.result.toolCalls[0].name, "read_file");
}

TEST(OpenAIStream, LengthTruncation) {
  auto finish = chunk({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "length"}}}}});
  auto p = parse(textChunk("partial answer") + finish);
  EXPECT_EQ(p.result.content, "partial answer\n\n\u2026[response truncated: the model hit its maximum output tokens]");
  EXPECT_EQ(parseError(toolDelta({{{"index", 0}, {"function", {{"name", "w"}, {"arguments", "{\"a"}}}}}) + finish),
            "Model response was truncated at the provider's maximum output tokens mid tool call; "
            "retry, simplify the request, or use a model with a larger output budget");
}

TEST(OpenAIStream, TruncatedTextNeverExceedsContentLimit) {
  ProviderResponseLimits limits;
  limits.contentBytes = 100;
  auto finish = chunk({{"choices", {{{"finish_reason", "length"}}}}});
  auto p = parse(textChunk(std::string(90, 'a')) + finish, 64, limits);
  EXPECT_LE(p.result.content->size(), 100u);
  EXPECT_NE(p.result.content->find("[response truncated"), std::string::npos);
}

TEST(OpenAIStream, EmptyStreamFails) {
  for (const std::string& body : {std::string(), std::string("data: [DONE]\n\n"), textChunk("  \n")})
    EXPECT_EQ(parseError(body), "Model stream ended without content or tool calls");
  EXPECT_EQ(parseError(toolDelta({{{"index", 0}, {"function", {{"name", "  "}}}}})),
            "Malformed model response: tool call name is empty");
}

TEST(OpenAIStream, ErrorEvents) {
  struct Case {
    Json error;
    std::string message;
    bool quota;
  };
  const std::vector<Case> cases = {
      {{{"message", "You exceeded your current quota, please check your plan"}},
       "You exceeded your current quota, please check your plan",
       true},
      {{{"message", "insufficient_quota"}}, "insufficient_quota", true},
      {{{"message", "upstream overloaded"}}, "upstream overloaded", false},
      {{{"code", 500}}, "{\"code\":500}", false},
      {{{"message", ""}}, "Model stream failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StringByteStream stream(textChunk("a") + chunk({{"error", c.error}}) + textChunk("b"));
    auto error = tavrine::testing::thrownError([&] { syncWait(readOpenAICompatibleStream(stream, nullptr, {})); });
    EXPECT_EQ(errorText(error), c.message);
    EXPECT_EQ(tavrine::testing::errorAs<QuotaExhaustedError>(error).has_value(), c.quota);
  }
}

TEST(OpenAIStream, ContentLimitWhileStreaming) {
  ProviderResponseLimits limits;
  limits.contentBytes = 10;
  EXPECT_EQ(parse(textChunk("12345") + textChunk("67890"), 64, limits).result.content, "1234567890");
  EXPECT_EQ(parseError(textChunk("12345") + textChunk("678901"), 64, limits), "model response content limit exceeded");
}

TEST(OpenAIStream, CallbackErrorCancelsTheStream) {
  CountingStream stream(textChunk("a") + textChunk("b"), 8);
  OnToken failing = [](const std::string&) -> Task<void> {
    throw Error("consumer gone");
    co_return;
  };
  EXPECT_THROW(syncWait(readOpenAICompatibleStream(stream, failing, {})), Error);
  EXPECT_GE(stream.cancels, 1);
}

TEST(WireConversion, Messages) {
  std::vector<ChatMessage> messages = {
      {.role = "system", .content = "S"},
      {.role = "user", .content = std::nullopt},
      {.role = "assistant",
       .content = std::nullopt,
       .tool_calls = {{"c1", "read", "{\"p\":1}", "e1"}},
       .ai_gateway_log_id = "log"},
      {.role = "tool", .content = std::nullopt, .tool_call_id = "c1", .name = "read"},
      {.role = "assistant", .content = "done", .ai_gateway_log_id = "log2", .ai_gateway_id = "gw"},
  };
  Json expected = Json::parse(R"([
    {"role":"system","content":"S"},
    {"role":"user","content":""},
    {"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]},
    {"role":"tool","tool_call_id":"c1","content":""},
    {"role":"assistant","content":"done"}
  ])");
  EXPECT_EQ(toWireMessages(messages), expected);
  ToolDefinition t{.name = "read", .description = "Reads", .parameters = {{"type", "object"}}};
  EXPECT_EQ(
      toOpenAITool(t),
      Json::parse(
          R"({"type":"function","function":{"name":"read","description":"Reads","parameters":{"type":"object"}}})"));
}

TEST(WireConversion, NormalizeToolCall) {
  auto a = normalizeToolCall(Json::parse(R"({"id":"x","function":{"name":"f","arguments":"{\"a\":1}"}})"), 0);
  EXPECT_EQ(a, (ToolCall{"x", "f", "{\"a\":1}"}));
  auto b = normalizeToolCall(Json::parse(R"({"name":"g","arguments":{"b":2}})"), 4);
  EXPECT_EQ(b, (ToolCall{"call_4_g", "g", "{\"b\":2}"}));
  auto c = normalizeToolCall(Json::parse(R"({"function":{"name":"h"}})"), 1);
  EXPECT_EQ(c, (ToolCall{"call_1_h", "h", "{}"}));
}

namespace {

// Runs `events` through one parser with the quick chunk reader and one
// without, expecting the same fragments, errors and result. Answers the way
// the quick parser took for each event: 'S' read against the last chunk's
// shape, 'Q' scanned by the quick reader, 'F' parsed in full, '-' skipped.
std::string expectQuickReaderAgrees(const std::vector<std::string>& events) {
  ProviderResponseLimits limits;
  OpenAIStreamParser fast(limits, true), full(limits, false);
  std::string paths;
  for (const auto& data : events) {
    SCOPED_TRACE(data);
    std::vector<std::string> a, b;
    const auto before = fast.chunkPaths();
    std::string errA = tavrine::testing::errorTextOf([&] { fast.handle(data, a); });
    std::string errB = tavrine::testing::errorTextOf([&] { full.handle(data, b); });
    EXPECT_EQ(a, b);
    EXPECT_EQ(errA, errB);
    const auto& after = fast.chunkPaths();
    paths += after.shape > before.shape       ? 'S'
             : after.scanned > before.scanned ? 'Q'
             : after.parsed > before.parsed   ? 'F'
                                              : '-';
  }
  EXPECT_EQ(full.chunkPaths().shape + full.chunkPaths().scanned, 0u);
  auto finish = [](OpenAIStreamParser& p) {
    std::string result;
    std::string error = tavrine::testing::errorTextOf([&] { result = toJson(p.finish()).dump(); });
    return error.empty() ? result : "error: " + error;
  };
  EXPECT_EQ(finish(fast), finish(full));
  return paths;
}

}  // namespace

// The quick chunk reader must agree with the full parse on every input.
TEST(OpenAIStream, FastChunkReaderAgreesWithFullParse) {
  const std::vector<std::string> events = {
      R"({"choices":[{"delta":{"content":"plain"},"finish_reason":null,"index":0}]})",
      R"({"choices":[{"delta":{"content":"esc \n \t \" \\ \/ \u00e9 \ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"content":"lone \ud800"}}]})",
      R"({"choices":[{"delta":{"content":"low \udc00 first"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw \x01 control\"}}]}",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"x"}}]}   )",
      R"({"n":01,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"n":1.,"choices":[{"delta":{"content":"bad number"}}]})",
      R"({"n":-0.5e+10,"choices":[{"delta":{"content":"good number"}}]})",
      R"({"n":nul,"choices":[{"delta":{"content":"bad literal"}}]})",
      R"({"response":"a","response":"b"})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[],"choices":[{"delta":{"content":"dup"}}]})",
      R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})",
      R"({"choices":[{"message":null,"delta":{"tool_calls":null,"content":"ok"}}]})",
      R"({"choices":[{"message":{"content":"whole"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"t","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
      R"({"choices":[{"delta":{"content":"cut"},"finish_reason":"length"},{"delta":{"content":" more"}}]})",
      R"({"choices":"nope","response":"r"})",
      R"({"choices":[1,"two",null,{"delta":"str"},{"delta":{"content":5}},{"delta":{"content":"ok"}}]})",
      R"({"\u0063hoices":[{"d\u0065lta":{"content":"escaped keys"}}]})",
      R"({ "choices" : [ { "delta" : { "content" : "spaced" } } ] , "x" : [ true , false , null , { } , [ ] ] })",
      R"({"response":"native","tool_calls":null})",
      R"({"response":"","usage":{"prompt_tokens":3}})",
      R"({"response":5})",
      R"({"tool_calls":[{"name":"n","arguments":{}}]})",
      R"({"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],"response":"deep"})",
      R"({})",
      // Shorter than one vector of bytes.
      R"({"response":"a"})",
      R"({"a":"\u00e9"})",
      R"({"a":"x\"y"})",
      "{\"a\":\"b\x01\"}",
      R"({"a":"b)",
      R"({"choices":[{"delta":{"content":"unterminated)",
      R"({"a":1,})",
  };
  for (const auto& data : events) expectQuickReaderAgrees({data});
  // Numbers the full parser refuses (beyond a double) or reads differently.
  const std::string big(400, '9');
  for (const std::string& number :
       std::vector<std::string>{"1e999", "-1E+999", "1e5", "0.5e-3", big, "-" + big, big + ".5", "12.", "-", "--1",
                                "+1", ".5", "00", "1.2.3", "0x10"})
    expectQuickReaderAgrees({R"({"n":)" + number + R"(,"choices":[{"delta":{"content":"n"}}]})"});
}

// The quick ways must be taken where they are meant to be: otherwise the
// agreement tests here compare the full parse with itself.
TEST(OpenAIStream, QuickReaderTakesTheChunksItIsFor) {
  auto delta = [](const std::string& text, const std::string& finish = "null") {
    return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"choices":[{"index":0,)"
           R"("delta":{"content":")" +
           text + R"("},"finish_reason":)" + finish + "}]}";
  };
  // Plain text deltas: the first scanned, the next read against its shape,
  // whatever their text.
  EXPECT_EQ(expectQuickReaderAgrees({delta("Hel"), delta("lo"), delta(" w\\u00f6rld\\n"), delta("")}), "QSSS");
  // The native Workers AI form likewise; a chunk of another shape is scanned
  // and becomes the shape.
  EXPECT_EQ(expectQuickReaderAgrees({R"({"response":"a"})", R"({"response":"bc"})", delta("x"), delta("y", R"("stop")"),
                                     delta("z", R"("length")")}),
            "QSQQS");
  // Never quick: tool calls, errors, whole messages, repeated keys. Text
  // that is not an object is skipped before either.
  const std::vector<std::string> full = {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"t","arguments":"{}"}}]}}]})",
      R"({"error":{"message":"overloaded"}})",
      R"({"choices":[{"message":{"content":"whole"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"tool_calls":[{"name":"n","arguments":{}}]})",
  };
  for (const auto& data : full) EXPECT_EQ(expectQuickReaderAgrees({delta("a"), data, data}), "QFF") << data;
  EXPECT_EQ(expectQuickReaderAgrees({"[DONE]", "[1]", delta("a")}), "--Q");
}

// String and number runs are read several bytes at a time: put every kind
// of special byte at every offset of strings and digit runs around those
// word sizes.
TEST(OpenAIStream, FastChunkReaderAgreesAtEveryOffset) {
  const std::vector<std::string> specials = {"\\n",      "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00",
                                             "\\ud800",  "\\x",  "\x01", "\x1f",    "\x7f",
                                             "\xc3\xa9", "\"",   "\\"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= length; at += (length > 20 ? 3 : 1)) {
        std::string text = std::string(at, 'a') + special + std::string(length - at, 'b');
        // Each after a chunk of the same shape, which the reader compares
        // it with (a key is not a value: a new key is a new shape).
        std::string paths = expectQuickReaderAgrees(
            {R"({"choices":[{"delta":{"content":"x"}}]})", R"({"choices":[{"delta":{"content":")" + text + R"("}}]})",
             R"({"k":1,"response":"k"})", R"({")" + text + R"(":1,"response":"k"})",
             R"({"choices":[{"finish_reason":"x"}],"response":"f"})",
             R"({"choices":[{"finish_reason":")" + text + R"("}],"response":"f"})"});
        std::cout << "OFFSETS " << special << " " << paths << "\n";
      }
    }
    std::string digits;
    for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + (i * 7 + 1) % 10);
    if (!digits.empty() && digits[0] == '0') digits[0] = '1';
    for (const std::string& after : std::vector<std::string>{",", "}", " ,", ".5,", "e1,", "x,", "/,", ":,", "\x80,"})
      expectQuickReaderAgrees(
          {std::string(R"({"n":)").append(digits).append(after).append(R"("choices":[{"delta":{"content":"d"}}]})")});
  }
  // Escaped spellings of the names and values the reader looks for.
  expectQuickReaderAgrees({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"\u006cength"}]})",
                           R"({"choices":[{"delta":{"\u0063ontent":"b","content":"c"}}]})",
                           R"({"\u0072esponse":"r","response":"s"})"});
}

// A chunk that follows one of the same shape is read against that shape;
// every kind of change to it must still read as the full parse reads it.
TEST(OpenAIStream, FastChunkReaderAgreesAfterAChunkOfTheSameShape) {
  const std::string first =
      R"({"id":"c1","created":17,"choices":[{"index":0,"delta":{"content":"one"},"logprobs":null,)"
      R"("finish_reason":null}],"response":"r","usage":{"n":[1,"s"]}})";
  const std::string big(400, '9');
  // Each change with the ways the chunks before, of and after it take.
  struct Change {
    std::string from, to, paths;
  };
  const std::vector<Change> changes = {
      // Values of the same kind: read through the shape (unless invalid,
      // which leaves the full parse to decide).
      {R"("one")", R"("two")", "QSS"},
      {R"("one")", R"("")", "QSS"},
      {R"("one")", R"("esc \" \\ \/ \u00e9 \ud83d\ude00")", "QSS"},
      {R"("one")", R"("lone \ud800")", "QFQ"},
      {R"("one")", "\"raw \x01\"", "QFQ"},
      {R"("one")", R"("unterminated)", "QFQ"},
      {R"("one")", R"("a","content":"b")", "QFQ"},
      {"17", "18", "QSS"},
      {"17", "-1.5", "QSS"},
      {"17", "0", "QSS"},
      {"17", "01", "QFQ"},
      {"17", "1e5", "QFQ"},
      {"17", "1.", "QFQ"},
      {"17", "-", "QFQ"},
      {"17", big, "QFQ"},
      {R"("c1")", R"("c\u0031")", "QSS"},
      {R"("c1")", R"("c1)", "QFQ"},
      {R"("r")", R"("")", "QSS"},
      {R"("r")", R"("\n")", "QSS"},
      {R"([1,"s"])", R"([22,"ss"])", "QSS"},
      // Values of another kind, and changes between the values.
      {R"("one")", "5", "QQQ"},
      {R"("one")", "null", "QQQ"},
      {"17", R"("17")", "QQQ"},
      {"17", "true", "QQQ"},
      {"17", "17 ", "QQQ"},
      {R"("c1")", "1", "QQQ"},
      {R"("finish_reason":null)", R"("finish_reason":"length")", "QQQ"},
      {R"("logprobs":null)", R"("logprobs":nul)", "QFQ"},
      {R"("index":0)", R"("index":0,"extra":1)", "QQQ"},
      {R"("content")", R"("tool_calls")", "QFQ"},
      {R"("response")", R"("\u0072esponse")", "QQQ"},
      {R"("delta")", R"("message")", "QFQ"},
      {R"(}],)", R"(},{"delta":{"content":"second"}}],)", "QQQ"},
      {R"([1,"s"])", R"([1,"s",{}])", "QQQ"},
  };
  for (const auto& [from, to, paths] : changes) {
    std::string changed = first;
    changed.replace(changed.find(from), from.size(), to);
    EXPECT_EQ(expectQuickReaderAgrees({first, changed, first}), paths) << to;
  }
  for (const std::string& changed : {first + " ", first + " x", first + "}", first.substr(0, first.size() - 1)})
    expectQuickReaderAgrees({first, changed, first});
  // One byte changed, at every offset.
  for (std::size_t at = 0; at < first.size(); ++at)
    for (char c : {' ', 'x', '"', '1', '}', ':'}) {
      if (first[at] == c) continue;
      std::string changed = first;
      changed[at] = c;
      expectQuickReaderAgrees({first, changed});
    }
  // The finish reason is a value too: "length" must be seen whichever chunk
  // set the shape.
  const std::string length = R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})";
  const std::string stop = R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})";
  expectQuickReaderAgrees({stop, length});
  expectQuickReaderAgrees({length, stop});
}

TEST(OpenAIStream, DeeplyNestedEventsAreSkipped) {
  std::string deep = "data: {\"error\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n\n";
  auto p = parse(deep + "data: {\"response\":\"still here\"}\n\n");
  EXPECT_EQ(p.result.content, "still here");
}
