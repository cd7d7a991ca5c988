#include "runner/platform/wasm/event-context.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tavrine::runner {
namespace {

TEST(EventContext, ThrowingCodeGivesTheEventBack) {
  EventContext context;
  context.run(3, [&] {
    EXPECT_THROW(context.run(7, [] { throw std::runtime_error("callback failed"); }), std::runtime_error);
    EXPECT_EQ(context.current(), 3);
  });
  EXPECT_EQ(context.current(), 0);
  EXPECT_THROW(context.run(9, [] { throw std::runtime_error("callback failed"); }), std::runtime_error);
  EXPECT_EQ(context.current(), 0);
}

TEST(EventContext, DeferredWorkRunsAsTheEventThatQueuedIt) {
  EventContext context;
  std::vector<int32_t> seen;
  context.run(4, [&] {
    context.defer([&] {
      seen.push_back(context.current());
      context.defer([&] { seen.push_back(context.current()); });  // queued while draining: still event 4
    });
  });
  context.run(5, [&] { context.defer([&] { seen.push_back(context.current()); }); });
  context.defer([&] { seen.push_back(context.current()); });
  context.drain();
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 5, 0, 4}));
  EXPECT_EQ(context.current(), 0);
  EXPECT_EQ(context.queued(), 0u);
}

TEST(EventContext, AThrowingDeferredItemLeavesTheRestQueued) {
  EventContext context;
  int ran = 0;
  context.run(2, [&] {
    context.defer([] { throw std::runtime_error("resume failed"); });
    context.defer([&] { ++ran; });
  });
  EXPECT_THROW(context.drain(), std::runtime_error);
  EXPECT_EQ(context.current(), 0);
  EXPECT_EQ(context.queued(), 1u);
  context.drain();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tavrine::runner
