#include <gtest/gtest.h>

#include "base/url-policy.h"

using namespace tavrine;

TEST(UrlPolicy, AllowedUrls) {
  for (const char* url : {
           "https://api.cloudflare.com/client/v4/accounts",
           "https://api.cloudflare.com",
           "https://api.cloudflare.com?page=2",
           "HTTPS://API.Cloudflare.COM/client/v4/user/tokens/verify",
           "https://api.cloudflare.com:443/client/v4",
           "https://dash.cloudflare.com/oauth2/token",
           "https://tavrine-runner.my-sub.workers.dev/api/status",
           "https://a.workers.dev/",
           "https://a.b.workers.dev/x#frag@evil.com",
           "https://xn--80ak6aa92e.workers.dev/",
       }) {
    EXPECT_TRUE(isAllowedHttpUrl(url)) << url;
  }
}

TEST(UrlPolicy, RefusedUrls) {
  for (const char* url : {
           // Other schemes and ports.
           "http://api.cloudflare.com/client/v4",
           "http://x.workers.dev/",
           "wss://x.workers.dev/ws",
           "ftp://api.cloudflare.com/",
           "https://api.cloudflare.com:8443/",
           "https://x.workers.dev:80/",
           "https://api.cloudflare.com:/",
           "https://api.cloudflare.com:99999/",
           // Look-alike hosts.
           "https://evil-workers.dev/",
           "https://workers.dev.evil.com/",
           "https://workers.dev/",
           "https://.workers.dev/",
           "https://x..workers.dev/",
           "https://api.cloudflare.com.evil.com/",
           "https://evilapi.cloudflare.com/",
           "https://cloudflare.com/",
           "https://x.workers.dev.",
           "https://api.cloudflare.com./",
           "https://x.workers.dev%2eevil.com/",
           "https://-x.workers.dev/",
           // User info, either way round.
           "https://api.cloudflare.com@evil.com/",
           "https://evil.com@api.cloudflare.com/",
           "https://user:pw@x.workers.dev/",
           "https://:@api.cloudflare.com/",
           // Readings that differ between parsers.
           "https://evil.com\\@api.cloudflare.com/",
           "https://evil.com\\.workers.dev/",
           "https:///api.cloudflare.com/",
           "https://api.cloud\nflare.com/",
           "https://api.cloudflare.com /",
           " https://api.cloudflare.com/",
           "https://api.cloudflare.com/\t",
           "https://api.cloudfl\xc3\xa4re.com/",
           "https://x.workers.dev\xe3\x80\x82/",
           // Addresses and malformed input.
           "https://127.0.0.1/",
           "https://[::1]/",
           "https://",
           "api.cloudflare.com/client/v4",
           "",
           "https:api.cloudflare.com",
           "//api.cloudflare.com/",
       }) {
    EXPECT_FALSE(isAllowedHttpUrl(url)) << url;
  }
}

TEST(UrlPolicy, StrictParse) {
  auto p = parseUrlStrict("HTTP://Example.COM:8080?q=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->target, "/?q=1");
  auto v6 = parseUrlStrict("http://[::1]:8787/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 8787);
  EXPECT_FALSE(parseUrlStrict("http://[::1/x"));
  EXPECT_TRUE(isWorkersDevHost("a.workers.dev"));
  EXPECT_FALSE(isWorkersDevHost("workers.dev"));
  EXPECT_FALSE(isWorkersDevHost("aworkers.dev"));
}
