// Timers and the sleep awaitable.
//
// Each target installs its own timer service: natively a timer thread, in the
// runner the host's setTimeout. Callbacks run on the service's own thread (or
// turn of the event loop), never inside setTimeout itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/task.h"

namespace tavrine {

class AbortSignal;
using AbortSignalPtr = std::shared_ptr<AbortSignal>;

using TimerId = std::uint64_t;

class TimerService {
 public:
  virtual ~TimerService() = default;
  virtual TimerId setTimeout(std::int64_t ms, std::function<void()> callback) = 0;
  // Cancels a pending timer; a timer that already fired is ignored.
  virtual void clearTimeout(TimerId id) = 0;
};

// The service in use. Natively a built-in timer thread unless replaced.
TimerService& timerService();
// Replaces the service (the runner installs the host's; tests install fakes).
// Passing null restores the default.
void setTimerService(TimerService* service);

// Suspends for `ms` milliseconds; throws the signal's AbortError when the
// signal fires first.
Task<void> sleepFor(std::int64_t ms, AbortSignalPtr signal = nullptr);

}  // namespace tavrine
