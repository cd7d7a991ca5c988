// The desktop's one HTTP client. Every request the desktop core sends goes
// through it, and it refuses any URL outside its scope: the Cloudflare hosts
// of shell/http-scope.h, the origins of the user's own runners registered
// with allowRunnerOrigin, and a runner on this machine (http or https on
// 127.0.0.1, localhost or [::1], any port). Redirects are never followed
// blindly: each hop is checked against the same scope before it is sent.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/http.h"

namespace tavrine::app {

// A request (or a redirect) to a URL outside the scope; never sent.
class BlockedRequestError : public Error {
 public:
  using Error::Error;
};

// True when `url` is inside the scope above, given the registered origins
// ("https://host[:port]", lower case).
bool isDesktopHttpUrlAllowed(std::string_view url, const std::set<std::string>& runnerOrigins);

class DesktopHttpClient : public HttpClient {
 public:
  // Null transport: a CurlHttpClient that does not follow redirects itself.
  explicit DesktopHttpClient(std::shared_ptr<HttpClient> transport = nullptr);

  // Adds the origin of a saved runner (https only; throws Error otherwise).
  void allowRunnerOrigin(const std::string& url);
  bool isAllowed(std::string_view url) const;
  // Replaces what sends the checked requests, before the first one (test
  // servers reach workers.dev names through a local stand-in this way).
  void setTransport(std::shared_ptr<HttpClient> transport) { transport_ = std::move(transport); }

  // Throws BlockedRequestError "Blocked request to <url>: outside the allowed hosts." for a
  // URL (or a redirect target) outside the scope.
  Task<HttpResponse> fetch(HttpRequest request) override;

 private:
  std::shared_ptr<HttpClient> transport_;
  mutable std::mutex mutex_;
  std::set<std::string> runnerOrigins_;
};

// The process-wide client.
DesktopHttpClient& desktopHttpClient();

}  // namespace tavrine::app
