// Test set-ups against a fake Cloudflare on loopback: requests for
// https://<name>.workers.dev go to the fake's edge instead, naming the host
// in the Host header, so a runner the fake deployed answers as it would on
// workers.dev. The window installs it only with --self-test-page and
// TAVRINE_SELF_TEST_WORKERS_DEV, the test page server with its edge
// option; the desktop's scope check still sees the real address.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/curl-http-client.h"
#include "base/url.h"
#include "shell/http-scope.h"

namespace tavrine::app {

class SelfTestWorkersDevEdge final : public HttpClient {
 public:
  explicit SelfTestWorkersDevEdge(std::string edge) : edge_(std::move(edge)) {
    while (!edge_.empty() && edge_.back() == '/') edge_.pop_back();
  }

  Task<HttpResponse> fetch(HttpRequest request) override {
    auto url = parseUrlStrict(request.url);
    if (url && url->scheme == "https" && !url->port && shell::isWorkersDevHost(url->host)) {
      request.headers.set("host", url->host);
      request.url = edge_ + url->target;
    }
    co_return co_await curl_.fetch(std::move(request));
  }

 private:
  std::string edge_;
  CurlHttpClient curl_;
};

}  // namespace tavrine::app
