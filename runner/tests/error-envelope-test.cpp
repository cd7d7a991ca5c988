#include "runner/error-envelope.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"

namespace tavrine::runner {
namespace {

TEST(ErrorEnvelope, RecognisedMessages) {
  EXPECT_TRUE(isConflictMessage("Conflict: file changed"));
  EXPECT_FALSE(isConflictMessage("a conflict"));
  EXPECT_TRUE(isWorkspaceRetryableMessage("workspace is busy"));
  EXPECT_FALSE(isWorkspaceRetryableMessage("workspace is busy!"));
}

// Typed errors keep their status (and code); anything else is an internal
// error whose text stays in the log.
TEST(ErrorEnvelope, AnswersByErrorType) {
  struct Case {
    std::exception_ptr error;
    int status;
    Json body;
  } cases[] = {
      {std::make_exception_ptr(HttpError(409, "busy", "workspace_busy")),
       409,
       {{"error", "busy"}, {"code", "workspace_busy"}}},
      {std::make_exception_ptr(HttpError(400, "bad input")), 400, {{"error", "bad input"}}},
      {std::make_exception_ptr(BodyTooLargeError("request body too large (max 1 bytes)")),
       413,
       {{"error", "request body too large (max 1 bytes)"}}},
      {std::make_exception_ptr(Error("secret detail")), 500, {{"error", "internal error"}}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Response r = apiErrorResponse(c.error, "/api/x");
    auto log = parseJson(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parseJson(r.body).value_or(Json()), c.body);
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)["event"], "api_error");
    EXPECT_EQ((*log)["path"], "/api/x");
  }
}

}  // namespace
}  // namespace tavrine::runner
