#include "agent-core/testing/fake-http.h"

namespace tavrine::fakes {

Task<HttpResponse> FakeHttpClient::fetch(HttpRequest request) {
  if (request.signal) request.signal->throwIfAborted();
  requests_.push_back(request);
  co_return handler_(requests_.back());
}

HttpResponse makeResponse(int status, std::string body, HttpHeaders headers, std::size_t chunkSize) {
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::make_unique<StringByteStream>(std::move(body), chunkSize);
  return r;
}

}  // namespace tavrine::fakes
