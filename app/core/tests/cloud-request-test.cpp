// The cloud run's request layer: which answers are retried and how long it
// waits, the offline error, and the kinds refusals become.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "agent-core/testing/fake-http.h"
#include "app/core/cloud-request.h"
#include "app/core/run-utils.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using tavrine::testing::thrownBy;

// One scripted attempt: an answer (status, retry-after) or a network failure.
struct Attempt {
  // A status of 0 makes the fake throw instead of answering, which the fetch must turn into the
  // offline error; an empty retryAfter means no retry-after header is sent.
  int status = 0;  // 0: the request throws
  std::string retryAfter;
};

// Serves the scripted attempts in order to every client it builds, counts each request sent and
// records each wait the client asks for instead of sleeping. Once the queue runs dry, each further
// request gets a 200, so a case only lists attempts up to its answer.
struct Scripted {
  std::deque<Attempt> attempts;
  std::vector<std::int64_t> waits;
  int sent = 0;
  // The handler captures this, so a Scripted must stay where it was built; each test keeps it as a
  // local and never copies it.
  fakes::FakeHttpClient http{[this](const HttpRequest&) -> HttpResponse {
    ++sent;
    Attempt next = attempts.empty() ? Attempt{200, ""} : attempts.front();
    if (!attempts.empty()) attempts.pop_front();
    // This message is the text the offline error is expected to carry after its prefix.
    if (next.status == 0) throw Error("The operation timed out");
    HttpHeaders headers;
    // The header is only added for a non-empty value, so an empty retryAfter stands for an answer
    // without retry-after.
    if (!next.retryAfter.empty()) headers.set("retry-after", next.retryAfter);
    return fakes::makeResponse(next.status, R"({"ok":true})", headers);
  }};
  // Each call builds a new client, but all of them share this object's fake HTTP, send count and
  // wait log, so a request built by one client can be fetched by another.
  CloudClient client(AbortSignalPtr signal = nullptr) {
    CloudClient c;
    c.deployment = {"https://runner.example", "pw", std::nullopt};
    c.http = &http;
    c.signal = std::move(signal);
    // Records the delay and returns at once, so retry tests run without real time passing.
    c.sleep = [this](std::int64_t ms, AbortSignalPtr) -> Task<void> {
      waits.push_back(ms);
      co_return;
    };
    return c;
  }
};

// The table shows which answers are repeated: a POST without an idempotency key is only retried on
// 429 with retry-after; a keyed POST and a GET retry server errors; a DELETE's 500 is answered at
// once. The GET with four 504s shows the cap of four sends, so three waits; retry-after "120" is
// clamped to 30000 ms.
TEST(CloudRequest, RetriesOnlyWhatIsSafeToRepeat) {
  struct Case {
    const char* name;
    const char* method;
    bool key;
    std::vector<Attempt> attempts;
    int sent;
    // 0 here means the fetch is expected to throw the offline error, not answer.
    int status;  // 0: offline error
    std::vector<std::int64_t> waits;
  };
  const std::vector<Case> cases = {
      {"POST without key, 503: answered at once", "POST", false, {{503, ""}}, 1, 503, {}},
      {"POST without key, 429 with retry-after: retried", "POST", false, {{429, "1"}, {200, ""}}, 2, 200, {1000}},
      {"POST without key, 429 without retry-after", "POST", false, {{429, ""}}, 1, 429, {}},
      {"POST with key, 502 then answer", "POST", true, {{502, "0"}, {200, ""}}, 2, 200, {0}},
      {"GET, 504 four times: the last answer",
       "GET",
       false,
       {{504, "2"}, {504, "2"}, {504, "2"}, {504, "2"}},
       4,
       504,
       {2000, 2000, 2000}},
      {"GET, retry-after clamped", "GET", false, {{503, "120"}, {200, ""}}, 2, 200, {30000}},
      {"GET, three failures then an answer", "GET", false, {{0, ""}, {0, ""}, {0, ""}, {200, ""}}, 4, 200, {}},
      {"GET, four failures", "GET", false, {{0, ""}, {0, ""}, {0, ""}, {0, ""}}, 4, 0, {}},
      {"POST without key fails once: no retry", "POST", false, {{0, ""}}, 1, 0, {}},
      {"DELETE, 500 is not retried", "DELETE", false, {{500, ""}}, 1, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Scripted for each case keeps the counts and waits from leaking between cases.
    Scripted s;
    s.attempts.assign(c.attempts.begin(), c.attempts.end());
    HttpRequest r = s.client().request(c.method, "/api/x");
    // The key is set on the built request, so the same request path differs only by this header
    // between the keyed and unkeyed POST cases.
    if (c.key) r.headers.set("idempotency-key", "k-1");
    if (c.status == 0) {
      auto error = thrownBy<CloudRequestError>([&] { syncWait(s.client().fetch(r)); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind, "offline");
      EXPECT_STREQ(error->what(), "Tavrine is offline or unreachable: The operation timed out");
    } else {
      EXPECT_EQ(syncWait(s.client().fetch(r)).status, c.status);
    }
    EXPECT_EQ(s.sent, c.sent);
    // Waits without retry-after are random; only the header's are compared.
    if (!c.waits.empty()) EXPECT_EQ(s.waits, c.waits);
    // Only the three-failures-then-answer case reaches this: three random backoffs, each below 250
    // << i, that is under 250, 500 and 1000 ms.
    if (c.status == 200 && c.waits.empty()) {
      ASSERT_EQ(s.waits.size(), 3u);
      for (std::size_t i = 0; i < s.waits.size(); ++i) EXPECT_LT(s.waits[i], 250 << i);
    }
  }
}

// The header is an HTTP date; `at` is the instant the test treats it as, in milliseconds, and the
// third argument is the current time. Asked 2500 ms before, the delay is 2500; after it, the delay
// is 0; 60000 ms before, it is clamped to the same 30000 cap as a numeric value.
TEST(CloudRequest, RetryAfterAsAnHttpDate) {
  HttpHeaders headers{{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  const std::int64_t at = 784111777000;
  EXPECT_EQ(cloudRetryDelayMs(&headers, 0, at - 2500), 2500);
  EXPECT_EQ(cloudRetryDelayMs(&headers, 0, at + 1000), 0);
  EXPECT_EQ(cloudRetryDelayMs(&headers, 0, at - 60000), 30000);
}

// The replaced sleep aborts the run's signal during the wait after the 503, so the retry must
// never go out: the fetch throws StoppedError and only one request was sent.
TEST(CloudRequest, AStoppedRunSendsNothingMore) {
  Scripted s;
  AbortController stop;
  s.attempts = {{503, "1"}};
  CloudClient client = s.client(stop.signal());
  client.sleep = [&](std::int64_t, AbortSignalPtr) -> Task<void> {
    stop.abort();
    co_return;
  };
  HttpRequest r = client.request("GET", "/api/x");
  EXPECT_TRUE(thrownBy<StoppedError>([&] { syncWait(client.fetch(r)); }));
  EXPECT_EQ(s.sent, 1);
}

// Each refusal maps to a kind and a message: a non-empty detail replaces the default text, as with
// the 401, and in this table a 403 whose detail names the storage budget is "budget" while an
// empty 403 is "auth". Every case must also keep the status and copy the retry-after value.
TEST(CloudRequest, RefusalsBecomeKinds) {
  struct Case {
    int status;
    std::string detail;
    const char* kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {403, "Workspace storage BUDGET reached", "budget", "Workspace storage BUDGET reached"},
      {403, "", "auth", "Cloud authentication failed"},
      {401, "bad password", "auth", "bad password"},
      {429, "", "rate_limit", "Tavrine request limit reached"},
      {503, "", "server", "Tavrine server error (503)"},
      {409, "", "request", "Cloud workspace request failed (409)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpHeaders headers{{"retry-after", "7"}};
    CloudRequestError e = cloudStatusError(c.status, c.detail, &headers);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retryAfter, "7");
  }
}

// A 403 whose error text is "usage exhausted" must become the budget kind, and it is thrown after
// a single send.
TEST(CloudRequest, JsonCallsCarryTheirHeadersAndThrowTheRefusal) {
  std::vector<HttpRequest> seen;
  fakes::FakeHttpClient http([&](const HttpRequest& r) {
    seen.push_back(r);
    return fakes::makeResponse(403, R"({"error":"usage exhausted"})");
  });
  CloudClient client;
  client.deployment = {"https://runner.example/", "pw", std::nullopt};
  client.http = &http;
  auto error = thrownBy<CloudRequestError>([&] {
    syncWait(client.json("POST", "/api/workspaces", Json{{"name", "a"}}, std::string("op-1")));
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, "budget");
  ASSERT_EQ(seen.size(), 1u);
  // The deployment's URL ends in a slash and the path starts with one, yet the joined URL has no
  // double slash.
  EXPECT_EQ(seen[0].url, "https://runner.example/api/workspaces");
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer pw");
  // The operation id given to json() is what goes out as the idempotency key.
  EXPECT_EQ(seen[0].headers.get("idempotency-key"), "op-1");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"name":"a"})");
}

// Each segment is percent-encoded while the slashes between segments are kept: space becomes %20,
// '#' %23 and '?' %3F; every byte of a multi-byte UTF-8 character is encoded on its own.
TEST(CloudRequest, PathsAreEncodedSegmentBySegment) {
  EXPECT_EQ(encodeWorkspacePath("src/a b/c#d?.txt"), "src/a%20b/c%23d%3F.txt");
  EXPECT_EQ(encodeWorkspacePath("caf\xC3\xA9.md"), "caf%C3%A9.md");
}

}  // namespace
}  // namespace tavrine::app
