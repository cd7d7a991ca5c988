#include <gtest/gtest.h>

#include "contracts/compat.h"
#include "contracts/export-format.h"
#include "contracts/push.h"
#include "contracts/schemas.h"

using namespace tavrine;

namespace {
Json contract() { return toJson(currentCompatibilityContract()); }
}  // namespace

TEST(Compatibility, CurrentContract) {
  Json c = contract();
  EXPECT_EQ(c["releaseVersion"], std::string(TAVRINE_VERSION));
  EXPECT_EQ(c["apiSchemaVersion"], 2);
  EXPECT_EQ(c["minimumDesktopSchema"], 1);
  EXPECT_EQ(c["maximumDesktopSchema"], 3);
  EXPECT_EQ(c["ownershipMarker"], TAVRINE_OWNERSHIP_MARKER);
  EXPECT_EQ(c["buildIdentity"], "tavrine/worker@" + std::string(TAVRINE_VERSION) + ";api=2");
  auto verdict = checkDesktopWorkerCompatibility(c);
  EXPECT_TRUE(verdict.compatible);
  EXPECT_EQ(verdict.contract, c);
  EXPECT_EQ(tavrineWorkerBuildIdentity("1.0.0", 7), "tavrine/worker@1.0.0;api=7");
}

TEST(Compatibility, Verdicts) {
  struct Case {
    const char* label;
    std::function<Json()> make;
    std::string action;
    std::string reason;
  };
  auto with = [](const std::function<void(Json&)>& edit) {
    return [edit] {
      Json c = contract();
      edit(c);
      return c;
    };
  };
  auto api = [](int n) {
    return [n](Json& c) {
      c["apiSchemaVersion"] = n;
      c["buildIdentity"] = tavrineWorkerBuildIdentity(TAVRINE_VERSION, n);
    };
  };
  const std::vector<Case> cases = {
      {"not an object", [] { return Json::array(); }, "deploy-worker",
       "The Worker does not expose a compatibility contract."},
      {"null", [] { return Json(nullptr); }, "deploy-worker", "The Worker does not expose a compatibility contract."},
      {"schema as text", with([](Json& c) { c["apiSchemaVersion"] = "2"; }), "deploy-worker",
       "The Worker compatibility contract is incomplete."},
      {"fractional schema", with([](Json& c) { c["minimumDesktopSchema"] = 1.5; }), "deploy-worker",
       "The Worker compatibility contract is incomplete."},
      {"missing identity", with([](Json& c) { c.erase("buildIdentity"); }), "deploy-worker",
       "The Worker compatibility contract is incomplete."},
      {"foreign marker", with([](Json& c) { c["ownershipMarker"] = "someone-else/v1"; }), "deploy-worker",
       "The configured Worker is not a verified Tavrine deployment."},
      {"identity of another release",
       with([](Json& c) { c["buildIdentity"] = tavrineWorkerBuildIdentity("0.2.4", 2); }), "deploy-worker",
       "The Worker build identity does not match its release metadata."},
      {"api 3", with(api(3)), "update-desktop", "Worker API schema 3 is newer than this desktop supports (maximum 2)."},
      {"api 0", with(api(0)), "deploy-worker", "Worker API schema 0 is older than this desktop supports (minimum 1)."},
      {"min desktop 3", with([](Json& c) { c["minimumDesktopSchema"] = 3; }), "update-desktop",
       "Desktop schema 2 is older than this Worker supports."},
      {"max desktop 1", with([](Json& c) { c["maximumDesktopSchema"] = 1; }), "deploy-worker",
       "Desktop schema 2 is newer than this Worker supports."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = checkDesktopWorkerCompatibility(c.make());
    EXPECT_FALSE(v.compatible);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.reason, c.reason);
  }
  // Other release versions and API schema 1 are accepted; 2.0 counts as an integer.
  for (const auto& edit :
       std::vector<std::function<void(Json&)>>{[](Json& c) {
                                                 c["releaseVersion"] = "0.3.0";
                                                 c["buildIdentity"] = tavrineWorkerBuildIdentity("0.3.0", 2);
                                               },
                                               api(1), [](Json& c) { c["maximumDesktopSchema"] = 2.0; }}) {
    Json c = contract();
    edit(c);
    EXPECT_TRUE(checkDesktopWorkerCompatibility(c).compatible) << c.dump();
  }
}

TEST(PushEvents, Parse) {
  EXPECT_FALSE(parsePushEvent(std::string_view("[]")));
  EXPECT_FALSE(parsePushEvent(std::string_view("{\"type\":\"hello\"}")));
  EXPECT_FALSE(parsePushEvent(std::string_view("{\"type\":3}")));
  EXPECT_FALSE(parsePushEvent(std::string_view("{not json")));
  const std::string delta = R"({"type":"delta","turn":3,"text":"Hel","extra":[1]})";
  auto event = parsePushEvent(std::string_view(delta));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, Json::parse(delta));
  EXPECT_TRUE(parsePushEvent(makeSessionsChangedEvent()));
}

TEST(PushEvents, Builders) {
  StatusUpdate u{.status = "awaiting_approval",
                 .turns = 2,
                 .pendingApproval = PendingApproval{"c1", "deploy", "{}"},
                 .modelId = "m"};
  Json welcome = makeWelcomeEvent("s1", u, {{4, {{"role", "user"}, {"content", "hi"}}}}, 4, false);
  EXPECT_EQ(welcome, Json::parse(R"({"type":"welcome","sessionId":"s1",
      "update":{"status":"awaiting_approval","turns":2,"pendingApproval":{"id":"c1","name":"deploy","arguments":"{}"},"modelId":"m"},
      "messages":[{"seq":4,"message":{"role":"user","content":"hi"}}],"lastSeq":4,"hasMoreMessages":false})"));
  EXPECT_EQ(makeDeltaEvent(1, "x"), Json::parse(R"({"type":"delta","turn":1,"text":"x"})"));
  EXPECT_EQ(makeStatusEvent({.status = "done", .turns = 1, .finalMessage = "ok"}),
            Json::parse(R"({"type":"status","update":{"status":"done","turns":1,"finalMessage":"ok"}})"));
}

TEST(WsBearer, RoundTripAndHeaders) {
  const std::string password = "p\u00e4ssw\u00f6rd-\u65e5\u672c+/=";
  const std::string entry = encodeWsBearerProtocol(password);
  EXPECT_EQ(entry.rfind("bearer.", 0), 0u);
  EXPECT_EQ(entry.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(decodeWsBearerProtocol(entry), password);
  EXPECT_EQ(decodeWsBearerProtocol("tavrine,  " + entry), password);
  EXPECT_EQ(encodeWsBearerProtocol("hello?"), "bearer.aGVsbG8_");
  EXPECT_EQ(decodeWsBearerProtocol("tavrine, bearer.!!!, bearer.aGVsbG8_"), "hello?");
  EXPECT_FALSE(decodeWsBearerProtocol("tavrine"));
  EXPECT_FALSE(decodeWsBearerProtocol(""));
  EXPECT_FALSE(decodeWsBearerProtocol("bearer."));
  EXPECT_EQ(wsClientProtocols(std::string("pw")), (std::vector<std::string>{"tavrine", encodeWsBearerProtocol("pw")}));
  EXPECT_EQ(wsClientProtocols(std::nullopt), (std::vector<std::string>{"tavrine"}));
  // The authorization header wins when present.
  EXPECT_EQ(wsRequestPassword(std::string("Bearer abc"), "tavrine, " + encodeWsBearerProtocol("x")), "abc");
  EXPECT_EQ(wsRequestPassword(std::nullopt, "tavrine, " + encodeWsBearerProtocol("x")), "x");
  EXPECT_EQ(wsAnswerProtocol("tavrine, " + entry), "tavrine");
  EXPECT_FALSE(wsAnswerProtocol(std::nullopt));
}

TEST(Schemas, ValidBodiesDropUnknownFields) {
  auto r = validateBody(CreateSessionRequestSchema,
                        Json::parse(R"({"mode":"workspace","prompt":"go","approvalPolicy":"supervised",
                                        "messages":[{"role":"user"}],"idempotencyKey":"12345678","zzz":1})"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.body.contains("zzz"));
  EXPECT_EQ(r.body["mode"], "workspace");
  EXPECT_TRUE(validateBody(CreateSessionRequestSchema, Json::object()).ok);
  auto a = validateBody(ApprovalRequestSchema, Json::parse(R"({"decision":"denied","toolCallId":"c"})"));
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(validateBody(PatchSessionRequestSchema, Json::parse(R"({"title":"t","pinned":true})")).ok);
  EXPECT_TRUE(validateBody(ReasoningEffortSchema, "high").ok);
}

TEST(Schemas, Limits) {
  struct Case {
    const Schema* schema;
    Json body;
    std::string error;
  };
  const std::string s200(200, 'r'), s201(201, 'r');
  const std::vector<Case> cases = {
      {&CreateSessionRequestSchema,
       {{"repo", s201}},
       "invalid request: repo: String must contain at most 200 character(s)"},
      {&CreateSessionRequestSchema,
       {{"workspaceId", std::string(65, 'w')}},
       "invalid request: workspaceId: String must contain at most 64 character(s)"},
      {&CreateSessionRequestSchema,
       {{"prompt", std::string(100001, 'p')}},
       "invalid request: prompt: String must contain at most 100000 character(s)"},
      {&CreateSessionRequestSchema,
       {{"idempotencyKey", "1234567"}},
       "invalid request: idempotencyKey: String must contain at least 8 character(s)"},
      {&CreateSessionRequestSchema,
       {{"operationId", s201}},
       "invalid request: operationId: String must contain at most 200 character(s)"},
      {&CreateSessionRequestSchema,
       {{"messages", Json(std::vector<Json>(2001, Json::object()))}},
       "invalid request: messages: Array must contain at most 2000 element(s)"},
      {&CreateSessionRequestSchema,
       {{"messages", Json::array({Json::object(), "x"})}},
       "invalid request: messages.1: Expected object, received string"},
      {&CreateSessionRequestSchema,
       {{"mode", "cloud"}},
       "invalid request: mode: Invalid enum value. Expected 'github' | 'workspace', received 'cloud'"},
      {&CreateSessionRequestSchema,
       {{"gatewayProviderAliases", "x"}},
       "invalid request: gatewayProviderAliases: Expected object, received string"},
      {&ApprovalRequestSchema, Json::object(), "invalid request: decision: Required; toolCallId: Required"},
      {&ApprovalRequestSchema,
       {{"decision", "approved"}, {"toolCallId", ""}},
       "invalid request: toolCallId: String must contain at least 1 character(s)"},
      {&ApprovalRequestSchema, Json::array(), "invalid request: body: Expected object, received array"},
      {&PatchSessionRequestSchema,
       {{"title", std::string(501, 't')}, {"pinned", "yes"}},
       "invalid request: title: String must contain at most 500 character(s); pinned: Expected "
       "boolean, received string"},
      {&ResumeRequestSchema,
       {{"provider", 1}},
       "invalid request: provider: Expected 'workers-ai' | 'byok', received number"},
  };
  for (const auto& c : cases) {
    auto r = validateBody(*c.schema, c.body);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_TRUE(validateBody(CreateSessionRequestSchema, {{"repo", s200}}).ok);
  // Characters are UTF-16 units: 100 astral characters are 200 units.
  std::string astral;
  for (int i = 0; i < 100; ++i) astral += "\U0001F600";
  EXPECT_TRUE(validateBody(CreateSessionRequestSchema, {{"model", astral}}).ok);
  EXPECT_FALSE(validateBody(CreateSessionRequestSchema, {{"model", astral + "x"}}).ok);
}

TEST(Schemas, AtMostThreeIssues) {
  Json body = {{"mode", 1}, {"repo", 2}, {"workspaceId", 3}, {"workspaceName", 4}, {"prompt", 5}};
  auto r = validateBody(CreateSessionRequestSchema, body);
  EXPECT_EQ(r.error,
            "invalid request: mode: Expected 'github' | 'workspace', received number; repo: "
            "Expected string, received number; workspaceId: Expected string, received number");
}

TEST(ExportFormat, Preamble) {
  EXPECT_EQ(encodeWorkspaceExportPreamble(Json{{"files", Json::array()}}),
            "TAVRINE-WORKSPACE-EXPORT/1\n{\"files\":[]}\n");
}
