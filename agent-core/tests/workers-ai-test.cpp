#include <gtest/gtest.h>

#include "agent-core/testing/fake-ai-binding.h"
#include "agent-core/testing/fake-http.h"
#include "agent-core/workers-ai-provider.h"
#include "base/sync-wait.h"

using namespace tavrine;
using tavrine::fakes::FakeAiBinding;
using tavrine::fakes::makeResponse;

namespace {

std::vector<ChatMessage> conversation() {
  return {{.role = "system", .content = "S"}, {.role = "user", .content = "hi"}};
}

AiRunResult value(Json v) { return AiRunResult{nullptr, std::move(v)}; }
AiRunResult stream(std::string body) {
  return AiRunResult{std::make_unique<StringByteStream>(std::move(body), 9), nullptr};
}

OnToken collect(std::vector<std::string>& into) {
  return [&into](const std::string& t) -> Task<void> {
    into.push_back(t);
    co_return;
  };
}

ModelResult complete(WorkersAIProvider& p, OnToken onToken = nullptr, const std::vector<ToolDefinition>& tools = {}) {
  return syncWait(p.complete(conversation(), tools, CompleteOptions{nullptr, std::move(onToken)}));
}

std::exception_ptr failureOf(WorkersAIProvider& p, OnToken onToken = nullptr) {
  try {
    complete(p, std::move(onToken));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct Failure {
  bool quota = false;
  std::string message;
  std::optional<std::string> billing;
  std::optional<std::string> model;
};

Failure describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const QuotaExhaustedError& q) {
    return {true, q.what(), q.billing, q.model};
  } catch (const std::exception& x) {
    return {false, x.what(), std::nullopt, std::nullopt};
  }
}

}  // namespace

TEST(WorkersAIModels, IdsRoadsAndBilling) {
  struct Case {
    std::string stored, runs, billing;
    bool anthropic, openrouter;
  };
  const std::vector<Case> cases = {
      {"workers-ai/@cf/meta/llama-3.3-70b-instruct-fp8-fast", "@cf/meta/llama-3.3-70b-instruct-fp8-fast", "workers-ai",
       false, false},
      {"@cf/meta/llama-3.1-8b-instruct", "@cf/meta/llama-3.1-8b-instruct", "workers-ai", false, false},
      {"@cf/qwen/qwen3-coder-30b-a3b-instruct", "qwen/qwen3-coder-30b-a3b-instruct", "ai-gateway", false, false},
      {"@cf/qwen/qwen3-coder-480b-a35b-instruct", "qwen/qwen3-coder-480b-a35b-instruct", "ai-gateway", false, false},
      {"anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4.5", "ai-gateway", true, false},
      {"anthropic/claude-4-5-sonnet", "anthropic/claude-sonnet-4.5", "ai-gateway", true, false},
      {"Z-AI/GLM-4.6", "openrouter/z-ai/GLM-4.6", "ai-gateway", false, true},
      {"openrouter/moonshot/kimi", "openrouter/moonshot/kimi", "ai-gateway", false, true},
      {"openai/gpt-4o", "openai/gpt-4o", "ai-gateway", false, false},
      {"anthropic/", "anthropic/", "ai-gateway", false, false},
      {"workers-ai/openai/x", "workers-ai/openai/x", "ai-gateway", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(modelForAiBinding(c.stored), c.runs);
    EXPECT_EQ(billingForModel(c.runs), c.billing);
    EXPECT_EQ(isAnthropicModel(c.runs), c.anthropic);
    EXPECT_EQ(isOpenRouterModel(c.runs), c.openrouter);
  }
  EXPECT_EQ(anthropicProviderModel("anthropic/claude-sonnet-4.5"), "claude-sonnet-4-5");
  EXPECT_EQ(anthropicProviderModel("anthropic/claude-3.5.1x"), "claude-3-5.1x");
}

TEST(WorkersAIProvider, BindingInputAndOptions) {
  FakeAiBinding ai;
  ai.onRun = [](const auto&) { return value({{"response", "ok"}}); };
  OrderedJson caller =
      OrderedJson::parse(R"({"runtime":"cloud","mode":"agent","session":"s1","app":"mine","x":1,"y":true,"z":"late"})");
  WorkersAIOptions opts{.reasoningEffort = "high", .gatewayId = "", .gatewayMetadata = caller};
  WorkersAIProvider cf(ai, "workers-ai/@cf/meta/llama-3.3-70b-instruct-fp8-fast", opts);
  EXPECT_EQ(cf.id(), "workers-ai:workers-ai/@cf/meta/llama-3.3-70b-instruct-fp8-fast:high");
  ToolDefinition tool{.name = "read", .description = "d"};
  complete(cf, nullptr, {tool});
  ASSERT_EQ(ai.runs.size(), 1u);
  const auto& run = ai.runs[0];
  EXPECT_EQ(run.model, "@cf/meta/llama-3.3-70b-instruct-fp8-fast");
  EXPECT_EQ(run.input["reasoning_effort"], "high");
  EXPECT_EQ(run.input["tools"][0]["function"]["name"], "read");
  EXPECT_FALSE(run.input.contains("stream"));
  EXPECT_EQ(run.options.gatewayId, "default");
  // Five entries at most, app and model_source first; a caller's "app" replaces in place.
  EXPECT_EQ(run.options.gatewayMetadata.dump(),
            R"({"app":"mine","model_source":"workers-ai","runtime":"cloud","mode":"agent","session":"s1"})");

  WorkersAIProvider gpt(ai, "openai/gpt-4o", {.reasoningEffort = "low", .gatewayId = "gw1"});
  complete(gpt, [](const std::string&) -> Task<void> { co_return; });
  const auto& second = ai.runs[1];
  EXPECT_EQ(second.model, "openai/gpt-4o");
  EXPECT_FALSE(second.input.contains("reasoning_effort"));
  EXPECT_FALSE(second.input.contains("tools"));
  EXPECT_EQ(second.input["stream"], true);
  EXPECT_EQ(second.options.gatewayId, "gw1");
  EXPECT_EQ(second.options.gatewayMetadata.dump(), R"({"app":"tavrine","model_source":"ai-gateway"})");
}

TEST(WorkersAIProvider, SanitizeMetadata) {
  OrderedJson m =
      OrderedJson::parse(R"({"":"x","a":{"o":1},"b":[1],"c":null,"d":1.5,"e":false,"f":"s","g":"t","h":"u","i":"v"})");
  EXPECT_EQ(sanitizeGatewayMetadata(m).dump(), R"({"d":1.5,"e":false,"f":"s","g":"t","h":"u"})");
}

TEST(WorkersAIProvider, BindingErrorClassification) {
  const std::vector<std::tuple<std::string, std::string, Failure>> cases = {
      {"@cf/m/a", "Capacity temporarily exceeded", {false, "Capacity temporarily exceeded"}},
      {"@cf/m/a",
       "daily quota exhausted",
       {true, "Workers AI allocation exhausted: daily quota exhausted", "workers-ai", "@cf/m/a"}},
      {"@cf/m/a",
       "AI Gateway credits exhausted",
       {true, "AI Gateway credits or provider quota exhausted: AI Gateway credits exhausted", "ai-gateway", "@cf/m/a"}},
      {"openai/gpt-4o",
       "You have run out of credits",
       {true, "AI Gateway credits or provider quota exhausted: You have run out of credits", "ai-gateway",
        "openai/gpt-4o"}},
      {"@cf/m/a", "rate limit hit: quota exceeded", {false, "rate limit hit: quota exceeded"}},
      {"@cf/m/a", "model not found", {false, "model not found"}},
  };
  for (const auto& [model, message, expected] : cases) {
    SCOPED_TRACE(message);
    FakeAiBinding ai;
    ai.onRun = [m = message](const auto&) -> AiRunResult { throw Error(m); };
    WorkersAIProvider p(ai, model);
    Failure f = describe(failureOf(p));
    EXPECT_EQ(f.quota, expected.quota);
    EXPECT_EQ(f.message, expected.message);
    EXPECT_EQ(f.billing, expected.billing);
    EXPECT_EQ(f.model, expected.model);
  }
}

TEST(WorkersAIProvider, StreamedAndPlainResults) {
  FakeAiBinding ai;
  ai.logId = "log-7";
  ai.onRun = [](const auto&) {
    return stream("data: {\"response\":\"Hel\"}\n\ndata: {\"response\":\"lo\"}\n\ndata: [DONE]\n\n");
  };
  WorkersAIProvider p(ai, "@cf/m/a", {.gatewayId = "gw"});
  std::vector<std::string> tokens;
  ModelResult r = complete(p, collect(tokens));
  EXPECT_EQ(r.content, "Hello");
  EXPECT_EQ(tokens, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(r.aiGatewayLogId, "log-7");
  EXPECT_EQ(r.aiGatewayId, "gw");

  // Streaming was asked for but the binding answered with a plain object.
  ai.logId.reset();
  ai.onRun = [](const auto&) { return value({{"response", "plain"}}); };
  tokens.clear();
  ModelResult plain = complete(p, collect(tokens));
  EXPECT_EQ(plain.content, "plain");
  EXPECT_TRUE(tokens.empty());
  EXPECT_FALSE(plain.aiGatewayLogId.has_value());
  EXPECT_FALSE(plain.aiGatewayId.has_value());

  // A quota error inside the stream carries the billing source.
  ai.onRun = [](const auto&) {
    return stream("data: {\"error\":{\"message\":\"You exceeded your current quota\"}}\n\n");
  };
  Failure f = describe(failureOf(p, collect(tokens)));
  EXPECT_TRUE(f.quota);
  EXPECT_EQ(f.message, "Workers AI allocation exhausted: You exceeded your current quota");
  EXPECT_EQ(f.billing, "workers-ai");
}

TEST(WorkersAIProvider, NonStreamedValues) {
  struct Case {
    const char* label;
    Json value;
    std::optional<std::string> content;
    std::size_t toolCalls;
    std::optional<Failure> failure;
  };
  const std::vector<Case> cases = {
      {"native form", {{"response", "hi"}}, "hi", 0, std::nullopt},
      {"chat form", Json::parse(R"({"choices":[{"message":{"content":"yo"}}]})"), "yo", 0, std::nullopt},
      {"envelope", Json::parse(R"({"success":true,"result":{"response":"wrapped"}})"), "wrapped", 0, std::nullopt},
      {"native tool calls", Json::parse(R"({"response":null,"tool_calls":[{"name":"read","arguments":{"p":"a"}}]})"),
       std::nullopt, 1, std::nullopt},
      {"chat tool calls",
       Json::parse(
           R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"t1","function":{"name":"w","arguments":"{}"}}]}}]})"),
       std::nullopt, 1, std::nullopt},
      {"length", Json::parse(R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})"),
       std::string("cut") + TRUNCATION_MARKER, 0, std::nullopt},
      {"non-object", Json("just text"), std::nullopt, 0,
       Failure{false, "Workers AI returned a non-object response: just text"}},
      {"failed envelope", Json::parse(R"({"success":false,"errors":[{"message":"bad"},{"message":"worse"}]})"),
       std::nullopt, 0, Failure{false, "bad; worse"}},
      {"failed envelope without errors", Json::parse(R"({"success":false,"errors":[]})"), std::nullopt, 0,
       Failure{false, "Workers AI request failed"}},
      {"transient envelope",
       Json::parse(R"({"success":false,"errors":[{"message":"Upstream overloaded; quota exceeded"}]})"), std::nullopt,
       0, Failure{false, "Upstream overloaded; quota exceeded"}},
      {"quota envelope", Json::parse(R"({"success":false,"errors":[{"message":"neuron allocation exhausted"}]})"),
       std::nullopt, 0,
       Failure{true, "Workers AI allocation exhausted: neuron allocation exhausted", "workers-ai", "@cf/m/a"}},
      {"empty", Json::parse(R"({"response":"  "})"), std::nullopt, 0,
       Failure{false, R"(Workers AI returned an empty or malformed model response: {"response":"  "})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeAiBinding ai;
    ai.onRun = [v = c.value](const auto&) { return value(v); };
    WorkersAIProvider p(ai, "@cf/m/a");
    if (c.failure) {
      Failure f = describe(failureOf(p));
      EXPECT_EQ(f.quota, c.failure->quota);
      EXPECT_EQ(f.message, c.failure->message);
      EXPECT_EQ(f.billing, c.failure->billing);
      continue;
    }
    ModelResult r = complete(p);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.toolCalls.size(), c.toolCalls);
  }
  FakeAiBinding big;
  big.onRun = [](const auto&) { return value({{"response", std::string(2 * 1024 * 1024, 'x')}}); };
  WorkersAIProvider p(big, "@cf/m/a");
  EXPECT_EQ(describe(failureOf(p)).message, "model provider response byte limit exceeded");
}

TEST(WorkersAIProvider, NormalizeToolCall) {
  EXPECT_EQ(normalizeWorkersAIToolCall(Json::parse(R"({"name":"r","arguments":{"a":1}})"), 2),
            (ToolCall{"call_2_r", "r", "{\"a\":1}"}));
  EXPECT_EQ(normalizeWorkersAIToolCall(Json::parse(R"({"id":"x","function":{"name":"f"}})"), 0),
            (ToolCall{"x", "f", "{}"}));
}

TEST(AnthropicRoad, RequestShape) {
  FakeAiBinding ai;
  ai.onGateway = [](const auto&) {
    return makeResponse(200, R"({"content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn"})",
                        {{"content-type", "application/json"}, {"cf-aig-log-id", "L"}});
  };
  WorkersAIProvider p(ai, "anthropic/claude-4-5-sonnet",
                      {.gatewayId = "gw", .gatewayProviderAliases = {{"anthropic", "  my-key  "}}});
  ToolDefinition tool{.name = "read", .description = "d", .parameters = {{"type", "object"}}};
  ModelResult r = complete(p, nullptr, {tool});
  EXPECT_EQ(r.content, "hello");
  EXPECT_EQ(r.aiGatewayLogId, "L");
  EXPECT_EQ(r.aiGatewayId, "gw");
  ASSERT_EQ(ai.gatewayCalls.size(), 1u);
  const Json& req = ai.gatewayCalls[0].request;
  EXPECT_EQ(ai.gatewayCalls[0].gatewayId, "gw");
  EXPECT_EQ(req["provider"], "anthropic");
  EXPECT_EQ(req["endpoint"], "v1/messages");
  EXPECT_EQ(req["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(req["headers"]["cf-aig-byok-alias"], "my-key");
  EXPECT_EQ(req["headers"]["cf-aig-metadata"], R"({"app":"tavrine","model_source":"ai-gateway"})");
  EXPECT_EQ(req["query"]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(req["query"]["max_tokens"], 8192);
  EXPECT_EQ(req["query"]["system"], "S");
  EXPECT_EQ(req["query"]["tools"][0]["input_schema"], Json({{"type", "object"}}));
  EXPECT_FALSE(req["query"].contains("stream"));
  EXPECT_TRUE(ai.runs.empty());
}

TEST(AnthropicRoad, WithoutGatewayBinding) {
  FakeAiBinding ai;
  WorkersAIProvider a(ai, "anthropic/claude-sonnet-4.5");
  EXPECT_EQ(describe(failureOf(a)).message, "AI Gateway provider-native binding is unavailable for Anthropic models");
  WorkersAIProvider o(ai, "openrouter/x/y");
  EXPECT_EQ(describe(failureOf(o)).message,
            "AI Gateway provider-native binding is unavailable for OpenRouter BYOK models");
}

TEST(AnthropicRoad, FailureStatuses) {
  const std::vector<std::tuple<int, std::string, Failure>> cases = {
      {429, "rate limit exceeded", {false, "Anthropic model request failed (429): rate limit exceeded"}},
      {403,
       "insufficient funds",
       {true, "AI Gateway credits or provider quota exhausted: Provider returned 403: insufficient funds",
        "ai-gateway"}},
      {402,
       "whatever",
       {true, "AI Gateway credits or provider quota exhausted: Provider returned 402: whatever", "ai-gateway"}},
      {429, "quota exceeded, 429", {false, "Anthropic model request failed (429): quota exceeded, 429"}},
      {500, "boom", {false, "Anthropic model request failed (500): boom"}},
      {403, "forbidden", {false, "Anthropic model request failed (403): forbidden"}},
  };
  for (const auto& [status, body, expected] : cases) {
    SCOPED_TRACE(body);
    FakeAiBinding ai;
    ai.onGateway = [s = status, b = body](const auto&) { return makeResponse(s, b); };
    WorkersAIProvider p(ai, "anthropic/claude-sonnet-4.5");
    Failure f = describe(failureOf(p));
    EXPECT_EQ(f.quota, expected.quota);
    EXPECT_EQ(f.message, expected.message);
    EXPECT_EQ(f.billing, expected.billing);
    if (f.quota) EXPECT_EQ(f.model, "anthropic/claude-sonnet-4.5");
  }
}

TEST(AnthropicRoad, NonStreamedBodies) {
  struct Case {
    std::string body;
    std::optional<std::string> content;
    std::vector<ToolCall> calls;
    std::optional<Failure> failure;
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"tu1","name":"read","input":{"p":1}},{"type":"tool_use","name":"list"}]})",
       "a",
       {{"tu1", "read", "{\"p\":1}"}, {"call_2_list", "list", "{}"}},
       std::nullopt},
      {R"({"content":[{"type":"text","text":"long"}],"stop_reason":"max_tokens"})",
       std::string("long") + TRUNCATION_MARKER,
       {},
       std::nullopt},
      {"not json", std::nullopt, {}, Failure{false, "Anthropic returned a malformed non-object response"}},
      {R"({"error":{"message":"Overloaded"}})", std::nullopt, {}, Failure{false, "Overloaded"}},
      {R"({"error":{"message":"Your credit balance is too low"}})",
       std::nullopt,
       {},
       Failure{true, "AI Gateway credits or provider quota exhausted: Your credit balance is too low", "ai-gateway"}},
      {R"({"content":[]})",
       std::nullopt,
       {},
       Failure{false, R"(Malformed Anthropic response: empty content and no valid tool calls: {"content":[]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeAiBinding ai;
    ai.onGateway = [b = c.body](const auto&) { return makeResponse(200, b); };
    WorkersAIProvider p(ai, "anthropic/claude-sonnet-4.5");
    if (c.failure) {
      Failure f = describe(failureOf(p));
      EXPECT_EQ(f.quota, c.failure->quota);
      EXPECT_EQ(f.message, c.failure->message);
      continue;
    }
    ModelResult r = complete(p);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.toolCalls, c.calls);
  }
}

TEST(AnthropicRoad, MessagesStream) {
  const std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Let me "
      "read.\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\","
      "\"name\":\"read_file\",\"input\":{}}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{"
      "\\\"path\\\":\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"a."
      "txt\\\"}\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"name\":\"list\","
      "\"input\":{}}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  FakeAiBinding ai;
  ai.onGateway = [&](const auto&) { return makeResponse(200, sse, {{"content-type", "text/event-stream"}}, 11); };
  WorkersAIProvider p(ai, "anthropic/claude-sonnet-4.5");
  std::vector<std::string> tokens;
  ModelResult r = complete(p, collect(tokens));
  EXPECT_EQ(ai.gatewayCalls[0].request["query"]["stream"], true);
  EXPECT_EQ(r.content, "Let me read.");
  EXPECT_EQ(tokens, (std::vector<std::string>{"Let me read."}));
  ASSERT_EQ(r.toolCalls.size(), 2u);
  EXPECT_EQ(r.toolCalls[0], (ToolCall{"toolu_1", "read_file", "{\"path\":\"a.txt\"}"}));
  EXPECT_EQ(r.toolCalls[1], (ToolCall{"call_2_list", "list", "{}"}));

  const std::string truncated =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"abc\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n";
  ai.onGateway = [&](const auto&) { return makeResponse(200, truncated, {{"content-type", "text/event-stream"}}); };
  EXPECT_EQ(complete(p, collect(tokens)).content, std::string("abc") + TRUNCATION_MARKER);

  const std::string quota = "data: {\"type\":\"error\",\"error\":{\"message\":\"insufficient credits\"}}\n\n";
  ai.onGateway = [&](const auto&) { return makeResponse(200, quota, {{"content-type", "text/event-stream"}}); };
  Failure f = describe(failureOf(p, collect(tokens)));
  EXPECT_TRUE(f.quota);
  EXPECT_EQ(f.message, "AI Gateway credits or provider quota exhausted: insufficient credits");
  EXPECT_EQ(f.billing, "ai-gateway");
}

TEST(AnthropicRoad, StreamToolCallLimit) {
  std::string sse;
  for (int i = 0; i < 17; ++i)
    sse += "data: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(i) +
           ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n";
  StringByteStream s(sse);
  try {
    syncWait(readAnthropicStream(s, nullptr, {}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "model response tool-call limit exceeded");
  }
}

TEST(AnthropicMessages, Conversion) {
  std::vector<ChatMessage> messages = {
      {.role = "system", .content = "A"},
      {.role = "system", .content = ""},
      {.role = "system", .content = "B"},
      {.role = "user", .content = "go"},
      {.role = "assistant", .content = "", .tool_calls = {{"c1", "read", "{\"p\":1}"}, {"c2", "list", "[1]"}}},
      {.role = "tool", .content = "r1", .tool_call_id = "c1", .name = "read"},
      {.role = "tool", .content = std::nullopt, .tool_call_id = "c2", .name = "list"},
      {.role = "tool", .content = "orphan"},
      {.role = "system", .content = "nudge"},
      {.role = "assistant", .content = "done"},
  };
  AnthropicRequestParts parts = toAnthropicMessages(messages);
  EXPECT_EQ(parts.system, "A\n\nB");
  EXPECT_EQ(parts.messages, Json::parse(R"([
    {"role":"user","content":"go"},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"c1","name":"read","input":{"p":1}},
      {"type":"tool_use","id":"c2","name":"list","input":{}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"c1","content":"r1"},
      {"type":"tool_result","tool_use_id":"c2","content":""},
      {"type":"text","text":"nudge"}]},
    {"role":"assistant","content":"done"}
  ])"));
  // Queued blocks are flushed at the end too.
  AnthropicRequestParts tail =
      toAnthropicMessages({{.role = "user", .content = "u"}, {.role = "tool", .content = "x", .tool_call_id = "c"}});
  EXPECT_FALSE(tail.system.has_value());
  EXPECT_EQ(tail.messages.back()["content"][0]["type"], "tool_result");
}

TEST(OpenRouterRoad, RequestAndResponses) {
  FakeAiBinding ai;
  ai.onGateway = [](const auto&) {
    return makeResponse(
        200,
        R"({"choices":[{"message":{"content":"hey","tool_calls":[{"function":{"name":"r","arguments":"{}"}}]}}]})");
  };
  WorkersAIProvider p(ai, "z-ai/glm-4.6", {.gatewayProviderAliases = {{"openrouter", "or-key"}}});
  ModelResult r = complete(p);
  EXPECT_EQ(r.content, "hey");
  ASSERT_EQ(r.toolCalls.size(), 1u);
  EXPECT_EQ(r.toolCalls[0].id, "call_0_r");
  const Json& req = ai.gatewayCalls[0].request;
  EXPECT_EQ(req["provider"], "openrouter");
  EXPECT_EQ(req["endpoint"], "v1/chat/completions");
  EXPECT_EQ(req["query"]["model"], "z-ai/glm-4.6");
  EXPECT_EQ(req["headers"]["cf-aig-byok-alias"], "or-key");
  EXPECT_FALSE(req["headers"].contains("anthropic-version"));
  EXPECT_EQ(req["query"]["messages"][0]["role"], "system");

  for (
      auto [body, message] : std::vector<std::pair<std::string, std::string>>{
          {"[]", "OpenRouter returned a malformed non-object response"},
          {R"({"choices":[1,{"x":1}]})", R"(Malformed OpenRouter response: {"choices":[1,{"x":1}]})"},
          {R"({"choices":[{"message":{"content":""}}]})",
           R"(Malformed OpenRouter response: empty content and no valid tool calls: {"choices":[{"message":{"content":""}}]})"},
          {R"({"error":{"message":"Service temporarily unavailable"}})", "Service temporarily unavailable"}}) {
    ai.onGateway = [b = body](const auto&) { return makeResponse(200, b); };
    EXPECT_EQ(describe(failureOf(p)).message, message);
  }
  ai.onGateway = [](const auto&) { return makeResponse(503, "upstream overloaded"); };
  EXPECT_EQ(describe(failureOf(p)).message, "OpenRouter model request failed (503): upstream overloaded");
  ai.onGateway = [](const auto&) {
    return makeResponse(200, "data: {\"choices\":[{\"delta\":{\"content\":\"s\"}}]}\n\n",
                        {{"content-type", "text/event-stream"}});
  };
  std::vector<std::string> tokens;
  EXPECT_EQ(complete(p, collect(tokens)).content, "s");
}

TEST(WorkersAIClassifiers, Tables) {
  const std::vector<std::tuple<std::string, bool, bool, bool, bool>> cases = {
      // text, transient, loose quota, strict quota, gateway credits
      {"Capacity temporarily exceeded", true, false, false, false},
      {"Rate-limit reached", true, false, false, false},
      {"HTTP 429", true, false, false, false},
      {"error 503 upstream", true, false, false, false},
      {"request timeout", true, false, false, false},
      {"daily quota exhausted", false, true, true, false},
      {"You have used your daily free-tier quota", false, true, true, false},
      {"exceeded your allocation", false, true, true, false},
      {"you are out of neurons", false, true, true, false},
      {"insufficient funds", false, true, true, true},
      {"no remaining credits", false, true, true, false},
      {"insufficient_quota", false, true, true, false},
      {"AI Gateway credits exhausted", false, true, true, true},
      {"Unified Billing balance is empty", false, false, true, true},
      {"credit balance too low", false, true, true, true},
      {"Payment Required", false, true, false, false},
      {"error 402", false, true, false, false},
      {"invalid model", false, false, false, false},
      {"quota", false, true, false, false},
  };
  for (const auto& [text, transient, loose, strict, gateway] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isWorkersAITransientError(text), transient);
    EXPECT_EQ(isWorkersAIQuotaError(text), loose);
    EXPECT_EQ(isWorkersAIQuotaErrorText(text), strict);
    EXPECT_EQ(isGatewayCreditsError(text), gateway);
  }
}

// Error bodies of up to 1 MiB: only their start is read, however many words
// that would keep a regular expression busy follow.
TEST(WorkersAIClassifiers, LongBodiesAreReadFromTheirStartOnly) {
  const std::size_t MiB = 1 << 20;
  auto repeated = [&](std::string_view unit) {
    std::string out;
    while (out.size() < MiB) out += unit;
    return out;
  };
  const std::vector<std::tuple<std::string, std::string, bool, bool, bool, bool>> cases = {
      // name, text, transient, loose quota, strict quota, gateway credits
      {"reason first", "Daily quota exhausted. " + repeated("a"), false, true, true, false},
      {"reason past the start", repeated("a") + " daily quota exhausted", false, false, false, false},
      {"reason at the edge", std::string(MAX_CLASSIFIED_ERROR_BYTES - 7, ' ') + "timeout", true, false, false, false},
      {"reason one byte past", std::string(MAX_CLASSIFIED_ERROR_BYTES - 6, ' ') + "timeout", false, false, false,
       false},
      {"capacity, then noise", "Capacity temporarily exceeded " + repeated("rate "), true, false, false, false},
      {"gateway words only", repeated("ai gateway "), false, false, false, false},
      {"quota words only", repeated("quota "), false, true, false, false},
      {"credits, then gateway words", "AI Gateway credits exhausted " + repeated("gateway credit "), false, true, true,
       true},
  };
  for (const auto& [name, text, transient, loose, strict, gateway] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isWorkersAITransientError(text), transient);
    EXPECT_EQ(isWorkersAIQuotaError(text), loose);
    EXPECT_EQ(isWorkersAIQuotaErrorText(text), strict);
    EXPECT_EQ(isGatewayCreditsError(text), gateway);
  }
}
