#include "base/url.h"

#include <gtest/gtest.h>

using namespace tavrine;

TEST(Url, SplitKeepsThePartsAsWritten) {
  struct Case {
    const char* url;
    const char *scheme, *authority, *path, *query, *fragment, *hostAndPort;
  } cases[] = {
      {"https://u:p@Host:8080/a/b?x=1&y#top", "https", "u:p@Host:8080", "/a/b", "x=1&y", "top", "Host:8080"},
      {"https://h", "https", "h", "", "", "", "h"},
      {"https://h?q/x", "https", "h", "", "q/x", "", "h"},
      {"https://h#f?x", "https", "h", "", "", "f?x", "h"},
      {"/api/x?a=b", "", "", "/api/x", "a=b", "", ""},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    UrlView v = splitUrl(c.url);
    EXPECT_EQ(v.scheme, c.scheme) << c.url;
    EXPECT_EQ(v.authority, c.authority) << c.url;
    EXPECT_EQ(v.path, c.path) << c.url;
    EXPECT_EQ(v.query, c.query) << c.url;
    EXPECT_EQ(v.fragment, c.fragment) << c.url;
    EXPECT_EQ(v.hostAndPort(), c.hostAndPort) << c.url;
  }
}

TEST(Url, StrictParse) {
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
  EXPECT_EQ(parseUrlStrict("https://a.b")->target, "/");
  EXPECT_FALSE(parseUrlStrict("https://a.b")->port);
  for (const char* bad :
       {"http://[::1/x", "http://[::g]/", "http://h:65536/", "http://h:/", "http://h:8a/", "http://u@h/", "http://h./",
        "http://h\\x/", "http://h /", "1http://h/", "http:///x", "//h/x", "h/x", ""})
    EXPECT_FALSE(parseUrlStrict(bad)) << bad;
}

TEST(Url, PercentDecode) {
  struct Case {
    const char* text;
    bool plusIsSpace;
    const char* decoded;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},        {"%41%4", false, "A%4"}, {"%", false, "%"},
      {"%zz%4g", false, "%zz%4g"},          {"a+b", false, "a+b"},   {"a+b%2B", true, "a b+"},
      {"%E2%82%AC", false, "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.text, c.plusIsSpace), c.decoded) << c.text;
}

TEST(Url, EncodeUriComponent) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"my gw", "my%20gw"},       {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"-_.!~*'()", "-_.!~*'()"}, {"\xC3\xA9", "%C3%A9"},
      {"100%", "100%25"},         {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUriComponent(c.text), c.encoded) << c.text;
    EXPECT_EQ(percentDecode(encodeUriComponent(c.text)), c.text);
  }
}
