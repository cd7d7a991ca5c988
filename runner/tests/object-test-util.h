// What the tests of the runner's Durable Objects over the fake platform
// share: a suspension the test resumes by hand (or never, for a process that
// died there), and alarm runs driven until they finish or suspend.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/task.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner::testing {

struct Gate {
  std::coroutine_handle<> handle;
  auto wait() {
    struct Awaiter {
      Gate& gate;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { gate.handle = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }
  void open() { std::exchange(handle, {}).resume(); }
};

inline Task<void> ready() { co_return; }
inline Task<void> waitAt(Gate& gate) { co_await gate.wait(); }

// Starts one alarm run of `object`; false when it is still suspended. A
// failed run fails the test.
template <class Object>
bool runAlarm(Object& object) {
  auto finished = std::make_shared<bool>(false);  // a run may end after this returns
  spawn(object.alarm(0), [finished](std::exception_ptr error) {
    *finished = true;
    if (error) ADD_FAILURE() << errorText(error);
  });
  return *finished;
}

// Fires the object's alarms, moving `clock` to each one's time, until none
// is set (true) or a run stays suspended (false); at most `limit` of them.
template <class Object>
bool driveAlarms(Object& object, FakeObjectState& state, std::int64_t& clock, int limit) {
  while (state.alarm && limit-- > 0) {
    clock = std::max(clock, *state.alarm);
    state.alarm.reset();
    if (!runAlarm(object)) return false;
  }
  return true;
}

}  // namespace tavrine::runner::testing
