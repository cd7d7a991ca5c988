/*
 * Tests CloudflareApi against a FakeHttpClient that answers by URL path. The tests cover error
 * text taken from response envelopes, request headers and JSON bodies, multipart encoding,
 * escaping of gateway ids in paths, 404 mapped to absence, paging of routes and the merged model
 * catalog. Each test builds a fresh Answers, fills byPath, runs one api call through syncWait, and
 * then checks the returned Json or the requests the fake recorded. Any path left unscripted
 * answers 404 with a failure envelope, and the not-found test relies on that.
 */
#include "app/core/cloudflare-api.h"

#include <gtest/gtest.h>

#include <map>

#include "agent-core/testing/fake-http.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

constexpr const char* BASE = "https://api.example/client/v4";

// Answers by path (after the base), with a status and a body each.
struct Answers {
  // Keys include any query string, for example "/x" or ".../routes?page=1&per_page=100", because
  // the lookup key is the whole URL after BASE.
  std::map<std::string, std::pair<int, std::string>> byPath;
  // The lambda captures this, so byPath can be filled after construction and before the call.
  // Members are built in declaration order, which lets api below get an http that already exists.
  FakeHttpClient http{[this](const HttpRequest& r) {
    // Cuts BASE's length off the front, so a request to BASE + "/x" looks up "/x".
    std::string path = r.url.substr(std::string(BASE).size());
    auto it = byPath.find(path);
    // The default answer is a 404 failure envelope with a message.
    if (it == byPath.end()) return makeResponse(404, R"({"success":false,"errors":[{"message":"no such path"}]})");
    return makeResponse(it->second.first, it->second.second);
  }};
  CloudflareApi api{BASE, &http};
};

TEST(CloudflareApi, EnvelopesAndErrors) {
  // The cases expect the following: a 200 with success false still throws. A code stands in when
  // an error has no message. Errors with neither a message nor a code are skipped, and the rest
  // are joined with "; ". A non-JSON body or an empty errors list falls back to "HTTP <status>".
  struct Case {
    int status;
    const char* body;
    std::string error;  // "" when the call succeeds
  } cases[] = {
      {200, R"({"success":true,"result":{"x":1}})", ""},
      {200, R"({"success":false,"errors":[{"code":7003,"message":"Could not route"}]})", "Could not route"},
      {400, R"({"success":false,"errors":[{"code":10000}]})", "10000"},
      {403, R"({"errors":[{"message":""},{"code":"","message":"denied"},{"code":9109,"message":"bad token"}]})",
       "denied; bad token"},
      {502, "<html>bad gateway</html>", "HTTP 502"},
      {500, R"({"success":false,"errors":[]})", "HTTP 500"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case's body.
    SCOPED_TRACE(c.body);
    Answers a;
    a.byPath["/x"] = {c.status, c.body};
    if (c.error.empty()) {
      // A successful call returns only the envelope's result member.
      EXPECT_EQ(syncWait(a.api.api("tok", "GET", "/x")), Json({{"x", 1}}));
      continue;
    }
    // ASSERT_TRUE below stops the case when no CloudflareApiError was thrown.
    auto error = testing::thrownBy<CloudflareApiError>([&] { syncWait(a.api.api("tok", "GET", "/x")); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), c.error.c_str());
    // The HTTP status is kept on the error, including 200 for a success:false envelope.
    EXPECT_EQ(error->status, c.status);
  }
}

TEST(CloudflareApi, RequestsCarryTheTokenAndTheirBody) {
  Answers a;
  // A result of null is accepted, because putSecret's value is not inspected.
  a.byPath["/accounts/acc/workers/scripts/tavrine/secrets"] = {200, R"({"success":true,"result":null})"};
  syncWait(a.api.putSecret("tok-1", "acc", "tavrine", "TAVRINE_PASSWORD", "s3cret"));
  const HttpRequest& r = a.http.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.headers.get("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The secret goes out as a JSON object naming the secret, its text and the type secret_text.
  EXPECT_EQ(Json::parse(r.body), Json({{"name", "TAVRINE_PASSWORD"}, {"text", "s3cret"}, {"type", "secret_text"}}));
}

TEST(CloudflareApi, MultipartCarriesBytesVerbatim) {
  // The metadata part has no filename (nullopt). The script part ends in byte 0xE9, which on its
  // own is not valid UTF-8.
  MultipartBody m = multipartBody({{"metadata", std::nullopt, "application/json", R"({"main_module":"index.js"})"},
                                   {"index.js", "index.js", "application/javascript+module", "caf\xE9"}});
  // rfind with a start of 0 checks that the boundary begins with "----tavrine".
  EXPECT_EQ(m.boundary.rfind("----tavrine", 0), 0u);
  std::string b = m.boundary;
  // Each part is "--boundary", its headers, a blank line, then the data and CRLF. The body closes
  // with "--boundary--" and CRLF.
  EXPECT_EQ(m.body,
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json\r\n\r\n" +
                R"({"main_module":"index.js"})" + "\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"index.js\"; filename=\"index.js\"\r\nContent-Type: "
                "application/javascript+module\r\n\r\ncaf\xE9\r\n--" +
                b + "--\r\n");
  Answers a;
  a.byPath["/accounts/acc/workers/scripts/tavrine"] = {200, R"({"success":true,"result":{}})"};
  syncWait(a.api.uploadScript("tok", "acc", "tavrine", m));
  const HttpRequest& r = a.http.requests().back();
  EXPECT_EQ(r.headers.get("content-type"), "multipart/form-data; boundary=" + b);
  EXPECT_NE(r.body.find("caf\xE9\r\n"), std::string::npos);
  // The lone byte must not be re-encoded into its two-byte UTF-8 form.
  EXPECT_EQ(r.body.find("caf\xC3\xA9"), std::string::npos);
}

TEST(CloudflareApi, GatewayIdsInPaths) {
  // A space is percent-encoded, and an empty id becomes "default".
  EXPECT_EQ(gatewayPathId("my gw"), "my%20gw");
  EXPECT_EQ(gatewayPathId(""), "default");
  Answers a;
  a.byPath["/accounts/acc/ai-gateway/gateways/my%20gw"] = {200, R"({"success":true,"result":{"id":"my gw"}})"};
  // The id is escaped in the request path, while the returned result keeps the unescaped id.
  EXPECT_EQ(syncWait(a.api.getAiGateway("tok", "acc", "my gw"))["id"], "my gw");
}

TEST(CloudflareApi, NotFoundMeansNoneWhereItShould) {
  Answers a;  // every path answers 404
  // With a 404, getSubdomain and latestWorkerVersion give nullopt and bucketExists gives false.
  EXPECT_EQ(syncWait(a.api.getSubdomain("tok", "acc")), std::nullopt);
  EXPECT_EQ(syncWait(a.api.latestWorkerVersion("tok", "acc", "tavrine")), std::nullopt);
  EXPECT_FALSE(syncWait(a.api.bucketExists("tok", "acc", "b")));
  // A 409 with code 10004 makes createBucket return false rather than throw.
  a.byPath["/accounts/acc/r2/buckets"] = {409, R"({"success":false,"errors":[{"code":10004}]})"};
  EXPECT_FALSE(syncWait(a.api.createBucket("tok", "acc", "b")));
  // Statuses other than 404 still throw with the envelope's message.
  a.byPath["/accounts/acc/workers/subdomain"] = {500, R"({"success":false,"errors":[{"message":"down"}]})"};
  EXPECT_THROW_TEXT(syncWait(a.api.getSubdomain("tok", "acc")), "down");
}

TEST(CloudflareApi, DynamicRoutesAreReadPageByPageUntilAShortPage) {
  Answers a;
  Json full = Json::array();
  // Page 1 is full at 100 routes, so the call must ask for page 2.
  for (int i = 0; i < 100; ++i) full.push_back({{"id", "r" + std::to_string(i)}});
  std::string base = "/accounts/acc/ai-gateway/gateways/default/routes?page=";
  // Routes come under data.routes, not result. An empty gateway id reaches the path as "default".
  a.byPath[base + "1&per_page=100"] = {200, Json({{"success", true}, {"data", {{"routes", full}}}}).dump()};
  // One route is less than per_page, so paging stops here.
  a.byPath[base + "2&per_page=100"] = {200, R"({"success":true,"data":{"routes":[{"id":"last"}]}})"};
  Json routes = syncWait(a.api.listAiGatewayDynamicRoutes("tok", "acc", ""));
  EXPECT_EQ(routes.size(), 101u);
  EXPECT_EQ(routes.back()["id"], "last");
  // Exactly two requests, meaning no third page was requested.
  EXPECT_EQ(a.http.requests().size(), 2u);
}

TEST(CloudflareApi, ModelCatalogJoinsBothSourcesAndToleratesALateFailure) {
  std::string search = "/accounts/acc/ai/models/search?page=";
  {
    Answers a;
    a.byPath[search + "1&per_page=50"] = {200,
                                          R"({"success":true,"result":[{"id":"@cf/a"},{"id":"@cf/b"},{"name":"x"}]})"};
    a.byPath[search + "1&per_page=50&format=openrouter"] = {
        200, R"({"success":true,"data":[{"id":"@cf/a"},{"model_id":" vendor/m "},{"id":"@cf/b"},{"model":""}]})"};
    Json models = syncWait(a.api.listAiModels("tok", "acc"));
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[2]["id"], "openrouter/vendor/m");
    EXPECT_EQ(models[2]["model"], "openrouter/vendor/m");
    EXPECT_EQ(models[2]["_tavrineProvider"], "openrouter");
    EXPECT_EQ(models[2]["_tavrineProviderModel"], "vendor/m");
  }
  {
    Answers a;  // the OpenRouter page fails after plain models were read
    a.byPath[search + "1&per_page=50"] = {200, R"({"success":true,"result":[{"id":"@cf/a"}]})"};
    // The unscripted OpenRouter path answers 404, yet the plain model is still returned.
    EXPECT_EQ(syncWait(a.api.listAiModels("tok", "acc")).size(), 1u);
  }
  {
    Answers a;  // the plain catalog's first page fails: raised
    a.byPath[search + "1&per_page=50"] = {500, R"({"success":false,"errors":[{"message":"catalog down"}]})"};
    a.byPath[search + "1&per_page=50&format=openrouter"] = {200, R"({"success":true,"result":[{"id":"v/m"}]})"};
    // A failure of the plain catalog's first page propagates, even though the OpenRouter page
    // would succeed.
    EXPECT_THROW_TEXT(syncWait(a.api.listAiModels("tok", "acc")), "catalog down");
  }
}

}  // namespace
}  // namespace tavrine::app
