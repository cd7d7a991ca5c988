// A mutex that is real natively and free in the single-threaded wasm build.
#pragma once

#if defined(__wasm__)
namespace tavrine {
struct Mutex {
  void lock() noexcept {}
  void unlock() noexcept {}
};
template <typename M>
struct LockGuard {
  explicit LockGuard(M&) noexcept {}
};
}  // namespace tavrine
#else
#include <mutex>
namespace tavrine {
using Mutex = std::mutex;
template <typename M>
using LockGuard = std::lock_guard<M>;
}  // namespace tavrine
#endif
