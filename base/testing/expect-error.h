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

// The exception of type E that `f` throws. Records a test failure and
// answers nullopt when `f` returns normally or throws something else.
template <class E = std::exception, class F>
std::optional<E> thrownBy(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << typeid(e).name() << " (\"" << e.what() << "\") instead of " << typeid(E).name();
    return std::nullopt;
  } catch (...) {
    ADD_FAILURE() << "threw a non-standard exception instead of " << typeid(E).name();
    return std::nullopt;
  }
  ADD_FAILURE() << "threw nothing; expected " << typeid(E).name();
  return std::nullopt;
}

// The text of the E that `f` throws; "<nothing thrown>" (and a recorded
// failure) otherwise.
template <class E = std::exception, class F>
std::string thrownText(F&& f) {
  auto e = thrownBy<E>(std::forward<F>(f));
  return e ? std::string(e->what()) : std::string("<nothing thrown>");
}

}  // namespace tavrine::testing

// EXPECT_THROW_TEXT(statement, "text"): the statement throws a
// std::exception whose what() is exactly the text.
#define EXPECT_THROW_TEXT(statement, text) EXPECT_EQ(::tavrine::testing::thrownText([&] { statement; }), (text))
// The same, for one exception type.
#define EXPECT_THROW_TYPED_TEXT(Type, statement, text) \
  EXPECT_EQ(::tavrine::testing::thrownText<Type>([&] { statement; }), (text))
