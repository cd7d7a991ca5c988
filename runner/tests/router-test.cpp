#include "runner/router.h"

#include <gtest/gtest.h>

#include "base/sync-wait.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

TEST(Router, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* id;
  } cases[] = {
      {"/api/*", "/api/x/y", true, ""},
      {"/api/*", "/api/", true, ""},
      {"/api/*", "/apix", false, ""},
      {"/api/sessions/:id", "/api/sessions/abc", true, "abc"},
      {"/api/sessions/:id", "/api/sessions/a%2Fb", true, "a/b"},
      {"/api/sessions/:id", "/api/sessions/", false, ""},
      {"/api/sessions/:id", "/api/sessions/abc/ws", false, ""},
      {"/api/workspaces/:id/files/*", "/api/workspaces/w/files/a/b.txt", true, "w"},
      {"/api/config", "/api/config/", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> params;
    EXPECT_EQ(matchRoute(c.pattern, c.path, &params), c.match) << c.pattern << " " << c.path;
    if (c.match && *c.id) {
      ASSERT_EQ(params.size(), 1u);
      EXPECT_EQ(params[0].second, c.id);
    }
  }
}

}  // namespace
}  // namespace tavrine::runner

namespace tavrine::runner {
namespace {

// Handlers run in registration order, only for their method; the first that
// answers ends the chain, and ":name" segments reach it decoded.
TEST(Router, DispatchOrderAndMethods) {
  Router router;
  std::vector<std::string> ran;
  auto passOn = [&](const std::string& name) {
    return [&ran, name](RouteContext&) -> Task<std::optional<Response>> {
      ran.push_back(name);
      co_return std::nullopt;
    };
  };
  auto answer = [&](const std::string& name) {
    return [&ran, name](RouteContext& ctx) -> Task<std::optional<Response>> {
      ran.push_back(name);
      co_return Response::text(200, name + " " + ctx.param("id"));
    };
  };
  router.all("/api/*", passOn("gate"));
  router.get("/api/items/:id", answer("get"));
  router.post("/api/items/:id", answer("post"));
  router.get("/api/items/:id", answer("second get"));
  testing::FakeEnv env;
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::vector<std::string> ran;
  } cases[] = {
      {"GET", "/api/items/a%20b?x=1", "get a b", {"gate", "get"}},
      {"POST", "/api/items/7", "post 7", {"gate", "post"}},
      {"DELETE", "/api/items/7", std::nullopt, {"gate"}},
      {"GET", "/other", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ran.clear();
    auto request = testing::makeRequest(c.method, c.path);
    auto res = syncWait(router.dispatch(request, env));
    EXPECT_EQ(res ? std::optional<std::string>(res->body) : std::nullopt, c.body);
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
}  // namespace tavrine::runner
