// Which host event the running code belongs to, and work put off until the
// module is about to return to the host. Every operation the code starts
// belongs to the current event, so that a client going away can fail exactly
// its request's operations. Plain C++ (no imports): native tests reach it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace tavrine::runner {

class EventContext {
 public:
  // Makes `event` current for the scope's lifetime; the previous event is
  // current again when the scope ends, also when it ends by an exception.
  class Scope {
   public:
    Scope(EventContext& context, int32_t event) : context_(context), saved_(context.current_) {
      context.current_ = event;
    }
    ~Scope() { context_.current_ = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EventContext& context_;
    int32_t saved_;
  };

  // The event whose code runs now; 0 outside any event.
  int32_t current() const { return current_; }

  // Runs `fn` as code of `event`.
  template <typename F>
  void run(int32_t event, F&& fn) {
    Scope scope(*this, event);
    std::forward<F>(fn)();
  }

  // Queues `fn` to run later as code of the current event (for work that must
  // not run inside an abort listener or another callback).
  void defer(std::function<void()> fn) { deferred_.push_back({std::move(fn), current_}); }

  // Runs the queued work in order, each item as code of the event that queued
  // it, including work queued meanwhile. An item that throws leaves the rest
  // queued.
  void drain() {
    while (!deferred_.empty()) {
      auto item = std::move(deferred_.front());
      deferred_.pop_front();
      run(item.event, item.fn);
    }
  }

  std::size_t queued() const { return deferred_.size(); }

 private:
  struct Deferred {
    std::function<void()> fn;
    int32_t event;
  };
  int32_t current_ = 0;
  std::deque<Deferred> deferred_;
};

}  // namespace tavrine::runner
