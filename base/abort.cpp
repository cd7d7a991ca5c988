#include "base/abort.h"

#include "base/timer.h"

namespace tavrine {

namespace {
// Keeps a combined signal's sources alive (a time-out source has no other
// owner) and detaches from them when the combined signal goes away, so a
// long-lived source does not collect listeners of short-lived combinations.
struct ParentLinks {
  std::vector<std::pair<AbortSignalPtr, AbortSignal::ListenerId>> links;
  ~ParentLinks() {
    for (auto& [parent, id] : links) parent->removeListener(id);
  }
};
struct TimeoutLink {
  TimerId id = 0;
  ~TimeoutLink() { timerService().clearTimeout(id); }
};
}  // namespace

AbortSignalPtr AbortSignal::create() { return AbortSignalPtr(new AbortSignal()); }

AbortSignalPtr AbortSignal::timeout(std::int64_t ms) {
  auto signal = create();
  std::weak_ptr<AbortSignal> weak = signal;
  auto link = std::make_shared<TimeoutLink>();
  link->id = timerService().setTimeout(ms, [weak] {
    if (auto s = weak.lock())
      s->abort(std::make_exception_ptr(AbortError("The operation timed out", AbortKind::TimedOut)));
  });
  signal->keepAlive_.push_back(link);
  return signal;
}

AbortSignalPtr AbortSignal::any(const std::vector<AbortSignalPtr>& signals) {
  auto child = create();
  for (const auto& parent : signals) {
    if (parent && parent->aborted()) {
      child->abort(parent->reason());
      return child;
    }
  }
  auto links = std::make_shared<ParentLinks>();
  std::weak_ptr<AbortSignal> weakChild = child;
  for (const auto& parent : signals) {
    if (!parent) continue;
    std::weak_ptr<AbortSignal> weakParent = parent;
    auto id = parent->addListener([weakChild, weakParent] {
      auto c = weakChild.lock();
      auto p = weakParent.lock();
      if (c) c->abort(p ? p->reason() : nullptr);
    });
    links->links.emplace_back(parent, id);
  }
  child->keepAlive_.push_back(links);
  return child;
}

bool AbortSignal::aborted() const {
  LockGuard<Mutex> lock(mutex_);
  return aborted_;
}

std::exception_ptr AbortSignal::reason() const {
  LockGuard<Mutex> lock(mutex_);
  return reason_;
}

void AbortSignal::throwIfAborted() const {
  auto r = reason();
  if (r) std::rethrow_exception(r);
}

AbortSignal::ListenerId AbortSignal::addListener(std::function<void()> listener) {
  {
    LockGuard<Mutex> lock(mutex_);
    if (!aborted_) {
      auto id = nextId_++;
      listeners_.emplace(id, std::move(listener));
      return id;
    }
  }
  listener();
  return 0;
}

void AbortSignal::removeListener(ListenerId id) {
  if (id == 0) return;
  LockGuard<Mutex> lock(mutex_);
  listeners_.erase(id);
}

void AbortSignal::abort(const std::exception_ptr& reason) {
  std::map<ListenerId, std::function<void()>> listeners;
  {
    LockGuard<Mutex> lock(mutex_);
    if (aborted_) return;
    aborted_ = true;
    reason_ = reason ? reason : std::make_exception_ptr(AbortError());
    listeners.swap(listeners_);
  }
  auto self = shared_from_this();  // listeners may drop the last other owner
  for (auto& [id, fn] : listeners) fn();
}

}  // namespace tavrine
