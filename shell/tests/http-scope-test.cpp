#include <gtest/gtest.h>

#include "shell/http-scope.h"

using namespace tavrine::shell;

TEST(HttpScope, AllowedUrls) {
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

TEST(HttpScope, RefusedUrls) {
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

TEST(HttpScope, WorkersDevHosts) {
  EXPECT_TRUE(isWorkersDevHost("a.workers.dev"));
  EXPECT_TRUE(isWorkersDevHost("a.b.workers.dev"));
  EXPECT_FALSE(isWorkersDevHost("workers.dev"));
  EXPECT_FALSE(isWorkersDevHost("aworkers.dev"));
  EXPECT_FALSE(isWorkersDevHost(".workers.dev"));
}
