// HTTP types and the client interface shared by the desktop (libcurl) and the
// runner (the host's fetch). Bodies stream in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "base/task.h"

namespace tavrine {

// Header list with case-insensitive lookup; names keep the case given.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every header of that name.
  void set(std::string name, std::string value);
  void append(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A body read chunk by chunk. `read` answers nullopt at the end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::optional<std::string>> read() = 0;
  // Stops the stream early; later reads answer nullopt.
  virtual void cancel() {}
};

// Cancels a stream when the scope ends, however it ends (a limit thrown,
// an abort, a normal finish: cancelling an ended stream does nothing).
class StreamCancelGuard {
 public:
  explicit StreamCancelGuard(ByteStream& stream) : stream_(stream) {}
  ~StreamCancelGuard() {
    try {
      stream_.cancel();
    } catch (...) {
    }
  }
  StreamCancelGuard(const StreamCancelGuard&) = delete;
  StreamCancelGuard& operator=(const StreamCancelGuard&) = delete;

 private:
  ByteStream& stream_;
};

// A stream over bytes already in memory, in chunks of at most `chunkSize`.
class StringByteStream final : public ByteStream {
 public:
  explicit StringByteStream(std::string data, std::size_t chunkSize = 64 * 1024)
      : data_(std::move(data)), chunk_(chunkSize ? chunkSize : 1) {}
  Task<std::optional<std::string>> read() override;
  void cancel() override { offset_ = data_.size(); }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// Reads a whole stream; throws BodyTooLargeError once more than `limit` bytes
// have arrived (counted while reading, the stream is cancelled).
Task<std::string> readAll(ByteStream& stream, std::size_t limit,
                          std::string tooLargeMessage = "response body is too large");

// What a client does with a redirect answer: its own default (libcurl hands
// it back, the host's fetch follows it), follow it, or hand it back as it is
// so that the caller can check the next address before going there.
enum class RedirectMode { Default, Follow, Manual };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  AbortSignalPtr signal;  // may be null
  RedirectMode redirect = RedirectMode::Default;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;
  HttpHeaders headers;
  std::unique_ptr<ByteStream> body;  // never null for a received response

  bool ok() const { return status >= 200 && status < 300; }
  // Whole body as text, bounded by `limit` bytes.
  Task<std::string> text(std::size_t limit = 16 * 1024 * 1024) { return readAll(*body, limit); }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Answers once the status and headers are in; the body streams after.
  // Network failures throw Error; an abort throws the signal's reason.
  virtual Task<HttpResponse> fetch(HttpRequest request) = 0;
};

}  // namespace tavrine
