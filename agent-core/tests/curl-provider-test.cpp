#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent-core/openai-provider.h"
#include "base/curl-http-client.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/timer.h"
#include "fake-openai-process.h"

using namespace tavrine;
using tavrine::testing::errorAs;
using tavrine::testing::thrownBy;
using tavrine::testing::thrownError;
using tavrine::testing::thrownText;

namespace {

class CurlProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new fakes::FakeOpenAIProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { control("POST", "/__fake/reset", "{}"); }

  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest r{.method = method, .url = server_->url() + path, .body = body};
    r.headers.set("content-type", "application/json");
    auto response = syncWait(http_.fetch(std::move(r)));
    return syncWait(response.text());
  }
  void queue(const Json& scripts) { control("POST", "/__fake/queue", scripts.dump()); }
  Json requests() { return Json::parse(control("GET", "/__fake/requests", "")); }

  OpenAICompatProvider provider() {
    return OpenAICompatProvider(http_,
                                {.baseUrl = server_->url() + "/v1/", .apiKey = "sk-fake", .model = "fake-model"});
  }

  static fakes::FakeOpenAIProcess* server_;
  CurlHttpClient http_;
};
fakes::FakeOpenAIProcess* CurlProviderTest::server_ = nullptr;

std::vector<ChatMessage> conversation() {
  return {{.role = "system", .content = "S"}, {.role = "user", .content = "hi"}};
}

}  // namespace

TEST_F(CurlProviderTest, StreamsTextAndToolCalls) {
  queue({{{"kind", "text"}, {"text", "Hello from a streamed answer"}, {"chunkSize", 3}},
         {{"kind", "toolCall"}, {"name", "read_file"}, {"arguments", {{"path", "src/main.cpp"}}}}});
  auto p = provider();
  std::string streamed;
  int tokens = 0;
  OnToken onToken = [&](const std::string& t) -> Task<void> {
    streamed += t;
    ++tokens;
    co_return;
  };
  ModelResult text = syncWait(p.complete(conversation(), {}, {nullptr, onToken}));
  EXPECT_EQ(text.content, "Hello from a streamed answer");
  EXPECT_EQ(streamed, *text.content);
  EXPECT_GT(tokens, 5);
  ModelResult tool = syncWait(p.complete(conversation(), {}, {nullptr, onToken}));
  ASSERT_EQ(tool.toolCalls.size(), 1u);
  EXPECT_EQ(tool.toolCalls[0].name, "read_file");
  EXPECT_EQ(tool.toolCalls[0].arguments, "{\"path\":\"src/main.cpp\"}");
  Json seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer sk-fake");
  EXPECT_EQ(seen[0]["body"]["stream"], true);
  EXPECT_EQ(seen[0]["body"]["messages"][1]["content"], "hi");
}

TEST_F(CurlProviderTest, ErrorStatuses) {
  queue({{{"kind", "json"}, {"status", 402}, {"body", "payment required"}},
         {{"kind", "json"}, {"status", 429}, {"body", "rate limit exceeded"}}});
  auto p = provider();
  auto exhausted = thrownBy<QuotaExhaustedError>([&] { syncWait(p.complete(conversation(), {}, {})); });
  ASSERT_TRUE(exhausted);
  EXPECT_STREQ(exhausted->what(), "Provider returned 402: payment required");
  EXPECT_EQ(exhausted->billing, "ai-gateway");
  auto limited = thrownError([&] { syncWait(p.complete(conversation(), {}, {})); });
  EXPECT_EQ(errorText(limited), "Model request failed (429): rate limit exceeded");
  EXPECT_FALSE(errorAs<QuotaExhaustedError>(limited)) << "a rate limit is not an exhausted allowance";
}

TEST_F(CurlProviderTest, AbortMidStream) {
  Json events = Json::array();
  for (int i = 0; i < 40; ++i) events.push_back({{"choices", {{{"index", 0}, {"delta", {{"content", "tok "}}}}}}});
  queue({{{"kind", "stream"}, {"events", events}, {"delayMs", 100}, {"done", true}}});
  auto p = provider();
  AbortController controller;
  int tokens = 0;
  OnToken onToken = [&](const std::string&) -> Task<void> {
    if (++tokens == 2) controller.abort();
    co_return;
  };
  EXPECT_THROW(syncWait(p.complete(conversation(), {}, {controller.signal(), onToken})), AbortError);
  EXPECT_EQ(tokens, 2);
  // The server sees the client leave before the stream is finished.
  Json seen;
  for (int i = 0; i < 50; ++i) {
    seen = requests();
    if (seen.size() == 1 && seen[0]["closedEarly"] == true) break;
    syncWait(sleepFor(50));
  }
  EXPECT_EQ(seen[0]["closedEarly"], true);
}

TEST_F(CurlProviderTest, BrokenStreamFails) {
  Json events = Json::array();
  for (int i = 0; i < 5; ++i) events.push_back({{"choices", {{{"index", 0}, {"delta", {{"content", "x"}}}}}}});
  queue({{{"kind", "stream"}, {"events", events}, {"breakAfter", 2}}});
  auto p = provider();
  // A broken stream must not pass as a complete answer.
  auto broken = thrownText<Error>([&] {
    syncWait(p.complete(conversation(), {}, {nullptr, [](const std::string&) -> Task<void> { co_return; }}));
  });
  EXPECT_NE(broken.find("fetch failed"), std::string::npos) << broken;
}

TEST_F(CurlProviderTest, TimeoutSignalStopsAHangingStream) {
  Json events = Json::array({{{"choices", {{{"index", 0}, {"delta", {{"content", "first"}}}}}}}});
  events.push_back(events[0]);
  queue({{{"kind", "stream"}, {"events", events}, {"hangAfter", 1}}});
  auto p = provider();
  auto stopped = thrownBy<AbortError>([&] {
    syncWait(p.complete(conversation(), {},
                        {AbortSignal::timeout(300), [](const std::string&) -> Task<void> { co_return; }}));
  });
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->timedOut());
}

TEST_F(CurlProviderTest, ConnectionRefused) {
  CurlHttpClient http;
  OpenAICompatProvider p(http, {.baseUrl = "http://127.0.0.1:1/v1", .apiKey = "k", .model = "m"});
  auto refused = thrownText<Error>([&] { syncWait(p.complete(conversation(), {}, {})); });
  EXPECT_TRUE(refused.starts_with("fetch failed: ")) << refused;
}

TEST_F(CurlProviderTest, SmallBufferPausesAndResumesWithoutLoss) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  queue({{{"kind", "json"}, {"body", big}}});
  CurlHttpClient tight({.maxBufferedBytes = 4096});
  HttpRequest r{.method = "POST", .url = server_->url() + "/v1/chat/completions", .body = "{}"};
  auto response = syncWait(tight.fetch(std::move(r)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("content-type"), "text/plain");
  std::string got;
  while (auto chunk = syncWait(response.body->read())) {
    EXPECT_LE(chunk->size(), 64u * 1024);
    got += *chunk;
  }
  EXPECT_EQ(got, big);
}

TEST_F(CurlProviderTest, IdleTimeoutFailsAStalledTransfer) {
  Json events = Json::array({{{"choices", {{{"index", 0}, {"delta", {{"content", "first"}}}}}}}});
  events.push_back(events[0]);
  queue({{{"kind", "stream"}, {"events", events}, {"hangAfter", 1}}});
  CurlHttpClient idle({.idleTimeoutMs = 500});
  OpenAICompatProvider p(idle, {.baseUrl = server_->url() + "/v1", .apiKey = "k", .model = "m"});
  auto stalled = thrownError([&] {
    syncWait(p.complete(conversation(), {}, {nullptr, [](const std::string&) -> Task<void> { co_return; }}));
  });
  EXPECT_TRUE(errorText(stalled).starts_with("fetch failed: ")) << errorText(stalled);
  EXPECT_FALSE(errorAs<AbortError>(stalled)) << "an idle time-out is a transfer failure, not an abort";
}

// Finished transfers leave their connection open for the next request to the
// same origin, whatever the status or the way the body came.
TEST_F(CurlProviderTest, SequentialRequestsReuseOneConnection) {
  Json events = Json::array({{{"choices", {{{"index", 0}, {"delta", {{"content", "s"}}}}}}}});
  const struct {
    Json script;
    int status;
    std::string body;
  } cases[] = {
      {{{"kind", "json"}, {"body", "one"}}, 200, "one"},
      {{{"kind", "json"}, {"status", 402}, {"body", "two"}}, 402, "two"},
      {{{"kind", "stream"}, {"events", events}, {"done", true}},
       200,
       "data: " + events[0].dump() + "\n\ndata: [DONE]\n\n"},
      {{{"kind", "json"}, {"status", 500}, {"body", ""}}, 500, ""},
      {{{"kind", "json"}, {"body", std::string(300 * 1024, 'x')}}, 200, std::string(300 * 1024, 'x')},
  };
  Json scripts = Json::array();
  for (const auto& c : cases) scripts.push_back(c.script);
  queue(scripts);
  for (const auto& c : cases) {
    auto response = syncWait(http_.fetch({.method = "POST", .url = server_->url() + "/v1/chat/completions"}));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(syncWait(response.text()), c.body);
  }
  Json seen = requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& request : seen) EXPECT_EQ(request["connection"], seen[0]["connection"]) << seen.dump();
}

// A reused connection that closes without an answer fails the request rather
// than sending it again: the server may have acted on it already.
TEST_F(CurlProviderTest, ARequestLostOnAReusedConnectionIsNotSentAgain) {
  queue({{{"kind", "json"}, {"body", "first"}}, {{"kind", "drop"}}, {{"kind", "json"}, {"body", "resent"}}});
  const std::string url = server_->url() + "/v1/chat/completions";
  auto first = syncWait(http_.fetch({.method = "POST", .url = url, .body = "{}"}));
  EXPECT_EQ(syncWait(first.text()), "first");
  EXPECT_THROW_TEXT(syncWait(http_.fetch({.method = "POST", .url = url, .body = "{}"})),
                    "fetch failed: Server returned nothing (no headers, no data)");
  Json seen = requests();
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[1]["connection"], seen[0]["connection"]) << "the lost request went out on the reused connection";
}

// Transfers in flight together each hold their own connection; one aborted
// and others dropped mid-body close theirs, and the next request still gets
// a whole answer on a connection none of them used.
TEST_F(CurlProviderTest, ConcurrentAndAbandonedTransfersLeaveTheCacheUsable) {
  Json events = Json::array({{{"choices", {{{"index", 0}, {"delta", {{"content", "first"}}}}}}}});
  events.push_back(events[0]);
  const Json hanging = {{"kind", "stream"}, {"events", events}, {"hangAfter", 1}};
  queue({hanging, hanging, hanging, {{"kind", "json"}, {"body", "after"}}});
  AbortController controller;
  std::vector<HttpResponse> open;
  for (int i = 0; i < 3; ++i) {
    HttpRequest r{.method = "POST", .url = server_->url() + "/v1/chat/completions"};
    if (i == 0) r.signal = controller.signal();
    open.push_back(syncWait(http_.fetch(std::move(r))));
  }
  for (auto& response : open) EXPECT_TRUE(syncWait(response.body->read()).has_value());
  controller.abort();
  EXPECT_THROW(syncWait(open[0].body->read()), AbortError);
  open.clear();

  auto after = syncWait(http_.fetch({.method = "POST", .url = server_->url() + "/v1/chat/completions"}));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(syncWait(after.text()), "after");
  Json seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  std::set<int> held;
  for (int i = 0; i < 3; ++i) held.insert(seen[i]["connection"].get<int>());
  EXPECT_EQ(held.size(), 3u) << seen.dump();
  EXPECT_FALSE(held.contains(seen[3]["connection"].get<int>())) << seen.dump();
}

// Transfers started from several threads at once all complete.
TEST_F(CurlProviderTest, ParallelCallersAllGetTheirAnswers) {
  constexpr int kCallers = 8;
  std::vector<std::string> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      try {
        auto response =
            syncWait(http_.fetch({.method = "GET", .url = server_->url() + "/missing/" + std::to_string(i)}));
        answers[i] = std::to_string(response.status) + " " + syncWait(response.text());
      } catch (...) {  // a thread must not throw; the answer shows the failure
        answers[i] = errorText(std::current_exception());
      }
    });
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(answers[i], "404 {\"error\":{\"message\":\"no route GET /missing/" + std::to_string(i) + "\"}}");
}
