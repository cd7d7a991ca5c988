#include "runner/tools/web-tools.h"

#include <gtest/gtest.h>

#include "agent-core/testing/fake-http.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/text.h"
#include "runner/tools/tool-util.h"
#include "runner/usage.h"

namespace tavrine::runner {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

const std::vector<std::string> ALLOWLIST = {"example.com", "docs.dev"};
const std::string ENTRIES = "example.com, docs.dev";

std::string notListed(const std::string& host) {
  return "Egress denied: " + host + " is not on the allowlist (" + ENTRIES +
         "). Ask the user to add it to EGRESS_ALLOWLIST if genuinely needed.";
}

// A body that never ends, recording how much of it was read.
struct EndlessState {
  std::size_t served = 0;
  bool cancelled = false;
  std::function<void(std::size_t reads)> onRead;
};
class EndlessStream : public ByteStream {
 public:
  explicit EndlessStream(std::shared_ptr<EndlessState> state) : state_(std::move(state)) {}
  Task<std::optional<std::string>> read() override {
    if (state_->cancelled) co_return std::nullopt;
    state_->served += 65536;
    if (state_->onRead) state_->onRead(state_->served / 65536);
    co_return std::string(65536, 'x');
  }
  void cancel() override { state_->cancelled = true; }

 private:
  std::shared_ptr<EndlessState> state_;
};

HttpResponse endless(std::shared_ptr<EndlessState> state, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = std::make_unique<EndlessStream>(std::move(state));
  return r;
}

HttpResponse redirect(int status, std::optional<std::string> location) {
  HttpHeaders headers;
  if (location) headers.set("location", *location);
  return makeResponse(status, "moved", headers);
}

class FakeBrowser : public BrowserRendering {
 public:
  using Handler = std::function<HttpResponse(const std::string& action, const Json& options)>;
  explicit FakeBrowser(Handler handler) : handler_(std::move(handler)) {}
  Task<HttpResponse> quickAction(std::string action, Json options, AbortSignalPtr) override {
    calls.emplace_back(action, options);
    co_return handler_(calls.back().first, calls.back().second);
  }
  std::vector<std::pair<std::string, Json>> calls;

 private:
  Handler handler_;
};

class FakeSearch : public AiSearch {
 public:
  explicit FakeSearch(std::string answer) : answer_(std::move(answer)) {}
  Task<std::string> search(Json request, AbortSignalPtr) override {
    requests.push_back(request);
    if (onSearch) onSearch();
    co_return answer_;
  }
  std::vector<Json> requests;
  std::function<void()> onSearch;

 private:
  std::string answer_;
};

struct WebFixture : ::testing::Test {
  int costly = 0;
  WebToolsConfig config(HttpClient* http = nullptr, BrowserRendering* browser = nullptr, AiSearch* search = nullptr) {
    WebToolsConfig c(ALLOWLIST);
    c.http = http;
    c.browser = browser;
    c.aiSearch = search;
    if (search) c.aiSearchInstanceIds = {"docs-index", "blog"};
    c.runCostly = [this](const CostlyWork& work) {
      ++costly;
      return work();
    };
    return c;
  }
};

// ------------------------------------------------------------------ fetch_url

using FetchUrl = WebFixture;

TEST_F(FetchUrl, AnswersStatusHostPathAndBody) {
  FakeHttpClient http([](const HttpRequest&) { return makeResponse(200, "hello"); });
  auto text = syncWait(executeFetchUrl(Json{{"url", "https://Docs.dev/guide?x=1#part"}}, config(&http), nullptr));
  EXPECT_EQ(text, "HTTP 200 docs.dev/guide\n\nhello");
  ASSERT_EQ(http.requests().size(), 1u);
  const HttpRequest& sent = http.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, "https://docs.dev/guide?x=1");
  EXPECT_EQ(sent.redirect, RedirectMode::Manual);
  EXPECT_EQ(sent.headers.get("user-agent"), "tavrine-agent");
  EXPECT_EQ(sent.headers.get("accept"), "text/html,text/plain,application/json;q=0.9,*/*;q=0.5");
  EXPECT_EQ(costly, 0);
}

TEST_F(FetchUrl, ChecksEveryRedirectBeforeFollowingIt) {
  struct Case {
    std::vector<std::pair<int, std::optional<std::string>>> answers;  // 200 ends with body "done"
    std::string expected;
    std::vector<std::string> requested;
  };
  const std::string start = "https://example.com/start";
  std::vector<std::pair<int, std::optional<std::string>>> sixRedirects(6, {302, "/again"});
  std::vector<std::pair<int, std::optional<std::string>>> fiveRedirects(5, {302, "/again"});
  fiveRedirects.emplace_back(200, std::nullopt);
  const Case cases[] = {
      {{{302, "next?a=1"}, {200, {}}}, "HTTP 200 example.com/next\n\ndone", {start, "https://example.com/next?a=1"}},
      {{{301, "https://cdn.example.com/x"}, {200, {}}},
       "HTTP 200 cdn.example.com/x\n\ndone",
       {start, "https://cdn.example.com/x"}},
      {{{303, "https://evil.com/"}}, notListed("evil.com"), {start}},
      {{{307, "https://example.com.evil.com/"}}, notListed("example.com.evil.com"), {start}},
      {{{308, "http://example.com/"}}, "Egress denied: only https URLs are allowed.", {start}},
      {{{302, "https://127.0.0.1/"}}, "Egress denied: IP address hosts are not allowed (127.0.0.1).", {start}},
      {{{302, "https://user@example.com/"}}, "Egress denied: URLs with user info are not allowed.", {start}},
      {{{302, std::nullopt}}, "HTTP 302 example.com/start\n\nmoved", {start}},
      {{{304, "/elsewhere"}}, "HTTP 304 example.com/start\n\nmoved", {start}},
      {sixRedirects, "Egress denied: more than 5 redirects.", std::vector<std::string>(6, "")},
      {fiveRedirects, "HTTP 200 example.com/again\n\ndone", std::vector<std::string>(6, "")},
  };
  for (const auto& c : cases) {
    std::size_t index = 0;
    FakeHttpClient http([&](const HttpRequest&) {
      auto [status, location] = c.answers.at(index++);
      return status == 200 ? makeResponse(200, "done") : redirect(status, location);
    });
    EXPECT_EQ(syncWait(executeFetchUrl(Json{{"url", start}}, config(&http), nullptr)), c.expected);
    ASSERT_EQ(http.requests().size(), c.requested.size()) << c.expected;
    for (std::size_t i = 0; i < c.requested.size(); ++i) {
      if (!c.requested[i].empty()) EXPECT_EQ(http.requests()[i].url, c.requested[i]);
    }
  }
}

TEST_F(FetchUrl, CapsTheBodyWhileReading) {
  const std::pair<std::size_t, bool> sizes[] = {{250000, true}, {200000, true}, {199999, false}};
  for (auto [length, capped] : sizes) {
    const std::size_t size = length;
    FakeHttpClient http([&](const HttpRequest&) { return makeResponse(200, std::string(size, 'b'), {}, 7000); });
    auto text = syncWait(executeFetchUrl(Json{{"url", "https://example.com/big"}}, config(&http), nullptr));
    std::string expected = "HTTP 200 example.com/big\n\n" + std::string(std::min(size, MAX_BYTES), 'b');
    if (capped) expected += "\n\u2026[response capped]";
    EXPECT_EQ(text, expected) << size;
  }

  auto state = std::make_shared<EndlessState>();
  FakeHttpClient http([&](const HttpRequest&) { return endless(state); });
  auto text = syncWait(executeFetchUrl(Json{{"url", "https://example.com/stream"}}, config(&http), nullptr));
  EXPECT_TRUE(text.ends_with("x\n\u2026[response capped]"));
  EXPECT_LE(state->served, MAX_BYTES + 65536);
  EXPECT_TRUE(state->cancelled);
}

TEST_F(FetchUrl, AbortWhileReadingCancelsTheBody) {
  AbortController controller;
  auto state = std::make_shared<EndlessState>();
  state->onRead = [&](std::size_t reads) {
    if (reads == 2) controller.abort();
  };
  FakeHttpClient http([&](const HttpRequest&) { return endless(state); });
  EXPECT_THROW_TYPED_TEXT(
      AbortError, syncWait(executeFetchUrl(Json{{"url", "https://example.com/"}}, config(&http), controller.signal())),
      "The operation was aborted");
  EXPECT_TRUE(state->cancelled);
  EXPECT_EQ(state->served, 2u * 65536);
}

// ------------------------------------------------------- fetch_url_rendered

using Rendered = WebFixture;

TEST_F(Rendered, AsksForMarkdownUnderTheAllowlistAsOneCostlyCall) {
  FakeBrowser browser([](const std::string&, const Json&) {
    return makeResponse(200, R"({"success":true,"result":"# Title\n\nBody"})");
  });
  auto text =
      syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev/a?b#c"}}, config(nullptr, &browser), nullptr));
  EXPECT_EQ(text, "Rendered docs.dev/a\n\n# Title\n\nBody");
  EXPECT_EQ(costly, 1);
  ASSERT_EQ(browser.calls.size(), 1u);
  EXPECT_EQ(browser.calls[0].first, "markdown");
  const Json& options = browser.calls[0].second;
  EXPECT_EQ(options["url"], "https://docs.dev/a?b#c");
  EXPECT_EQ(options["allowRequestPattern"], Json({"^https://([^/?#]+\\.)?example\\.com(:443)?([/?#]|$)",
                                                  "^https://([^/?#]+\\.)?docs\\.dev(:443)?([/?#]|$)"}));
  EXPECT_EQ(options["gotoOptions"], (Json{{"waitUntil", "networkidle2"}, {"timeout", 30000}}));
}

TEST_F(Rendered, AnswersForTheModelInEveryOutcome) {
  const std::string longText(70000, 'm');
  const std::string longError(600, 'e');
  struct Case {
    int status;
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {200, "plain text, not JSON", "Rendered docs.dev/\n\nplain text, not JSON"},
      {200, Json{{"result", longText}}.dump(),
       "Rendered docs.dev/\n\n" + std::string(60000, 'm') + "\n\u2026[truncated]"},
      {200, R"({"result":{"nested":true}})", "Rendered docs.dev/\n\n{\"result\":{\"nested\":true}}"},
      {500, R"({"success":false,"errors":[{"message":"boom"},{"code":1},{"message":"again"}]})",
       "Browser Run failed (500): boom; again"},
      {429, R"({"errors":[]})", "Browser Run failed (429): {\"errors\":[]}"},
      {502, longError, "Browser Run failed (502): " + std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    FakeBrowser browser([&](const std::string&, const Json&) { return makeResponse(c.status, c.answer); });
    EXPECT_EQ(syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev"}}, config(nullptr, &browser), nullptr)),
              c.expected);
  }
}

TEST_F(Rendered, ReadsAtMostOneMebibyteOfTheAnswer) {
  auto state = std::make_shared<EndlessState>();
  FakeBrowser browser([&](const std::string&, const Json&) { return endless(state); });
  auto text = syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev"}}, config(nullptr, &browser), nullptr));
  EXPECT_EQ(text, "Rendered docs.dev/\n\n" + std::string(60000, 'x') + "\n\u2026[truncated]");
  EXPECT_LE(state->served, MAX_BROWSER_RESPONSE_BYTES);
  EXPECT_TRUE(state->cancelled);
}

TEST_F(Rendered, RefusalsAbortsAndUsageLimits) {
  FakeBrowser browser([](const std::string&, const Json&) { return makeResponse(200, "{}"); });
  EXPECT_EQ(syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev"}}, config(), nullptr)),
            "Browser Run is not configured for rendered fetches.");
  EXPECT_EQ(syncWait(executeFetchUrlRendered(Json{{"url", "https://evil.dev"}}, config(nullptr, &browser), nullptr)),
            notListed("evil.dev"));

  AbortController stopped;
  stopped.abort();
  EXPECT_THROW_TYPED_TEXT(
      AbortError,
      syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev"}}, config(nullptr, &browser), stopped.signal())),
      "The operation was aborted");

  WebToolsConfig refusing = config(nullptr, &browser);
  refusing.runCostly = [](const CostlyWork&) -> Task<Json> {
    throw UsageLimitError("Daily browser budget exhausted", "budget");
  };
  EXPECT_THROW_TYPED_TEXT(UsageLimitError,
                          syncWait(executeFetchUrlRendered(Json{{"url", "https://docs.dev"}}, refusing, nullptr)),
                          "Daily browser budget exhausted");
  EXPECT_TRUE(browser.calls.empty());
  EXPECT_EQ(costly, 0);
}

// ------------------------------------------------------------------ crawl_site

using Crawl = WebFixture;

TEST_F(Crawl, FetchesSameHostAllowedLinksWithinAShareOfTheBudget) {
  FakeBrowser browser([](const std::string& action, const Json& options) {
    if (action == "links") {
      return makeResponse(200, Json{{"result",
                                     {"/a", "https://example.com/b#frag", "https://cdn.example.com/c",
                                      "https://evil.com/", "http://example.com/d", 42, "/a#again", "../e"}}}
                                   .dump());
    }
    return makeResponse(200,
                        Json{{"result", "page " + options["url"].get<std::string>() + std::string(30000, '.')}}.dump());
  });
  auto text = syncWait(executeCrawlSite(Json{{"url", "https://example.com/docs/start"}, {"limit", 3.9}},
                                        config(nullptr, &browser), nullptr));

  ASSERT_EQ(browser.calls.size(), 4u);
  EXPECT_EQ(browser.calls[0].second["excludeExternalLinks"], true);
  EXPECT_EQ(browser.calls[0].second["visibleLinksOnly"], false);
  EXPECT_EQ(costly, 4);
  std::vector<std::string> pages;
  for (std::size_t i = 1; i < browser.calls.size(); ++i)
    pages.push_back(browser.calls[i].second["url"].get<std::string>());
  EXPECT_EQ(pages, (std::vector<std::string>{"https://example.com/docs/start", "https://example.com/a",
                                             "https://example.com/b"}));

  const std::string cut = "\n\u2026[truncated]";
  auto block = [&](const std::string& url) {
    std::string rendered = "Rendered example.com" + url.substr(19) + "\n\npage " + url + std::string(30000, '.');
    return "## " + url + "\n\n" + std::string(cutUtf16(rendered, 20000)) + cut;
  };
  EXPECT_EQ(text, "Crawled 3 pages from example.com\n\n" + block(pages[0]) + "\n\n---\n\n" + block(pages[1]) +
                      "\n\n---\n\n" + block(pages[2]));
}

TEST_F(Crawl, ReportsAFailedLinkDiscoveryAndCrawlsTheStart) {
  FakeBrowser browser([](const std::string& action, const Json&) {
    if (action == "links") return makeResponse(500, R"({"errors":[{"message":"navigation timeout"}]})");
    return makeResponse(200, R"({"result":"hello"})");
  });
  auto text = syncWait(executeCrawlSite(Json{{"url", "https://docs.dev"}}, config(nullptr, &browser), nullptr));
  EXPECT_EQ(text,
            "Crawled 1 page from docs.dev\n\nLink discovery failed: navigation timeout\n\n## https://docs.dev/\n\n"
            "Rendered docs.dev/\n\nhello");
  EXPECT_EQ(syncWait(executeCrawlSite(Json{{"url", "https://docs.dev"}}, config(), nullptr)),
            "Browser Run is not configured for crawling.");
  EXPECT_EQ(syncWait(executeCrawlSite(Json{{"url", "http://docs.dev"}}, config(nullptr, &browser), nullptr)),
            "Egress denied: only https URLs are allowed.");
}

TEST(WebToolArguments, CountsAreTruncatedAndClamped) {
  const std::pair<Json, std::int64_t> cases[] = {{0, 1},  {25, 10},     {"abc", 5}, {3.9, 3}, {"7", 7},
                                                 {-2, 1}, {nullptr, 5}, {true, 5},  {"", 5},  {1e300, 10}};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(argCount(Json{{"max_results", value}}, "max_results", 1, 10, 5), expected) << value;
  EXPECT_EQ(argCount(Json::object(), "max_results", 1, 10, 5), 5);
}

// ---------------------------------------------------------------- search_index

using SearchIndex = WebFixture;

TEST_F(SearchIndex, FormatsChunksForTheModel) {
  Json answer{
      {"chunks",
       {{{"id", "c1"},
         {"score", 0.876},
         {"instance_id", "docs-index"},
         {"item", {{"key", "guide/<b>intro</b>.md"}}},
         {"text", "  Hello <em>world</em>\n\n again  "}},
        {{"id", "c2"}, {"item", {{"metadata", {{"url", "https://example.com/x"}}}}}, {"text", std::string(1000, 't')}},
        {{"id", "c3"}, {"score", 0.5}},
        {{"score", 1}},
        {{"id", "c5"}}}}};
  FakeSearch search(answer.dump());
  auto text = syncWait(executeSearchIndex(Json{{"query", "  workers limits "}, {"max_results", "4"}},
                                          config(nullptr, nullptr, &search), nullptr));
  EXPECT_EQ(text,
            "Indexed search results for: workers limits\n"
            "\n1. guide/intro.md\nScore: 0.88 \u00b7 Instance: docs-index\nText: Hello world again"
            "\n2. https://example.com/x\nText: " +
                std::string(900, 't') +
                "\n\u2026[truncated]"
                "\n3. c3\nScore: 0.50"
                "\n4. unknown source\nScore: 1.00");
  ASSERT_EQ(search.requests.size(), 1u);
  EXPECT_EQ(search.requests[0],
            (Json{{"query", "workers limits"},
                  {"ai_search_options",
                   {{"instance_ids", {"docs-index", "blog"}}, {"retrieval", {{"max_num_results", 4}}}}}}));
  EXPECT_EQ(costly, 1);
}

TEST_F(SearchIndex, AnswersWithoutResultsConfigurationOrQuery) {
  FakeSearch empty(R"({"chunks":[]})");
  EXPECT_EQ(syncWait(executeSearchIndex(Json{{"query", "x"}}, config(nullptr, nullptr, &empty), nullptr)),
            "No indexed search results for: x");
  EXPECT_EQ(syncWait(executeSearchIndex(Json{{"query", " \t"}}, config(nullptr, nullptr, &empty), nullptr)),
            "Missing required search query.");
  WebToolsConfig noIds = config(nullptr, nullptr, &empty);
  noIds.aiSearchInstanceIds.clear();
  EXPECT_EQ(syncWait(executeSearchIndex(Json{{"query", "x"}}, noIds, nullptr)),
            "AI Search is not configured. Add AI Search instance IDs in Settings -> Connections -> Web research.");
  EXPECT_EQ(empty.requests.size(), 1u);

  AbortController controller;
  empty.onSearch = [&] { controller.abort(); };
  EXPECT_THROW_TYPED_TEXT(
      AbortError,
      syncWait(executeSearchIndex(Json{{"query", "x"}}, config(nullptr, nullptr, &empty), controller.signal())),
      "The operation was aborted");

  FakeSearch huge(Json{{"chunks", {{{"text", std::string(MAX_BROWSER_RESPONSE_BYTES, 'h')}}}}}.dump());
  EXPECT_THROW_TYPED_TEXT(Error,
                          syncWait(executeSearchIndex(Json{{"query", "x"}}, config(nullptr, nullptr, &huge), nullptr)),
                          "AI Search response byte limit exceeded");
}

// ------------------------------------------------------------------ tool list

TEST(WebTools, OffersWhatIsConfiguredInOrder) {
  FakeBrowser browser([](const std::string&, const Json&) { return makeResponse(200, "{}"); });
  FakeSearch search("{}");
  WebToolsConfig all(std::vector<std::string>{" example.com", "", "docs.dev "});
  all.browser = &browser;
  all.aiSearch = &search;
  all.aiSearchInstanceIds = {"i"};
  std::vector<std::string> names;
  for (const auto& tool : webTools(all)) {
    names.push_back(tool.name);
    EXPECT_FALSE(tool.mutates);
    EXPECT_FALSE(tool.requiresApproval);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_index", "fetch_url_rendered", "crawl_site", "fetch_url"}));
  auto tools = webTools(all);
  EXPECT_EQ(tools[3].description,
            "HTTP GET a URL (documentation, package metadata, or a known source). Egress is default-deny; allowed "
            "hosts: example.com, docs.dev. Other hosts will be refused.");
  EXPECT_EQ(tools[1].description,
            "Fetch an allowed HTTPS URL with Cloudflare Browser Run and return rendered Markdown. Allowed hosts: "
            "example.com, docs.dev.");
  EXPECT_EQ(tools[2].parameters["properties"]["limit"],
            (Json{{"type", "number"}, {"description", "Maximum pages, 1-8"}}));
  EXPECT_EQ(tools[0].parameters["required"], Json({"query"}));

  auto bare = webTools(WebToolsConfig{});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].description.find("allowed hosts: none.") != std::string::npos);
  ToolContext context;
  EXPECT_EQ(syncWait(bare[0].execute(Json{{"url", "https://example.com/"}}, context)),
            "Egress denied: example.com is not on the allowlist (none). Ask the user to add it to EGRESS_ALLOWLIST if "
            "genuinely needed.");
}

}  // namespace
}  // namespace tavrine::runner
