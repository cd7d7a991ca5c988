// Test helpers for calls that must fail: what they threw, checked by type
// and text in one line instead of a try/FAIL/catch block per case.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace tavrine::testing {

namespace detail {
// Runs `f` and hands the E it throws to `caught` while it is still the
// thrown object (a copy of a derived exception as E would lose its text).
// Records a test failure when `f` returns normally or throws something else.
template <class E, class F, class G>
void catchThrown(F&& f, G&& caught) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    caught(e);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << typeid(e).name() << " (\"" << e.what() << "\") instead of " << typeid(E).name();
    return;
  } catch (...) {
    ADD_FAILURE() << "threw a non-standard exception instead of " << typeid(E).name();
    return;
  }
  ADD_FAILURE() << "threw nothing; expected " << typeid(E).name();
}
}  // namespace detail

// The exception of type E that `f` throws, for checking its fields.
// Records a test failure and answers nullopt when `f` returns normally or
// throws something else.
template <class E = std::exception, class F>
std::optional<E> thrownBy(F&& f) {
  std::optional<E> out;
  detail::catchThrown<E>(std::forward<F>(f), [&](const E& e) { out.emplace(e); });
  return out;
}

// The what() of the E that `f` throws; "<nothing thrown>" (and a recorded
// failure) otherwise.
template <class E = std::exception, class F>
std::string thrownText(F&& f) {
  std::string text = "<nothing thrown>";
  detail::catchThrown<E>(std::forward<F>(f), [&](const E& e) { text = e.what(); });
  return text;
}

// Whatever `f` throws, for tests that branch on its type (see errorAs);
// null, and a recorded failure, when it throws nothing.
template <class F>
std::exception_ptr thrownError(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "threw nothing";
  return nullptr;
}

// The error as an E when it is one, else nullopt (no failure recorded).
template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

// The what() of whatever `f` throws, or "" when it returns normally: for
// calls that may or may not fail, such as two implementations compared.
template <class F>
std::string errorTextOf(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tavrine::testing

// EXPECT_THROW_TEXT(statement, "text"): the statement throws a
// std::exception whose what() is exactly the text.
#define EXPECT_THROW_TEXT(statement, text) EXPECT_EQ(::tavrine::testing::thrownText([&] { statement; }), (text))
// The same, for one exception type.
#define EXPECT_THROW_TYPED_TEXT(Type, statement, text) \
  EXPECT_EQ(::tavrine::testing::thrownText<Type>([&] { statement; }), (text))
