#include <gtest/gtest.h>

#include "agent-core/completion-stream.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

using namespace tavrine;
using tavrine::testing::errorAs;
using tavrine::testing::thrownBy;
using tavrine::testing::thrownError;

namespace {
CompletionOutcome read(const std::string& body, std::vector<std::string>* tokens = nullptr, std::size_t chunk = 5) {
  StringByteStream s(body, chunk);
  OnToken onToken = [tokens](const std::string& t) -> Task<void> {
    if (tokens) tokens->push_back(t);
    co_return;
  };
  return syncWait(readCompletionStream(s, onToken));
}
}  // namespace

TEST(CompletionStream, WriterAndReaderAgree) {
  ModelResult result{.content = std::nullopt,
                     .toolCalls = {{"c1", "read_file", "{\"path\":\"a\"}"}},
                     .aiGatewayLogId = "L",
                     .aiGatewayId = "gw"};
  std::string body =
      encodeCompletionDelta("Hel") + encodeCompletionDelta("lo \u00e9") + encodeCompletionFinal(result, "@cf/m");
  EXPECT_EQ(encodeCompletionDelta("x"), "{\"text\":\"x\",\"type\":\"delta\"}\n");
  for (std::size_t chunk : {1u, 5u, 4096u}) {
    std::vector<std::string> tokens;
    CompletionOutcome out = read(body, &tokens, chunk);
    EXPECT_EQ(tokens, (std::vector<std::string>{"Hel", "lo \u00e9"}));
    EXPECT_EQ(out.result, result);
    EXPECT_EQ(out.model, "@cf/m");
  }
  // A final line without its line feed still counts.
  std::string unterminated = encodeCompletionFinal({.content = "ok"}, "m");
  unterminated.pop_back();
  EXPECT_EQ(read(unterminated).result.content, "ok");
}

TEST(CompletionStream, ErrorObjects) {
  CompletionFailure quota{"Workers AI allocation exhausted: x", true, false, "workers-ai", "@cf/m"};
  auto exhausted =
      thrownBy<QuotaExhaustedError>([&] { read(encodeCompletionDelta("a") + encodeCompletionError(quota)); });
  ASSERT_TRUE(exhausted);
  EXPECT_STREQ(exhausted->what(), "Workers AI allocation exhausted: x");
  EXPECT_EQ(exhausted->billing, "workers-ai");
  EXPECT_EQ(exhausted->model, "@cf/m");
  CompletionFailure transient{"Capacity temporarily exceeded", false, true, "workers-ai", "@cf/m"};
  auto failed = thrownBy<CompletionError>([&] { read(encodeCompletionError(transient)); });
  ASSERT_TRUE(failed);
  EXPECT_STREQ(failed->what(), "Capacity temporarily exceeded");
  EXPECT_TRUE(failed->transient);
  EXPECT_THROW_TYPED_TEXT(Error, read(encodeCompletionDelta("partial")), "completion stream ended without a result");
  // Unknown or malformed lines are skipped.
  EXPECT_EQ(read("garbage\n{\"type\":\"ping\"}\n" + encodeCompletionFinal({.content = "ok"}, "m")).result.content,
            "ok");
}

TEST(CompletionStream, LineLimit) {
  StringByteStream s(std::string(100, 'x'), 10);
  EXPECT_THROW(syncWait(readCompletionStream(s, nullptr, {.lineBytes = 50, .streamBytes = 1000})), BodyTooLargeError);
}

TEST(CompletionStream, FailureClassification) {
  struct Case {
    std::exception_ptr error;
    int status;
    bool quota, transient;
    std::optional<std::string> billing;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(QuotaExhaustedError("q", {std::string("ai-gateway"), std::string("openai/x")})), 402,
       true, false, "ai-gateway"},
      {std::make_exception_ptr(Error("Capacity temporarily exceeded")), 503, false, true, "workers-ai"},
      {std::make_exception_ptr(Error("Model request failed (500): boom")), 502, false, false, "workers-ai"},
  };
  for (const auto& c : cases) {
    CompletionFailure f = completionFailureFrom(c.error, "@cf/m", std::string("workers-ai"));
    EXPECT_EQ(f.quota, c.quota);
    EXPECT_EQ(f.transient, c.transient);
    EXPECT_EQ(f.billing, c.billing);
    CompletionRefusal r = completionRefusal(f);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["error"], f.error);
    auto error = thrownError([&] { throwCompletionRefusal(r.status, r.body); });
    EXPECT_EQ(errorAs<QuotaExhaustedError>(error).has_value(), c.quota);
    if (!c.quota) {
      auto completion = errorAs<CompletionError>(error);
      ASSERT_TRUE(completion);
      EXPECT_EQ(completion->transient, c.transient);
    }
  }
}

TEST(CompletionRequest, Parse) {
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"{not json", 400, "invalid JSON body"},
      {"[1]", 400, "JSON body must be an object"},
      {"{}", 400, "messages are required"},
      {"{\"messages\":[]}", 400, "messages are required"},
      {"{\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(2097152, 'x') + "\"}]}", 413,
       "request body is too large"},
  };
  for (const auto& [body, status, error] : refusals) {
    auto p = parseCompletionRequest(body);
    EXPECT_FALSE(p.request.has_value());
    EXPECT_EQ(p.status, status);
    EXPECT_EQ(p.error, error);
  }
  auto p = parseCompletionRequest(R"({"messages":[{"role":"user","content":"hi"}],
      "tools":[{"name":"w","description":"d","parameters":{"type":"object"},"mutates":true,"execute":"x"},{"description":"nameless"}],
      "model":"@cf/m","reasoning":"extreme","gatewayId":"gw","gatewayProviderAliases":{"anthropic":"k"},
      "metadata":{"runtime":"desktop","mode":"local","session":"s","extra":1},"stream":true,"other":1})");
  ASSERT_TRUE(p.request.has_value()) << p.error;
  const auto& r = *p.request;
  EXPECT_EQ(r.messages.size(), 1u);
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_TRUE(r.tools[0].mutates);
  EXPECT_EQ(r.model, "@cf/m");
  EXPECT_FALSE(r.reasoning.has_value());
  EXPECT_EQ(r.gatewayId, "gw");
  EXPECT_EQ(r.metadata.dump(), R"({"runtime":"desktop","mode":"local","session":"s"})");
  EXPECT_TRUE(r.stream);
  // The desktop's writer produces what the runner's parser reads.
  auto again = parseCompletionRequest(toJson(r).dump());
  ASSERT_TRUE(again.request.has_value());
  EXPECT_EQ(again.request->messages, r.messages);
  EXPECT_EQ(again.request->tools[0].parameters, r.tools[0].parameters);
  EXPECT_EQ(again.request->metadata, r.metadata);
}
