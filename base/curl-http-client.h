// Native HttpClient over libcurl: bodies stream chunk by chunk with
// back-pressure, abort signals stop the transfer at once, and connect, idle
// and total time-outs are enforced. One background thread runs every
// transfer and keeps finished requests' connections open for the next request
// to the same origin; `fetch` and body reads block the calling thread until
// they have an answer.
#pragma once

#if defined(__wasm__)
#error "the wasm build uses the host's fetch"
#endif

#include <cstddef>
#include <cstdint>

#include "base/http.h"

namespace tavrine {

struct CurlHttpClientOptions {
  std::int64_t connectTimeoutMs = 30000;
  // Fails the transfer when no byte arrives for this long (0: never).
  std::int64_t idleTimeoutMs = 0;
  // Fails the whole transfer after this long (0: never; use an abort signal
  // for per-request limits).
  std::int64_t totalTimeoutMs = 0;
  // Bytes received but not yet read before the download pauses.
  std::size_t maxBufferedBytes = 1024 * 1024;
  bool followRedirects = false;
};

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  Task<HttpResponse> fetch(HttpRequest request) override;

 private:
  CurlHttpClientOptions options_;
};

}  // namespace tavrine
