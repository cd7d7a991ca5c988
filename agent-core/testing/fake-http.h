// An HttpClient that answers from a handler, for provider tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/http.h"

namespace tavrine::fakes {

class FakeHttpClient : public HttpClient {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}
  Task<HttpResponse> fetch(HttpRequest request) override;
  const std::vector<HttpRequest>& requests() const { return requests_; }

 private:
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

// A response whose body streams `body` in chunks of `chunkSize` bytes.
HttpResponse makeResponse(int status, std::string body, HttpHeaders headers = {}, std::size_t chunkSize = 64 * 1024);

}  // namespace tavrine::fakes
