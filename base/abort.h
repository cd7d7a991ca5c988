// Cancellation: AbortController / AbortSignal, shaped like the web platform's.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lock.h"

namespace tavrine {

class AbortSignal;
using AbortSignalPtr = std::shared_ptr<AbortSignal>;

class AbortSignal : public std::enable_shared_from_this<AbortSignal> {
 public:
  using ListenerId = std::uint64_t;

  static AbortSignalPtr create();
  // A signal that aborts with a time-out error after `ms` milliseconds.
  static AbortSignalPtr timeout(std::int64_t ms);
  // A signal that aborts as soon as any of the given ones does (nulls ignored).
  static AbortSignalPtr any(const std::vector<AbortSignalPtr>& signals);

  bool aborted() const;
  // The abort reason as an exception (an AbortError unless a custom one was
  // given); null while not aborted.
  std::exception_ptr reason() const;
  // Rethrows the reason when aborted.
  void throwIfAborted() const;

  // Calls `listener` once when the signal aborts (at once, synchronously, if
  // it already has). The returned id removes it.
  ListenerId addListener(std::function<void()> listener);
  void removeListener(ListenerId id);

  // Aborts with the given reason (an AbortError when null). Later calls do
  // nothing. Listeners run on the calling thread, outside any lock.
  void abort(const std::exception_ptr& reason = nullptr);

 private:
  AbortSignal() = default;
  mutable Mutex mutex_;
  bool aborted_ = false;
  std::exception_ptr reason_;
  ListenerId nextId_ = 1;
  std::map<ListenerId, std::function<void()>> listeners_;
  std::vector<std::shared_ptr<void>> keepAlive_;  // timers and parent links
};

class AbortController {
 public:
  AbortController() : signal_(AbortSignal::create()) {}
  const AbortSignalPtr& signal() const { return signal_; }
  void abort(const std::exception_ptr& reason = nullptr) { signal_->abort(reason); }
  void abort(const std::string& message) { signal_->abort(std::make_exception_ptr(AbortError(message))); }

 private:
  AbortSignalPtr signal_;
};

// Removes a listener when it goes out of scope.
class AbortListenerScope {
 public:
  AbortListenerScope(AbortSignalPtr signal, std::function<void()> listener) : signal_(std::move(signal)) {
    if (signal_) id_ = signal_->addListener(std::move(listener));
  }
  ~AbortListenerScope() {
    if (signal_) signal_->removeListener(id_);
  }
  AbortListenerScope(const AbortListenerScope&) = delete;
  AbortListenerScope& operator=(const AbortListenerScope&) = delete;

 private:
  AbortSignalPtr signal_;
  AbortSignal::ListenerId id_ = 0;
};

}  // namespace tavrine
