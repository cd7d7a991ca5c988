/*
 * Checks the stop-aware helpers. stoppedError builds the error a stopped run throws, with a flag
 * for whether it was already reported. sleep resolves after its delay, or rejects once its abort
 * signal fires, and an optional factory chooses the exception it rejects with.
 */
#include "app/core/run-utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using tavrine::testing::thrownBy;

TEST(RunUtils, StoppedError) {
  EXPECT_STREQ(stoppedError().what(), "stopped");
  EXPECT_TRUE(stoppedError().stopped());
  EXPECT_FALSE(stoppedError().reported());
  EXPECT_TRUE(stoppedError(true).reported());
}

TEST(RunUtils, SleepResolvesAfterItsTime) {
  auto start = std::chrono::steady_clock::now();
  syncWait(sleep(30, AbortSignal::create()));
  // The steady clock is used so that a wall-clock adjustment during the test cannot shrink the
  // measured interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(RunUtils, SleepRejectsAtOnceWhenAlreadyStopped) {
  AbortController controller;
  controller.abort();
  // The signal is already aborted, so the 60-second sleep must reject before any timer runs;
  // otherwise this test would take a minute.
  auto error = thrownBy<StoppedError>([&] { syncWait(sleep(60'000, controller.signal())); });
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->reported());
  EXPECT_THROW_TYPED_TEXT(
      Error, syncWait(sleep(60'000, controller.signal(), [] { return std::make_exception_ptr(Error("custom")); })),
      "custom");
}

TEST(RunUtils, SleepRejectsWhenStoppedWhileWaiting) {
  AbortController controller;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    controller.abort();
  });
  // Without the stop the sleep would end normally, an hour later.
  auto error = thrownBy<StoppedError>([&] {
    // The factory's error has reported() set, so the assertion below shows the factory's exception
    // was thrown rather than the default one.
    syncWait(sleep(3'600'000, controller.signal(), [] { return std::make_exception_ptr(stoppedError(true)); }));
  });
  stopper.join();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->reported());
}

}  // namespace
}  // namespace tavrine::app
