// Small helpers the runner's tool families share: reading model arguments,
// cutting texts for the model, the run marker, URL component encoding,
// bounded reads of outside answers, and two tasks awaited side by side.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "base/task.h"
#include "base/url.h"  // percentEncode, encodeUriComponent

namespace tavrine::runner {

// Marks a text cut short for the model.
inline constexpr std::string_view TRUNCATION_MARKER = "\n\u2026[truncated]";

// Nesting allowed in JSON answers from outside services.
inline constexpr int MAX_OUTSIDE_JSON_DEPTH = 100;

// A member of an object; null when absent or when `object` is no object.
Json member(const Json& object, std::string_view key);

// The argument as text; absent or not a string gives "".
std::string argText(const Json& args, std::string_view key);

// A count argument: a number (or a numeric string) truncated to a whole
// number and clamped to [low, high]; absent or non-numeric gives `fallback`.
std::int64_t argCount(const Json& args, std::string_view key, std::int64_t low, std::int64_t high,
                      std::int64_t fallback);

// At most `units` UTF-16 code units of the text, never splitting a character.
std::string firstChars(std::string_view text, std::size_t units);

// The text cut to `units` UTF-16 code units, followed by the truncation
// marker when it was longer.
std::string cutForModel(std::string_view text, std::size_t units);

// The run id reduced to ASCII letters, digits, "_" and "-", at most 96
// characters; "" without a run id.
std::string runToken(std::string_view runId);

// The `message` texts of an answer's `errors` list joined with "; " (the
// error shape of Cloudflare's APIs); "" when there are none.
std::string joinedErrorMessages(const Json& answer);

// The first bytes of a body, read chunk by chunk and stopped (the stream
// cancelled) once `limit` bytes are in. `capped` is set when the limit was
// reached. The signal is checked before every read.
struct CappedBody {
  std::string bytes;
  bool capped = false;
};
Task<CappedBody> readCapped(ByteStream& stream, std::size_t limit, AbortSignalPtr signal);

// JSON text from an outside service, parsed only when it nests at most
// MAX_OUTSIDE_JSON_DEPTH deep; nullopt when it is not JSON or nests deeper.
std::optional<Json> parseOutsideJson(std::string_view text);

// A tool body's text as the tool's result.
Task<Json> textResult(Task<std::string> text);

// Runs both tasks at once and answers both results once both have ended;
// the first failure (in argument order) is rethrown after both ended.
template <typename A, typename B>
Task<std::pair<A, B>> whenBoth(Task<A> a, Task<B> b);

// ------------------------------------------------------------------ detail

namespace detail {

template <typename A, typename B>
struct BothState {
  std::optional<A> a;
  std::optional<B> b;
  std::exception_ptr errorA, errorB;
  std::coroutine_handle<> waiter;
  // Two tasks and the waiter each count down once; the last one resumes
  // the waiter (or, when that is the waiter itself, it does not suspend).
  std::atomic<int> pending{3};
  bool arrive() { return pending.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

template <typename T, typename Slot>
Task<void> storeInto(Task<T> task, Slot* slot) {
  slot->emplace(co_await std::move(task));
}

template <typename A, typename B>
struct BothAwaiter {
  std::shared_ptr<BothState<A, B>> state;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) noexcept {
    state->waiter = h;
    return !state->arrive();
  }
  void await_resume() const noexcept {}
};

}  // namespace detail

template <typename A, typename B>
Task<std::pair<A, B>> whenBoth(Task<A> a, Task<B> b) {
  auto state = std::make_shared<detail::BothState<A, B>>();
  auto finish = [state](std::exception_ptr& slot) {
    return [state, &slot](std::exception_ptr error) {
      slot = error;
      if (state->arrive()) state->waiter.resume();
    };
  };
  spawn(detail::storeInto(std::move(a), &state->a), finish(state->errorA));
  spawn(detail::storeInto(std::move(b), &state->b), finish(state->errorB));
  co_await detail::BothAwaiter<A, B>{state};
  if (state->errorA) std::rethrow_exception(state->errorA);
  if (state->errorB) std::rethrow_exception(state->errorB);
  co_return std::pair<A, B>(std::move(*state->a), std::move(*state->b));
}

}  // namespace tavrine::runner
