#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/abort.h"
#include "base/http.h"
#include "base/sync-wait.h"
#include "base/task.h"
#include "base/testing/expect-error.h"
#include "base/timer.h"

using namespace tavrine;

namespace {

Task<int> value(int v) { co_return v; }

Task<int> sum(int depth) {
  if (depth == 0) co_return 0;
  int rest = co_await sum(depth - 1);
  co_return rest + 1;
}

Task<int> throwsAfterSleep() {
  co_await sleepFor(5);
  throw HttpError(418, "teapot");
}

// A manually completed awaitable: the test resumes waiters in any order.
struct Gate {
  std::coroutine_handle<> waiter;
  int value = 0;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  int await_resume() const noexcept { return value; }
};

}  // namespace

TEST(Task, ReturnsValuesThroughDeepChains) {
  EXPECT_EQ(syncWait(value(7)), 7);
  // Symmetric transfer keeps the stack flat even for very deep chains.
  EXPECT_EQ(syncWait(sum(200000)), 200000);
}

TEST(Task, PropagatesExceptionsAfterResumption) {
  auto e = tavrine::testing::thrownBy<HttpError>([] { syncWait(throwsAfterSleep()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), 418);
  EXPECT_STREQ(e->what(), "teapot");
}

TEST(Task, ResumesEachWaiterWithItsOwnValueInAnyOrder) {
  constexpr int N = 64;
  std::vector<Gate> gates(N);
  std::vector<int> results(N, -1);
  int finished = 0;
  for (int i = 0; i < N; ++i) {
    auto t = [](Gate& g, int& out) -> Task<void> {
      int a = co_await g;
      out = a * 2;
    }(gates[i], results[i]);
    spawn(std::move(t), [&](const std::exception_ptr& e) {
      EXPECT_FALSE(e);
      ++finished;
    });
  }
  for (int i = N - 1; i >= 0; i -= 2) gates[i].value = i, gates[i].waiter.resume();
  for (int i = 0; i < N; i += 2) gates[i].value = i, gates[i].waiter.resume();
  EXPECT_EQ(finished, N);
  for (int i = 0; i < N; ++i) EXPECT_EQ(results[i], i * 2);
}

TEST(Abort, SleepStopsWithTheReason) {
  AbortController c;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.abort("client went away");
  });
  auto e = tavrine::testing::thrownBy<AbortError>([&] { syncWait(sleepFor(10000, c.signal())); });
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "client went away");
  EXPECT_FALSE(e->timedOut());
  t.join();
}

TEST(Abort, TimeoutAndAnyCombine) {
  auto parent = AbortSignal::create();
  auto combined = AbortSignal::any({parent, AbortSignal::timeout(10)});
  auto e = tavrine::testing::thrownBy<AbortError>([&] { syncWait(sleepFor(10000, combined)); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->timedOut());
  EXPECT_FALSE(parent->aborted());
  // An already aborted signal stops a sleep before it starts.
  AbortController c;
  c.abort();
  EXPECT_THROW(syncWait(sleepFor(10000, c.signal())), AbortError);
  // Listeners run once, and late listeners run at once.
  int calls = 0;
  AbortController d;
  d.signal()->addListener([&] { ++calls; });
  d.abort();
  d.abort();
  d.signal()->addListener([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Http, ReadAllEnforcesLimitWhileReading) {
  StringByteStream ok("hello world", 3);
  EXPECT_EQ(syncWait(readAll(ok, 11)), "hello world");
  StringByteStream big(std::string(100, 'x'), 10);
  EXPECT_THROW(syncWait(readAll(big, 99)), BodyTooLargeError);
  HttpHeaders h{{"Content-Type", "a"}};
  EXPECT_EQ(h.get("content-type"), "a");
  h.set("CONTENT-TYPE", "b");
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.get("Content-Type"), "b");
}
