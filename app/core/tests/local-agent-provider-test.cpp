/*
 * Tests the remote model provider against a fake HTTP client. FakeRunner answers each request from
 * a queue of canned responses, records the model each request named and every backoff delay the
 * provider asked for, and builds a provider wired to both. The `complete` helper blocks on the
 * provider's coroutine with a fixed two-message conversation, and Streamed supplies an onToken
 * callback that turns a call into a streamed one. The tests cover the model candidate ladder,
 * which failure texts count as transient or as a paid-plan refusal, retry and fallback order, 402
 * quota errors, and NDJSON stream handling, including resets, malformed lines, aborts and network
 * errors.
 */
#include <gtest/gtest.h>

#include <deque>

#include "agent-core/completion-stream.h"
#include "agent-core/testing/fake-http.h"
#include "app/core/remote-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;
using ::tavrine::testing::thrownBy;

// The charset parameter is kept on purpose, so the provider has to recognise the stream type by
// its prefix rather than by an exact match.
const HttpHeaders NDJSON{{"content-type", "application/x-ndjson; charset=utf-8"}};
const HttpHeaders JSON_TYPE{{"content-type", "application/json"}};

// A runner that answers each /api/complete from a queue and records which
// model every request asked for.
struct FakeRunner {
  // Each entry is a factory rather than a response, so an entry can throw to simulate a network
  // failure, as the last test does.
  std::deque<std::function<HttpResponse()>> answers;
  std::vector<std::string> models;  // "default" when none was sent
  // Delays in milliseconds, in the order the provider asked for them; the fake sleep returns at
  // once, so retries cost no real time.
  std::vector<std::int64_t> sleeps;
  // Every request body is parsed as JSON, and the model is recorded before an answer is chosen, so
  // the request that runs past the queue is still counted in `models`.
  FakeHttpClient http{[this](const HttpRequest& request) {
    Json body = Json::parse(request.body);
    models.push_back(body.value("model", "default"));
    // Running out of answers gives a 500 with its own error text, so a provider that makes more
    // requests than a test expects fails with that text rather than hanging.
    if (answers.empty()) return makeResponse(500, R"({"error":"no more answers"})");
    auto next = std::move(answers.front());
    answers.pop_front();
    return next();
  }};

  // The lambda captures by value so each queued response is built fresh. With the 64 KiB default a
  // small body arrives in one chunk, while the small chunk sizes used in the stream tests (3, 5,
  // 7, 8) split lines across reads.
  void add(int status, const std::string& body, const HttpHeaders& headers = {}, std::size_t chunk = 64 * 1024) {
    answers.emplace_back([=] { return makeResponse(status, body, headers, chunk); });
  }
  void addTimes(int n, int status, const std::string& body) {
    for (int i = 0; i < n; ++i) add(status, body);
  }

  // With the default nullopt model the request body carries no "model" key. The trailing slash on
  // baseUrl still yields ".../api/complete" with a single slash, as checked below.
  std::unique_ptr<RemoteProvider> provider(std::optional<std::string> model = std::nullopt) {
    RemoteProviderConfig config;
    config.baseUrl = "https://runner.example/";
    config.password = "pw";
    config.model = std::move(model);
    config.gatewayId = "gw";
    config.http = &http;
    // Records the delay and ignores the abort signal, so the test sees the backoff schedule
    // without waiting.
    config.sleep = [this](std::int64_t ms, AbortSignalPtr) -> Task<void> {
      sleeps.push_back(ms);
      co_return;
    };
    return remoteProvider(config);
  }
};

// Supplying onToken is what switches the request to "stream": true; the non-streamed tests send
// false.
struct Streamed {
  std::vector<std::string> pieces;
  CompleteOptions options() {
    CompleteOptions o;
    o.onToken = [this](const std::string& piece) -> Task<void> {
      pieces.push_back(piece);
      co_return;
    };
    return o;
  }
};

std::vector<ChatMessage> conversation() { return {{"system", "sys"}, {"user", "hi"}}; }

ModelResult complete(RemoteProvider& provider, CompleteOptions options = {}) {
  return syncWait(provider.complete(conversation(), {}, std::move(options)));
}

// A missing model or a "@cf/" or "workers-ai/" model is followed by both fallbacks. A fallback
// chosen as the model is not repeated, so fallback[1] gives [fallback[1], fallback[0]]. A model
// from another provider gets no fallbacks at all.
TEST(RemoteProviderLadder, CandidatesDependOnTheSelectedModel) {
  using C = std::vector<std::optional<std::string>>;
  EXPECT_EQ(modelCandidates(std::nullopt), (C{std::nullopt, MODEL_FALLBACKS[0], MODEL_FALLBACKS[1]}));
  EXPECT_EQ(modelCandidates("@cf/x"), (C{"@cf/x", MODEL_FALLBACKS[0], MODEL_FALLBACKS[1]}));
  EXPECT_EQ(modelCandidates(MODEL_FALLBACKS[1]), (C{MODEL_FALLBACKS[1], MODEL_FALLBACKS[0]}));
  EXPECT_EQ(modelCandidates("workers-ai/@cf/y").size(), 3u);
  EXPECT_EQ(modelCandidates("openai/gpt-5"), (C{"openai/gpt-5"}));
}

// Matching is by substring, ignoring case, yet whole numbers only: "4290 tokens" is not read as
// 429, and "50350" is not read as 5035.
TEST(RemoteProviderLadder, PatternsAreCaseInsensitive) {
  for (const char* t : {"At CAPACITY", "temporarily unavailable", "Rate-limit hit", "HTTP 429", "error 503",
                        "Overloaded", "Timeout", "fetch failed"})
    EXPECT_TRUE(isTransientModelFailure(t)) << t;
  for (const char* t : {"bad request", "4290 tokens", "invalid model"}) EXPECT_FALSE(isTransientModelFailure(t)) << t;
  for (const char* t :
       {"error 5035", "needs Workers Paid", "not available on the Workers Free plan", "Requires a paid plan"})
    EXPECT_TRUE(isPaidPlanRefusal(t)) << t;
  EXPECT_FALSE(isPaidPlanRefusal("50350"));
}

// Trace: six attempts, two per candidate (default, fallback[0], fallback[1]), with only three 1200
// ms pauses, so moving on to the next candidate does not wait. The final 500 counts as transient
// because of its "transient" flag, and the queue never reaches its "no more answers" reply.
TEST(RemoteProviderLadder, TransientFailuresWalkEveryCandidateTwice) {
  FakeRunner runner;
  runner.add(503, R"({"error":"first"})");
  runner.addTimes(3, 503, R"({"error":"busy"})");
  runner.add(502, R"({"error":"At capacity"})");
  runner.add(500, R"({"error":"last","transient":true})");
  auto provider = runner.provider();
  // The thrown text comes from the last failed attempt, not the first one.
  EXPECT_THROW_TEXT(complete(*provider), "last");
  EXPECT_EQ(runner.models, (std::vector<std::string>{"default", "default", MODEL_FALLBACKS[0], MODEL_FALLBACKS[0],
                                                     MODEL_FALLBACKS[1], MODEL_FALLBACKS[1]}));
  EXPECT_EQ(runner.sleeps, (std::vector<std::int64_t>{1200, 1200, 1200}));
  const HttpRequest& first = runner.http.requests().front();
  EXPECT_EQ(first.url, "https://runner.example/api/complete");
  EXPECT_EQ(first.headers.get("authorization"), "Bearer pw");
  Json body = Json::parse(first.body);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["gatewayId"], "gw");
  // Without a selected model no "model" key is sent, which is why FakeRunner records "default" for
  // the first two requests.
  EXPECT_FALSE(body.contains("model"));
}

// For a model outside Workers AI, a transient 503 is retried once (two requests) and then thrown.
// A paid-plan refusal, or a body that is not JSON, fails after one request; the non-JSON body
// falls back to the generic "Model request failed (400)" text.
TEST(RemoteProviderLadder, ModelOutsideWorkersAINeverFallsBack) {
  struct Case {
    int status;
    std::string body;
    std::size_t requests;
    std::string thrown;
  } cases[] = {
      {503, R"({"error":"busy"})", 2, "busy"},
      {400, R"({"error":"This model requires a Workers Paid plan"})", 1, "This model requires a Workers Paid plan"},
      {400, "not json", 1, "Model request failed (400)"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.addTimes(2, c.status, c.body);
    auto provider = runner.provider("anthropic/claude");
    EXPECT_THROW_TEXT(complete(*provider), c.thrown);
    EXPECT_EQ(runner.models.size(), c.requests) << c.body;
    EXPECT_EQ(runner.models.front(), "anthropic/claude");
  }
}

// A paid-plan refusal on a "@cf/" model skips both the second attempt and the pause and goes
// straight to fallback[0].
TEST(RemoteProviderLadder, PaidPlanRefusalFallsBackAtOnce) {
  FakeRunner runner;
  runner.add(400, R"({"error":"5035: model needs a paid plan"})");
  runner.add(200, R"({"content":"ok"})", JSON_TYPE);
  auto provider = runner.provider("@cf/big");
  ModelResult result = complete(*provider);
  EXPECT_EQ(result.content, "ok");
  EXPECT_EQ(result.aiGatewayId, "gw");  // the configured gateway when the answer names none
  EXPECT_EQ(runner.models, (std::vector<std::string>{"@cf/big", MODEL_FALLBACKS[0]}));
  EXPECT_TRUE(runner.sleeps.empty());
}

// Three cases. A 402 becomes QuotaExhaustedError carrying the body's error, billing and model. An
// empty body falls back to "Out of model allocation", with no model when none was selected. A 402
// flagged transient is retried like any other transient failure.
TEST(RemoteProviderLadder, Status402IsQuotaUnlessTransient) {
  FakeRunner runner;
  runner.add(402, R"({"error":"No credits","billing":"ai-gateway"})");
  auto provider = runner.provider("@cf/m");
  auto quota = thrownBy<QuotaExhaustedError>([&] { complete(*provider); });
  ASSERT_TRUE(quota);
  EXPECT_STREQ(quota->what(), "No credits");
  EXPECT_EQ(quota->billing, "ai-gateway");
  EXPECT_EQ(quota->model, "@cf/m");

  FakeRunner bare;
  bare.add(402, "{}");
  auto other = bare.provider();
  auto fallback = thrownBy<QuotaExhaustedError>([&] { complete(*other); });
  ASSERT_TRUE(fallback);
  EXPECT_STREQ(fallback->what(), "Out of model allocation");
  EXPECT_EQ(fallback->model, std::nullopt);

  FakeRunner transient;
  transient.add(402, R"({"error":"try later","transient":true})");
  transient.add(200, R"({"content":"fine"})", JSON_TYPE);
  auto retried = transient.provider("@cf/m");
  EXPECT_EQ(complete(*retried).content, "fine");
}

// The first stream emits "Hel" and then a transient error object. The hook must fire before the
// retry's first token, giving the order Hel, <reset>, Hi. The retry's final line has no trailing
// newline and arrives in 7-byte chunks, so the last line is still parsed when the body ends.
TEST(RemoteProviderStream, ResetHookFiresBeforeTheRetryStreams) {
  FakeRunner runner;
  runner.add(200,
             R"({"type":"delta","text":"Hel"})"
             "\n"
             R"({"type":"error","error":"upstream overloaded","transient":true})"
             "\n",
             NDJSON);
  runner.add(200,
             R"({"type":"delta","text":"Hi"})"
             "\n"
             R"({"type":"final","content":"Hi","toolCalls":[],"aiGatewayLogId":"log1"})",
             NDJSON, 7);
  auto provider = runner.provider();
  Streamed streamed;
  provider->setStreamResetHook([&] { streamed.pieces.emplace_back("<reset>"); });
  ModelResult result = complete(*provider, streamed.options());
  EXPECT_EQ(streamed.pieces, (std::vector<std::string>{"Hel", "<reset>", "Hi"}));
  EXPECT_EQ(result.content, "Hi");
  EXPECT_EQ(result.aiGatewayLogId, "log1");
  EXPECT_EQ(Json::parse(runner.http.requests().front().body)["stream"], true);
}

// Blank lines and surrounding spaces are skipped, and in 3-byte chunks the second "final" object
// wins over the first.
TEST(RemoteProviderStream, LaterFinalReplacesEarlierOne) {
  FakeRunner runner;
  runner.add(200, "{\"type\":\"final\",\"content\":\"a\"}\n\n  {\"type\":\"final\",\"content\":\"b\"}  \n", NDJSON, 3);
  auto provider = runner.provider();
  Streamed streamed;
  EXPECT_EQ(complete(*provider, streamed.options()).content, "b");
}

// Three cases. A stream with only deltas gets the bare message. Malformed lines are counted with
// singular or plural wording, and the last one is quoted. A quoted line is cut to its first 120
// characters.
TEST(RemoteProviderStream, MissingFinalNamesTheSkippedLines) {
  // 201 characters, so the message must show a truncated copy; it is also the body's last line,
  // with no newline after it.
  std::string longLine = "<" + std::string(200, 'x');
  struct Case {
    std::string body;
    std::string thrown;
  } cases[] = {
      {"{\"type\":\"delta\",\"text\":\"a\"}\n", "Model stream ended without a final response"},
      {"oops\n", "Model stream ended without a final response (skipped 1 malformed line; last: oops)"},
      {"first bad\n" + longLine, "Model stream ended without a final response (skipped 2 malformed lines; last: " +
                                     longLine.substr(0, 120) + ")"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.add(200, c.body, NDJSON, 5);
    auto provider = runner.provider("x/y");
    Streamed streamed;
    EXPECT_THROW_TEXT(complete(*provider, streamed.options()), c.thrown);
  }
}

// A stream error object flagged quota becomes QuotaExhaustedError, and empty strings for error,
// billing and model turn into the default text and nullopt. In the second case a plain JSON error
// reply to a streamed request throws with its own text.
TEST(RemoteProviderStream, ErrorObjectsBecomeQuotaOrPlainErrors) {
  FakeRunner runner;
  runner.add(200, R"({"type":"error","error":"","quota":true,"billing":"other","model":""})", NDJSON);
  auto provider = runner.provider("x/y");
  Streamed streamed;
  auto quota = thrownBy<QuotaExhaustedError>([&] { complete(*provider, streamed.options()); });
  ASSERT_TRUE(quota);
  EXPECT_STREQ(quota->what(), "Out of model allocation");
  EXPECT_EQ(quota->billing, std::nullopt);
  EXPECT_EQ(quota->model, std::nullopt);

  FakeRunner json;
  json.add(200, R"({"error":"bad thing"})", JSON_TYPE);
  auto jsonProvider = json.provider("x/y");
  EXPECT_THROW_TEXT(complete(*jsonProvider, streamed.options()), "bad thing");
}

// The content type is matched regardless of case, so a JSON reply is accepted for a streamed
// request. A null content and a tool call come through, and here, with onToken set, no gateway id
// is filled in.
TEST(RemoteProviderStream, JsonAnswerToAStreamedRequest) {
  FakeRunner runner;
  runner.add(200, R"({"content":null,"toolCalls":[{"id":"c1","name":"list_files","arguments":"{}"}]})",
             {{"content-type", "Application/JSON; charset=utf-8"}});
  auto provider = runner.provider();
  Streamed streamed;
  ModelResult result = complete(*provider, streamed.options());
  EXPECT_EQ(result.content, std::nullopt);
  ASSERT_EQ(result.toolCalls.size(), 1u);
  EXPECT_EQ(result.toolCalls[0].name, "list_files");
  EXPECT_EQ(result.aiGatewayId, std::nullopt);
}

// The callback aborts on the first delta. With 8-byte chunks more body remains, so the provider
// must check the signal between chunks and throw AbortError, and it does not retry (only one
// request is made).
TEST(RemoteProviderStream, StopBetweenChunksEndsTheRead) {
  FakeRunner runner;
  AbortController controller;
  runner.add(200, std::string(R"({"type":"delta","text":"a"})") + "\n" + R"({"type":"final","content":"a"})" + "\n",
             NDJSON, 8);
  auto provider = runner.provider();
  CompleteOptions options;
  options.signal = controller.signal();
  options.onToken = [&](const std::string&) -> Task<void> {
    controller.abort();
    co_return;
  };
  EXPECT_THROW(complete(*provider, options), AbortError);
  EXPECT_EQ(runner.models.size(), 1u);
}

// A thrown "fetch failed" error counts as transient: one 1200 ms pause, then the retry succeeds
// even though "z/model" gets no fallbacks.
TEST(RemoteProviderStream, NetworkFailuresAreRetriedAsTransient) {
  FakeRunner runner;
  runner.answers.emplace_back([]() -> HttpResponse { throw Error("fetch failed: connection refused"); });
  runner.add(200, R"({"content":"ok"})", JSON_TYPE);
  auto provider = runner.provider("z/model");
  EXPECT_EQ(complete(*provider).content, "ok");
  EXPECT_EQ(runner.sleeps, (std::vector<std::int64_t>{1200}));
}

}  // namespace
}  // namespace tavrine::app
