// Error types. Every error carries the exact user-facing text as what().
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrine {

// An error whose message is meant to be shown to the user as it stands.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that maps to an HTTP status (runner answers, remote refusals).
class HttpError : public Error {
 public:
  HttpError(int status, const std::string& message, std::string code = {})
      : Error(message), status_(status), code_(std::move(code)) {}
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  int status_;
  std::string code_;
};

// A body or stream that grew past its limit while it was read.
class BodyTooLargeError : public Error {
 public:
  using Error::Error;
};

enum class AbortKind { Aborted, TimedOut };

// An operation stopped by an AbortSignal (a user stop, a client gone, a
// time-out). `kind` tells a time-out from a plain abort.
class AbortError : public Error {
 public:
  explicit AbortError(std::string message = "The operation was aborted", AbortKind kind = AbortKind::Aborted)
      : Error(message), kind_(kind) {}
  AbortKind kind() const noexcept { return kind_; }
  bool timedOut() const noexcept { return kind_ == AbortKind::TimedOut; }

 private:
  AbortKind kind_;
};

// The text of a caught exception: what() of a std::exception, a thrown
// string as it is, `fallback` for anything else, "" for no exception.
std::string errorText(const std::exception_ptr& error, std::string_view fallback = "unknown error");

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int err);
// The same with the number, as file errors are shown to the user:
// "No such file or directory (os error 2)".
std::string osErrorText(int err);

}  // namespace tavrine
