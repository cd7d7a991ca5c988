#include <gtest/gtest.h>

#include "agent-core/openai-provider.h"
#include "agent-core/provider-limits.h"
#include "agent-core/testing/fake-http.h"
#include "agent-core/workers-ai-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

using namespace tavrine;
using tavrine::fakes::FakeHttpClient;
using tavrine::fakes::makeResponse;
using tavrine::testing::errorAs;
using tavrine::testing::thrownBy;
using tavrine::testing::thrownError;

namespace {

std::vector<ChatMessage> conversation() {
  return {{.role = "system", .content = "S"}, {.role = "user", .content = "hi"}};
}

OpenAICompatConfig config() {
  return {
      .baseUrl = "https://api.example.test/v1//", .apiKey = "sk-test", .model = "gpt-x", .headers = {{"x-extra", "1"}}};
}

Json completion(const Json& content, const Json& toolCalls = nullptr, const Json& finish = "stop") {
  Json message = {{"role", "assistant"}, {"content", content}};
  if (!toolCalls.is_null()) message["tool_calls"] = toolCalls;
  return {{"id", "cmpl"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}}};
}

ModelResult run(FakeHttpClient& http, OnToken onToken = nullptr, OpenAICompatConfig cfg = config(),
                const std::vector<ToolDefinition>& tools = {}) {
  OpenAICompatProvider provider(http, std::move(cfg));
  return syncWait(provider.complete(conversation(), tools, CompleteOptions{nullptr, std::move(onToken)}));
}

}  // namespace

TEST(OpenAICompatProvider, RequestShape) {
  FakeHttpClient http([](const HttpRequest&) {
    return makeResponse(200, completion("ok").dump(), {{"content-type", "application/json"}});
  });
  ToolDefinition tool{.name = "read", .description = "d", .parameters = {{"type", "object"}}};
  OpenAICompatProvider provider(http, config());
  EXPECT_EQ(provider.id(), "openai-compat:gpt-x");
  syncWait(provider.complete(conversation(), {}, {}));
  syncWait(provider.complete(conversation(), {tool}, {nullptr, [](const std::string&) -> Task<void> { co_return; }}));
  ASSERT_EQ(http.requests().size(), 2u);
  const auto& plain = http.requests()[0];
  EXPECT_EQ(plain.method, "POST");
  EXPECT_EQ(plain.url, "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(plain.headers.get("authorization"), "Bearer sk-test");
  EXPECT_EQ(plain.headers.get("content-type"), "application/json");
  EXPECT_EQ(plain.headers.get("x-extra"), "1");
  Json body = Json::parse(plain.body);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("stream"));
  Json streamed = Json::parse(http.requests()[1].body);
  EXPECT_EQ(streamed["stream"], true);
  EXPECT_EQ(streamed["tools"][0]["function"]["name"], "read");
}

TEST(OpenAICompatProvider, ErrorStatuses) {
  struct Case {
    int status;
    std::string body;
    bool quota;
    std::string message;
  };
  const std::string longBody(700, 'e');
  const std::vector<Case> cases = {
      {402, "anything at all", true, "Provider returned 402: anything at all"},
      {402, "", true, "Provider returned 402: "},
      {429, "rate limit reached, slow down", false, "Model request failed (429): rate limit reached, slow down"},
      {429, "{\"error\":{\"code\":\"insufficient_quota\"}}", true,
       "Provider returned 429: {\"error\":{\"code\":\"insufficient_quota\"}}"},
      {403, "You are out of credits", true, "Provider returned 403: You are out of credits"},
      {403, "forbidden", false, "Model request failed (403): forbidden"},
      {500, longBody, false, "Model request failed (500): " + longBody.substr(0, 500)},
      {402, longBody, true, "Provider returned 402: " + longBody.substr(0, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeHttpClient http([&](const HttpRequest&) { return makeResponse(c.status, c.body); });
    auto error = thrownError([&] { run(http); });
    EXPECT_EQ(errorText(error), c.message);
    auto quota = errorAs<QuotaExhaustedError>(error);
    EXPECT_EQ(quota.has_value(), c.quota);
    if (quota) {
      EXPECT_EQ(quota->billing, "ai-gateway");
      EXPECT_EQ(quota->model, "gpt-x");
    }
  }
}

TEST(OpenAICompatProvider, ErrorBodiesInSuccessfulResponses) {
  struct Case {
    std::string body;
    bool quota;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"You exceeded your current quota"}})", true, "You exceeded your current quota"},
      {R"({"error":{"message":"bad request shape"}})", false, "bad request shape"},
      {R"({"error":{"type":"server"}})", false, R"({"type":"server"})"},
      {R"({"error":{"message":""}})", false, "Model request failed"},
      {R"({"choices":[]})", false, R"(Malformed model response: {"choices":[]})"},
      {R"({"choices":[{"message":{"content":"  "}}]})", false,
       R"(Malformed model response: empty content and no valid tool calls: {"choices":[{"message":{"content":"  "}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeHttpClient http([&](const HttpRequest&) { return makeResponse(200, c.body); });
    auto error = thrownError([&] { run(http); });
    EXPECT_EQ(errorText(error), c.message);
    EXPECT_EQ(errorAs<QuotaExhaustedError>(error).has_value(), c.quota);
  }
}

TEST(OpenAICompatProvider, ContentLimitIsExact) {
  const std::string exact(524288, 'a');
  FakeHttpClient ok([&](const HttpRequest&) { return makeResponse(200, completion(exact).dump()); });
  EXPECT_EQ(run(ok).content->size(), 524288u);
  FakeHttpClient over([&](const HttpRequest&) { return makeResponse(200, completion(exact + "b").dump()); });
  EXPECT_THROW_TYPED_TEXT(Error, run(over), "model response content limit exceeded");
}

TEST(OpenAICompatProvider, ResponseByteLimit) {
  OpenAICompatConfig cfg = config();
  cfg.limits.responseBytes = 100;
  FakeHttpClient declared([&](const HttpRequest&) {
    return makeResponse(200, completion("x").dump(), {{"content-length", "5000"}});
  });
  EXPECT_THROW(run(declared, nullptr, cfg), BodyTooLargeError);
  FakeHttpClient counted(
      [&](const HttpRequest&) { return makeResponse(200, completion(std::string(200, 'x')).dump(), {}, 16); });
  EXPECT_THROW_TYPED_TEXT(Error, run(counted, nullptr, cfg), "model provider response byte limit exceeded");
}

TEST(OpenAICompatProvider, NonStreamedResultWithToolsAndLog) {
  Json calls = Json::parse(R"([{"id":"c9","type":"function","function":{"name":"read","arguments":"{}"}},
                               {"function":{"name":"list","arguments":{"d":"."}}}])");
  FakeHttpClient http([&](const HttpRequest&) {
    return makeResponse(200, completion(nullptr, calls, "tool_calls").dump(), {{"x-cf-aig-log-id", "LOG"}});
  });
  ModelResult r = run(http);
  EXPECT_FALSE(r.content.has_value());
  ASSERT_EQ(r.toolCalls.size(), 2u);
  EXPECT_EQ(r.toolCalls[0], (ToolCall{"c9", "read", "{}"}));
  EXPECT_EQ(r.toolCalls[1], (ToolCall{"call_1_list", "list", "{\"d\":\".\"}"}));
  EXPECT_EQ(r.aiGatewayLogId, "LOG");
}

TEST(OpenAICompatProvider, NonStreamedLengthTruncation) {
  FakeHttpClient text(
      [&](const HttpRequest&) { return makeResponse(200, completion("abc", nullptr, "length").dump()); });
  EXPECT_EQ(run(text).content, std::string("abc") + TRUNCATION_MARKER);
  Json calls = Json::parse(R"([{"id":"c","function":{"name":"w","arguments":"{"}}])");
  FakeHttpClient tools([&](const HttpRequest&) { return makeResponse(200, completion("", calls, "length").dump()); });
  EXPECT_THROW(run(tools), Error);
}

TEST(OpenAICompatProvider, StreamingAndJsonFallback) {
  std::string sse =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi \"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"there\"}}]}\n\ndata: [DONE]\n\n";
  FakeHttpClient http([&](const HttpRequest&) {
    return makeResponse(200, sse, {{"content-type", "text/event-stream"}, {"cf-aig-log-id", "L1"}}, 7);
  });
  std::vector<std::string> tokens;
  OnToken onToken = [&](const std::string& t) -> Task<void> {
    tokens.push_back(t);
    co_return;
  };
  ModelResult r = run(http, onToken);
  EXPECT_EQ(r.content, "Hi there");
  EXPECT_EQ(r.aiGatewayLogId, "L1");
  EXPECT_EQ(tokens, (std::vector<std::string>{"Hi ", "there"}));
  // A server that ignores stream:true and answers JSON.
  FakeHttpClient json([&](const HttpRequest&) {
    return makeResponse(200, completion("whole").dump(), {{"content-type", "application/json; charset=utf-8"}});
  });
  tokens.clear();
  EXPECT_EQ(run(json, onToken).content, "whole");
  EXPECT_TRUE(tokens.empty());
}

TEST(OpenAICompatProvider, QuotaInsideStreamCarriesBilling) {
  FakeHttpClient http([&](const HttpRequest&) {
    return makeResponse(200, "data: {\"error\":{\"message\":\"insufficient_quota\"}}\n\n",
                        {{"content-type", "text/event-stream"}});
  });
  auto quota = thrownBy<QuotaExhaustedError>([&] { run(http, [](const std::string&) -> Task<void> { co_return; }); });
  ASSERT_TRUE(quota);
  EXPECT_STREQ(quota->what(), "insufficient_quota");
  EXPECT_EQ(quota->billing, "ai-gateway");
  EXPECT_EQ(quota->model, "gpt-x");
}

TEST(ProviderLimits, Helpers) {
  EXPECT_EQ(responseLimits(Json::parse(
                R"({"responseBytes":10,"streamBytes":0,"contentBytes":-1,"toolCalls":2.5,"argumentBytes":"7"})")),
            (ProviderResponseLimits{10, 8388608, 524288, 16, 65536}));
  EXPECT_EQ(responseLimits(nullptr), DEFAULT_PROVIDER_RESPONSE_LIMITS);
  EXPECT_EQ(trimToUtf8Bytes("h\u00e9llo", 2), "h");
  EXPECT_EQ(trimToUtf8Bytes("h\u00e9llo", 3), "h\u00e9");
  EXPECT_EQ(trimToUtf8Bytes("\U0001F600x", 3), "");
  EXPECT_EQ(trimToUtf8Bytes("abc", 10), "abc");
  EXPECT_NO_THROW(assertProviderValueSize(Json{{"a", "b"}}, 9));
  EXPECT_THROW_TYPED_TEXT(Error, assertProviderValueSize(Json{{"a", "b"}}, 8),
                          "model provider response byte limit exceeded");
  EXPECT_THROW_TYPED_TEXT(Error, assertProviderValueSize(Json(std::string("\xff")), 100),
                          "model provider returned a non-serializable response");
  ModelResult r{.content = "x"};
  EXPECT_EQ(withGatewayLog(r, std::nullopt), r);
  EXPECT_EQ(withGatewayLog(r, "L").aiGatewayLogId, "L");
  ModelResult big{.toolCalls = std::vector<ToolCall>(17, ToolCall{"i", "n", "{}"})};
  EXPECT_THROW(validateProviderResult(big, {}), Error);
}

TEST(ProviderLimits, QuotaClassifier) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"insufficient_quota", true},
      {"Insufficient credits remaining", true},
      {"insufficient-credit", true},
      {"Quota exceeded for model", true},
      {"quotaexceeded", true},
      {"You exceeded your current quota", true},
      {"you are out of free credits", true},
      {"Out of quota", true},
      {"rate limit exceeded", false},
      {"exceeded the context length", false},
      {"internal error", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isProviderQuotaError(text), expected) << text;
}

TEST(OpenAICompatProvider, DeeplyNestedBodyIsRefusedNotWalked) {
  const std::string deep = "{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  FakeHttpClient http([&](const HttpRequest&) { return makeResponse(200, deep); });
  EXPECT_THROW_TYPED_TEXT(Error, run(http), "invalid JSON response");
}

TEST(Anthropic, TooDeepToolArgumentsSendAnEmptyInput) {
  // Unparsable arguments go out as {}; so do arguments nested too deep to
  // parse safely.
  auto assistant = [](std::string arguments) {
    return ChatMessage{.role = "assistant", .tool_calls = {ToolCall{"c1", "t", std::move(arguments)}}};
  };
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const auto& arguments : {deep, std::string("{\"a\":")}) {
    auto parts = toAnthropicMessages({assistant(arguments)});
    EXPECT_EQ(parts.messages[0]["content"][0]["input"], Json::object());
  }
  EXPECT_EQ(toAnthropicMessages({assistant(R"({"a":[[1]]})")}).messages[0]["content"][0]["input"],
            Json::parse(R"({"a":[[1]]})"));
}
