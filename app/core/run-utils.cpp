/*
 * Builds the stop error and an abortable sleep in which any failure that happens after the signal
 * fired is reported as that stop error.
 */
#include "app/core/run-utils.h"

#include "base/timer.h"

namespace tavrine::app {

StoppedError stoppedError(bool reported) { return StoppedError(reported); }

Task<void> sleep(std::int64_t ms, AbortSignalPtr signal, MakeStopped makeStopped) {
  auto stopped = [&] { return makeStopped ? makeStopped() : std::make_exception_ptr(stoppedError()); };
  if (signal && signal->aborted()) std::rethrow_exception(stopped());
  std::exception_ptr failure;
  try {
    co_await sleepFor(ms, signal);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Whatever sleepFor threw, an abort that has fired by now wins, so the caller sees the stop
  // error.
  if (signal && signal->aborted()) std::rethrow_exception(stopped());
  std::rethrow_exception(failure);
}

}  // namespace tavrine::app
