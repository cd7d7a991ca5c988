// Run control shared by the local and the cloud run: the "stopped" error and
// a sleep that a stop cuts short.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "base/abort.h"
#include "base/errors.h"
#include "base/task.h"

namespace tavrine::app {

// A run stopped by the user. `reported` means the run already emitted its
// "stopped" event, so the caller must not show a second one.
class StoppedError : public Error {
 public:
  explicit StoppedError(bool reported = false) : Error("stopped"), reported_(reported) {}
  bool stopped() const noexcept { return true; }
  bool reported() const noexcept { return reported_; }

 private:
  bool reported_;
};

StoppedError stoppedError(bool reported = false);

using MakeStopped = std::function<std::exception_ptr()>;

// Resolves after `ms`; throws makeStopped()'s error at once when `signal` has
// already fired, or as soon as it fires while waiting (the timer is
// cancelled). By default that error is a StoppedError.
Task<void> sleep(std::int64_t ms, AbortSignalPtr signal, MakeStopped makeStopped = {});

}  // namespace tavrine::app
