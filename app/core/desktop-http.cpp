/*
 * Puts every desktop request through isDesktopHttpUrlAllowed and follows redirects itself, one hop
 * at a time. fetch checks the URL and sends it to the transport with redirects switched off. On a
 * redirect it resolves the Location, checks the target, strips credentials when the origin changes
 * and rewrites the method where needed, then loops. allowRunnerOrigin and isAllowed share the set
 * of registered runner origins under one mutex.
 */
#include "app/core/desktop-http.h"

#include <utility>

#include "base/curl-http-client.h"
#include "base/errors.h"
#include "base/url.h"
#include "shell/http-scope.h"

namespace tavrine::app {
namespace {

constexpr int MAX_REDIRECTS = 20;

// Matches exact text only; the IPv6 loopback matches only in its bracketed form.
bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// "scheme://host[:port]" with the default port left out.
std::string originOf(const Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  const std::uint16_t defaultPort = url.scheme == "https" ? 443 : 80;
  if (url.port && *url.port != defaultPort) origin += ":" + std::to_string(*url.port);
  return origin;
}

std::optional<std::string> originOf(std::string_view text) {
  auto url = parseUrlStrict(text);
  if (!url) return std::nullopt;
  return originOf(*url);
}

BlockedRequestError blocked(std::string_view url) {
  return BlockedRequestError("Blocked request to " + std::string(url) + ": outside the allowed hosts.");
}

// Where a Location header points, resolved against the URL that answered.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  if (parseUrlStrict(location)) return location;
  auto parts = parseUrlStrict(base);
  if (!parts || location.empty()) return std::nullopt;
  if (location.starts_with("//")) return parts->scheme + ":" + location;
  const std::string origin =
      parts->scheme + "://" + parts->host + (parts->port ? ":" + std::to_string(*parts->port) : "");
  if (location.front() == '/') return origin + location;
  // A relative path: replaces the last segment of the base path.
  std::string path = parts->target.substr(0, parts->target.find_first_of("?#"));
  // When the path has no '/', rfind returns npos and npos + 1 wraps to 0, so the location follows
  // the origin directly.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// A URL passes when the shell scope allows it, when it is http or https to a loopback host on any
// port, or when it is https to a registered origin. Plain http to a registered origin is refused.
bool isDesktopHttpUrlAllowed(std::string_view url, const std::set<std::string>& runnerOrigins) {
  if (shell::isAllowedHttpUrl(url)) return true;
  auto parts = parseUrlStrict(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) return false;
  if (isLoopbackHost(parts->host)) return true;
  return parts->scheme == "https" && runnerOrigins.contains(originOf(*parts));
}

DesktopHttpClient::DesktopHttpClient(std::shared_ptr<HttpClient> transport) : transport_(std::move(transport)) {
  if (!transport_) transport_ = std::make_shared<CurlHttpClient>();
}

void DesktopHttpClient::allowRunnerOrigin(const std::string& url) {
  auto parts = parseUrlStrict(url);
  // Loopback runners always pass the scope check, so they are not added to the set.
  if (parts && (parts->scheme == "http" || parts->scheme == "https") && isLoopbackHost(parts->host)) return;
  if (!parts || parts->scheme != "https") throw Error("A runner address must be an https URL: " + url);
  std::lock_guard<std::mutex> lock(mutex_);
  runnerOrigins_.insert(originOf(*parts));
}

bool DesktopHttpClient::isAllowed(std::string_view url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isDesktopHttpUrlAllowed(url, runnerOrigins_);
}

Task<HttpResponse> DesktopHttpClient::fetch(HttpRequest request) {
  // In manual mode every response, redirects included, goes back to the caller unchanged.
  const bool follow = request.redirect != RedirectMode::Manual;
  for (int hop = 0;; ++hop) {
    if (!isAllowed(request.url)) throw blocked(request.url);
    HttpRequest sent = request;
    // The transport never follows a redirect itself, so every hop has to pass the scope check at
    // the top of the loop.
    sent.redirect = RedirectMode::Manual;
    HttpResponse response = co_await transport_->fetch(std::move(sent));
    auto location = response.headers.get("location");
    if (!follow || !isRedirect(response.status) || !location) co_return response;
    // hop counts the redirects already followed: up to 20 are followed, and a redirect answering
    // the 21st request throws.
    if (hop == MAX_REDIRECTS) throw Error("Too many redirects from " + request.url);
    // The body of the redirect response is never read, so it is cancelled before the next hop.
    response.body->cancel();
    auto next = resolveLocation(request.url, *location);
    if (!next) throw Error("Invalid redirect location from " + request.url);
    if (!isAllowed(*next)) throw blocked(*next);
    // Credentials stay with the origin they were given for.
    if (originOf(*next) != originOf(request.url)) {
      request.headers.remove("authorization");
      request.headers.remove("cookie");
    }
    // After a 303, and after a 301 or 302 to a POST, the request becomes a GET without a body (a
    // HEAD stays HEAD). A 307 or 308 keeps both the method and the body.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      request.headers.remove("content-type");
      request.headers.remove("content-length");
    }
    request.url = *next;
  }
}

DesktopHttpClient& desktopHttpClient() {
  static DesktopHttpClient client;
  return client;
}

}  // namespace tavrine::app
