#include "runner/bodies.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

using testing::makeRequest;

Task<std::string> readCapped(std::string body, std::size_t cap, std::optional<std::string> declared,
                             std::size_t chunk) {
  HttpHeaders h;
  if (declared) h.set("content-length", *declared);
  auto r = makeRequest("POST", "/api/x", h, std::move(body), chunk);
  co_return co_await readRequestBytes(r, cap);
}

TEST(Bodies, ReadRequestBytesCountsWhileStreaming) {
  EXPECT_EQ(syncWait(readCapped(std::string(100, 'x'), 100, std::nullopt, 7)).size(), 100u);
  EXPECT_THROW(syncWait(readCapped(std::string(101, 'x'), 100, std::nullopt, 7)), BodyTooLargeError);
  // A declared length over the cap is refused before reading; a lying small
  // declaration is still caught while streaming.
  EXPECT_THROW(syncWait(readCapped("", 100, std::string("101"), 7)), BodyTooLargeError);
  EXPECT_THROW(syncWait(readCapped(std::string(101, 'x'), 100, std::string("5"), 7)), BodyTooLargeError);
  EXPECT_EQ(syncWait(readCapped("", 100, std::nullopt, 7)), "");
  EXPECT_THROW_TYPED_TEXT(BodyTooLargeError, syncWait(readCapped(std::string(101, 'x'), 100, std::nullopt, 100)),
                          "request body too large (max 100 bytes)");
}

TEST(Bodies, FiniteOr) {
  EXPECT_EQ(finiteOr(std::nullopt, 7), 7);
  EXPECT_EQ(finiteOr(std::string(""), 7), 7);
  EXPECT_EQ(finiteOr(std::string("abc"), 7), 7);
  EXPECT_EQ(finiteOr(std::string("inf"), 7), 7);
  EXPECT_EQ(finiteOr(std::string(" 12.5 "), 7), 12.5);
}

TEST(Bodies, NestingDepth) {
  auto deep = [](int n) { return "{\"a\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}"; };
  auto parse = [](std::string body) {
    auto req = makeRequest("POST", "/api/x", {}, std::move(body));
    return syncWait(jsonBody(req, MAX_AGENT_JSON_BYTES));
  };
  EXPECT_TRUE(parse(deep(MAX_JSON_BODY_DEPTH)));
  auto refused = parse(deep(MAX_JSON_BODY_DEPTH + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal->status, 400);
  EXPECT_EQ(parseJson(refused.refusal->body).value()["error"], "invalid JSON body");
}

}  // namespace
}  // namespace tavrine::runner
