// Native only: runs a task to its end on the calling thread, blocking while
// it waits on work that completes on other threads.
#pragma once

#if defined(__wasm__)
#error "syncWait blocks a thread; the wasm build has none to spare"
#endif

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/task.h"

namespace tavrine {

template <typename T>
T syncWait(Task<T> task) {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  auto run = [&]() -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      value.emplace(co_await std::move(task));
    }
  };
  spawn(run(), [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    error = e;
    finished = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return finished; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace tavrine
