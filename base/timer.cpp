#include "base/timer.h"

#include <atomic>

#include "base/abort.h"
#include "base/lock.h"

#if !defined(__wasm__)
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#endif

namespace tavrine {

namespace {

#if !defined(__wasm__)
// Native default: one thread keeps the deadlines; each due callback runs on a
// thread of its own, so a callback that resumes blocking work never delays
// the other timers (time-outs among them).
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService() : thread_([this] { run(); }) {}
  ~ThreadTimerService() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimerId setTimeout(std::int64_t ms, std::function<void()> callback) override {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    TimerId id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = nextId_++;
      byDue_.emplace(due, id);
      callbacks_.emplace(id, Entry{due, std::move(callback)});
    }
    cv_.notify_all();
    return id;
  }

  void clearTimeout(TimerId id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    auto range = byDue_.equal_range(it->second.due);
    for (auto r = range.first; r != range.second; ++r)
      if (r->second == id) {
        byDue_.erase(r);
        break;
      }
    callbacks_.erase(it);
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (byDue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byDue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto id = first->second;
      byDue_.erase(first);
      auto it = callbacks_.find(id);
      auto fn = std::move(it->second.fn);
      callbacks_.erase(it);
      std::thread(std::move(fn)).detach();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerId nextId_ = 1;
  std::multimap<std::chrono::steady_clock::time_point, TimerId> byDue_;
  std::map<TimerId, Entry> callbacks_;
  std::thread thread_;
};

TimerService& defaultService() {
  static auto* service = new ThreadTimerService();  // lives for the process
  return *service;
}
#else
// In wasm the runner installs the host's timers before any event runs.
class MissingTimerService final : public TimerService {
 public:
  TimerId setTimeout(std::int64_t, std::function<void()>) override { throw Error("no timer service is installed"); }
  void clearTimeout(TimerId) override {}
};
TimerService& defaultService() {
  static MissingTimerService service;
  return service;
}
#endif

std::atomic<TimerService*> installed{nullptr};

struct SleepState {
  Mutex mutex;  // held while the sleep registers itself
  std::atomic<bool> settled{false};
  std::coroutine_handle<> handle;
  std::exception_ptr error;
  TimerId timer = 0;
  AbortSignal::ListenerId listener = 0;
};

struct SleepAwaiter {
  std::int64_t ms;
  AbortSignalPtr signal;
  std::shared_ptr<SleepState> state = std::make_shared<SleepState>();

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> h) {
    if (signal && signal->aborted()) {
      state->error = signal->reason();
      return false;
    }
    auto s = state;  // `this` may be gone once the coroutine resumes
    auto sig = signal;
    LockGuard<Mutex> lock(s->mutex);
    s->handle = h;
    auto resume = [s] {
      { LockGuard<Mutex> wait(s->mutex); }
      s->handle.resume();
    };
    s->timer = timerService().setTimeout(ms, [s, resume] {
      if (!s->settled.exchange(true)) resume();
    });
    if (sig) {
      // Never resume from inside abort() or addListener(): hop through a timer.
      s->listener = sig->addListener([s, sig, resume] {
        if (s->settled.exchange(true)) return;
        s->error = sig->reason();
        timerService().setTimeout(0, resume);
      });
    }
    return true;
  }

  void await_resume() {
    {
      LockGuard<Mutex> lock(state->mutex);
      timerService().clearTimeout(state->timer);
      if (signal) signal->removeListener(state->listener);
    }
    if (state->error) std::rethrow_exception(state->error);
  }
};

}  // namespace

TimerService& timerService() {
  auto* s = installed.load();
  return s ? *s : defaultService();
}

void setTimerService(TimerService* service) { installed.store(service); }

Task<void> sleepFor(std::int64_t ms, AbortSignalPtr signal) { co_await SleepAwaiter{ms, std::move(signal)}; }

}  // namespace tavrine
