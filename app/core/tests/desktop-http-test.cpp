/*
 * Checks DesktopHttpClient's host scope and its redirect handling. isAllowed is tested against a
 * table of URLs. fetch is tested through RecordingTransport, which stands in for the network and
 * records what reaches it, and through FakeRunner, a local server scripted with per-path replies,
 * to walk redirect chains. Together they show that a URL outside the scope throws
 * BlockedRequestError before any request is sent, whether it is the first URL or a redirect
 * target.
 */
#include "app/core/desktop-http.h"

#include <gtest/gtest.h>

#include "app/core/tests/connection-fake-runner.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

TEST(DesktopHttpClient, ScopeIsCloudflareTheSavedRunnersAndLoopback) {
  DesktopHttpClient client;
  // Only the origin counts: the host is lowercased and the path dropped. The table then shows that
  // :443 matches while other ports, plain http and subdomains do not.
  client.allowRunnerOrigin("https://Runner.Example.com/some/path");
  const std::pair<const char*, bool> rows[] = {
      {"https://api.cloudflare.com/client/v4/accounts", true},
      {"https://dash.cloudflare.com/", true},
      {"https://tavrine.someone.workers.dev/api/auth", true},
      {"http://api.cloudflare.com/client/v4", false},
      {"https://api.cloudflare.com:8443/", false},
      {"https://evil.com/", false},
      {"https://api.cloudflare.com.evil.com/", false},
      {"https://runner.example.com/api/config", true},
      {"https://runner.example.com:443/api/config", true},
      {"https://runner.example.com:8443/api/config", false},
      {"http://runner.example.com/api/config", false},
      {"https://sub.runner.example.com/", false},
      {"http://127.0.0.1:8787/api/auth", true},
      {"https://127.0.0.1:1/", true},
      {"http://localhost:65535/", true},
      {"http://[::1]:9000/", true},
      {"http://127.0.0.1.evil.com/", false},
      {"http://localhost.evil.com:8787/", false},
      {"http://127.0.0.2:8787/", false},
      {"ftp://127.0.0.1/", false},
      {"https://user@api.cloudflare.com/", false},
      {"http://user:pw@127.0.0.1:8787/", false},
      {"https://evil.com@runner.example.com/", false},
      {"https://api.cloudflare.com\\@evil.com/", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(client.isAllowed(url), allowed) << url;
  // A runner origin must be https when it is registered, not only when it is fetched.
  EXPECT_THROW_TEXT(client.allowRunnerOrigin("http://runner.example.com"),
                    "A runner address must be an https URL: http://runner.example.com");
}

// Records what reaches the network and answers 200.
class RecordingTransport : public HttpClient {
 public:
  std::vector<std::string> urls;
  Task<HttpResponse> fetch(HttpRequest request) override {
    urls.push_back(request.url);
    HttpResponse response;
    response.status = 200;
    response.body = std::make_unique<StringByteStream>("ok");
    co_return response;
  }
};

TEST(DesktopHttpClient, RefusedUrlNeverReachesTheNetwork) {
  auto transport = std::make_shared<RecordingTransport>();
  // The client wraps this transport, so any URL the scope check lets through shows up in urls.
  DesktopHttpClient client(transport);
  HttpRequest request;
  request.url = "https://evil.com/steal";
  EXPECT_THROW_TYPED_TEXT(BlockedRequestError, syncWait(client.fetch(request)),
                          "Blocked request to https://evil.com/steal: outside the allowed hosts.");
  // The transport saw nothing, so the check ran before any send.
  EXPECT_TRUE(transport->urls.empty());
  request.url = "https://api.cloudflare.com/client/v4/user";
  EXPECT_EQ(syncWait(client.fetch(request)).status, 200);
  EXPECT_EQ(transport->urls, std::vector<std::string>{request.url});
}

struct Redirects : ::testing::Test {
  FakeRunner server;
  DesktopHttpClient client;
  // Every request carries an authorization header, so the tests can see whether a redirect
  // forwards it.
  HttpRequest request(const std::string& path, RedirectMode mode = RedirectMode::Default) {
    HttpRequest r;
    r.url = server.url() + path;
    r.headers.set("authorization", "Bearer pw");
    r.redirect = mode;
    return r;
  }
};

TEST_F(Redirects, RedirectOutsideTheScopeIsNotFollowed) {
  server.script("/hop", {{302, "", "", "https://evil.com/collect"}});
  EXPECT_THROW_TYPED_TEXT(BlockedRequestError, syncWait(client.fetch(request("/hop"))),
                          "Blocked request to https://evil.com/collect: outside the allowed hosts.");
  // Only the first hop reached the server, so the target was checked before it was fetched.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Redirects, RedirectInsideTheScopeIsFollowedWithoutCarryingCredentialsAcross) {
  // The same port under the name localhost, a different origin from the server's own URL.
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port()) + "/other";
  // A relative Location is resolved against the current URL, so this hop stays on the same origin.
  server.script("/hop", {{301, "", "", "/same"}});
  server.script("/same", {{307, "", "", elsewhere}});
  server.script("/other", {{200, "landed"}});
  HttpResponse response = syncWait(client.fetch(request("/hop")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(syncWait(response.text()), "landed");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/same");
  EXPECT_EQ(requests[1].authorization, "Bearer pw");  // same origin
  EXPECT_EQ(requests[2].path, "/other");
  EXPECT_EQ(requests[2].authorization, "");  // 127.0.0.1 -> localhost is another origin
}

TEST_F(Redirects, ManualModeHandsTheRedirectBack) {
  server.script("/hop", {{302, "", "", "https://evil.com/"}});
  // Manual mode returns the 302 untouched, even though its target lies outside the scope.
  HttpResponse response = syncWait(client.fetch(request("/hop", RedirectMode::Manual)));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("location"), "https://evil.com/");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Redirects, RedirectLoopEnds) {
  server.script("/loop", {{302, "", "", "/loop"}});
  EXPECT_THROW_TEXT(syncWait(client.fetch(request("/loop"))), "Too many redirects from " + server.url() + "/loop");
  // 21 requests: the original one plus 20 followed redirects, after which the client gives up.
  EXPECT_EQ(server.requests().size(), 21u);
}

}  // namespace
}  // namespace tavrine::app
