#include "runner/tools/egress.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrine::runner {
namespace {

const std::vector<std::string> ALLOWLIST = {" example.com", "", "xn--bcher-kva.example", "ports.example.net:8443 "};
const std::string ENTRIES = "example.com, xn--bcher-kva.example, ports.example.net:8443";

std::string notListed(const std::string& host) {
  return "Egress denied: " + host + " is not on the allowlist (" + ENTRIES +
         "). Ask the user to add it to EGRESS_ALLOWLIST if genuinely needed.";
}
const std::string IP = "Egress denied: IP address hosts are not allowed (";
const std::string USER_INFO = "Egress denied: URLs with user info are not allowed.";
const std::string ONLY_HTTPS = "Egress denied: only https URLs are allowed.";

TEST(Egress, RefusesHostileUrls) {
  struct Case {
    std::string url;
    std::string refusal;
  };
  const Case cases[] = {
      {"http://example.com/", ONLY_HTTPS},
      {"ftp://example.com/", ONLY_HTTPS},
      {"javascript:alert(1)", ONLY_HTTPS},
      {"localhost:8080/x", ONLY_HTTPS},
      {"https://example.com:8443/", "Egress denied: port 8443 is not allowed for example.com."},
      {"https://docs.example.com:80/", "Egress denied: port 80 is not allowed for docs.example.com."},
      {"https://ports.example.net:9443/", "Egress denied: port 9443 is not allowed for ports.example.net."},
      {"https://ports.example.net/", "Egress denied: port 443 is not allowed for ports.example.net."},
      {"https://example.com@evil.com/", USER_INFO},
      {"https://user:pass@example.com/", USER_INFO},
      {"https://allowed@evil", USER_INFO},
      {"https://127.0.0.1/", IP + "127.0.0.1)."},
      {"https://2130706433/", IP + "2130706433)."},
      {"https://0177.0.0.1/", IP + "0177.0.0.1)."},
      {"https://017700000001/", IP + "017700000001)."},
      {"https://0x7f.0.0.1/", IP + "0x7f.0.0.1)."},
      {"https://0x7F000001/", IP + "0x7f000001)."},
      {"https://example.com.0x7f/", IP + "example.com.0x7f)."},
      {"https://[::1]/", IP + "[::1])."},
      {"https://[::ffff:127.0.0.1]/", IP + "[::ffff:127.0.0.1])."},
      {"https://[::ffff:7f00:1]:443/", IP + "[::ffff:7f00:1])."},
      {"https://example.com./", notListed("example.com.")},
      {"https://docs.example.com.:443/", notListed("docs.example.com.")},
      {"https://EXAMPLE.COM.evil.net/", notListed("example.com.evil.net")},
      {"https://evilexample.com/", notListed("evilexample.com")},
      {"https://Evil-Example.com/", notListed("evil-example.com")},
      {"https://xn--exmple-cua.com/", notListed("xn--exmple-cua.com")},
      {"https://xn--gthub-n4a.example.com/", notListed("xn--gthub-n4a.example.com")},
      {"https://a.xn--evil.example.com/", notListed("a.xn--evil.example.com")},
      {"https://ex\xc3\xa4mple.com/", notListed("ex\xc3\xa4mple.com")},
      {"https://evil.com#@example.com", notListed("evil.com")},
      {"https://evil.com?@example.com", notListed("evil.com")},
      {"https://example.com\\@evil.com/", "Invalid URL: https://example.com\\@evil.com/"},
      {"https://exa%6dple.com/", "Invalid URL: https://exa%6dple.com/"},
      {"https://exa mple.com/", "Invalid URL: https://exa mple.com/"},
      {"https:example.com", "Invalid URL: https:example.com"},
      {"https:/example.com", "Invalid URL: https:/example.com"},
      {"//example.com/", "Invalid URL: //example.com/"},
      {"example.com", "Invalid URL: example.com"},
      {"", "Invalid URL: "},
  };
  for (const auto& c : cases) {
    EgressCheck check = checkEgressUrl(c.url, ALLOWLIST);
    EXPECT_FALSE(check.url) << c.url;
    EXPECT_EQ(check.refusal, c.refusal) << c.url;
  }
  EXPECT_EQ(parseAllowedHttpsUrl(Json(42), ALLOWLIST).refusal, "Invalid URL: ");
}

TEST(Egress, AllowsEntriesAndTheirSubdomains) {
  struct Case {
    std::string url;
    std::string href;
    std::string authority;
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com/", "example.com"},
      {" https://Docs.EXAMPLE.com/a/b?q=1#top ", "https://docs.example.com/a/b?q=1#top", "docs.example.com"},
      {"HTTPS://example.com:443/x", "https://example.com/x", "example.com"},
      {"https://127.0.0.1.example.com/", "https://127.0.0.1.example.com/", "127.0.0.1.example.com"},
      {"https://example.com?q", "https://example.com/?q", "example.com"},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9", "example.com"},
      {"https://www.xn--bcher-kva.example/", "https://www.xn--bcher-kva.example/", "www.xn--bcher-kva.example"},
      {"https://cdn.ports.example.net:8443/p", "https://cdn.ports.example.net:8443/p", "cdn.ports.example.net:8443"},
  };
  for (const auto& c : cases) {
    EgressCheck check = checkEgressUrl(c.url, ALLOWLIST);
    ASSERT_TRUE(check.url) << c.url << ": " << check.refusal;
    EXPECT_EQ(check.url->href(), c.href);
    EXPECT_EQ(check.url->authority(), c.authority);
  }
  EgressCheck withFragment = checkEgressUrl("https://example.com/p?q#f", ALLOWLIST);
  EXPECT_EQ(withFragment.url->requestUrl(), "https://example.com/p?q");
  EXPECT_EQ(withFragment.url->path, "/p");
}

TEST(Egress, ResolvesReferencesLikeABrowser) {
  const EgressUrl base = *checkEgressUrl("https://example.com/a/b?q#f", ALLOWLIST).url;
  const std::pair<std::string, std::string> cases[] = {
      {"c", "https://example.com/a/c"},
      {"../c", "https://example.com/c"},
      {"../../../c", "https://example.com/c"},
      {"./", "https://example.com/a/"},
      {"/x/./y/../z?k", "https://example.com/x/z?k"},
      {"?n", "https://example.com/a/b?n"},
      {"#g", "https://example.com/a/b?q#g"},
      {"", "https://example.com/a/b?q"},
      {"//other.com/p", "https://other.com/p"},
      {"http://plain.example.com/", "http://plain.example.com/"},
      {" /tab\tbed ", "https://example.com/tabbed"},
  };
  for (const auto& [reference, resolved] : cases) EXPECT_EQ(resolveUrl(base, reference), resolved) << reference;
}

TEST(Egress, BrowserPatternsMatchWhatTheCheckAllows) {
  auto patterns = allowRequestPatterns(ALLOWLIST);
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0], "^https://([^/?#]+\\.)?example\\.com(:443)?([/?#]|$)");
  EXPECT_EQ(patterns[2], "^https://([^/?#]+\\.)?ports\\.example\\.net:8443([/?#]|$)");
  const std::pair<std::string, bool> urls[] = {
      {"https://example.com", true},
      {"https://cdn.example.com/x.js", true},
      {"https://example.com:443?x", true},
      {"https://example.com:8443/", false},
      {"https://example.com.evil.net/", false},
      {"https://evilexample.com/", false},
      {"http://example.com/", false},
      {"https://ports.example.net:8443/", true},
      {"https://ports.example.net/", false},
  };
  for (const auto& [url, allowed] : urls) {
    bool matched = false;
    for (const auto& p : patterns) matched = matched || std::regex_search(url, std::regex(p));
    EXPECT_EQ(matched, allowed) << url;
  }
}

TEST(Egress, SettingListsAndHostText) {
  EXPECT_EQ(splitSettingList(" docs.a.com, ,B.org ,"), (std::vector<std::string>{"docs.a.com", "B.org"}));
  EXPECT_EQ(allowlistText({" ", ""}), "none");
  EXPECT_EQ(allowlistText(ALLOWLIST), ENTRIES);
  EXPECT_TRUE(isAllowedHost("a.b.example.com", std::nullopt, ALLOWLIST));
  EXPECT_FALSE(isAllowedHost("aexample.com", std::nullopt, ALLOWLIST));
}

}  // namespace
}  // namespace tavrine::runner
