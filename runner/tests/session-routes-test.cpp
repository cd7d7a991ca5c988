// The session routes over the fake platform, with scripted session and
// think-runtime objects in place of the real ones.
#include <gtest/gtest.h>

#include "agent-core/testing/fake-http.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/registry.h"
#include "runner/routes/routes.h"
#include "runner/runner.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;
using testing::responseBody;

// What the scripted objects hold and answer, per session id.
struct Script {
  // One scripted session object's state.
  struct Session {
    // A null config means no session exists.
    Json config;  // null: no session
    std::string status = "queued";
  };
  std::map<std::string, Session> sessions;
  // Each call is logged as "<method> <id>" with its arguments, for count and for checks on what a
  // route passed.
  std::vector<std::pair<std::string, Json>> calls;  // "<method> <id>", args
  // The next start's answer, or the text it throws (after storing the
  // configuration when `storeBeforeThrow`).
  std::optional<Json> startAnswer;
  std::optional<std::string> startThrows;
  bool storeBeforeThrow = false;
  // Text thrown by resolveApproval / resume.
  std::optional<std::string> refusal;
  // Think-runtime sessions: id -> getTavrineState answer.
  std::map<std::string, Json> think;

  // Counts logged calls whose name starts with the method followed by a space, so "cancel" does
  // not match a longer method name.
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& [name, args] : calls)
      if (name.rfind(method + " ", 0) == 0) ++n;
    return n;
  }
};

// Stands in for the SESSION binding and keeps its state in the shared Script under the object's
// name, which is the session id. It answers the methods the routes use, in the same shapes the
// real object gives in the session object tests.
class ScriptedSession final : public DurableObject {
 public:
  ScriptedSession(DurableObjectState& state, Env& env, Script& script)
      : DurableObject(state, env), id_(*state.name()), script_(script) {}
  Task<Json> call(const std::string& method, const Json& args) override {
    script_.calls.emplace_back(method + " " + id_, args);
    // Indexing creates an entry with a null config for any id a route touches.
    auto& s = script_.sessions[id_];
    if (method == "start") {
      // Refuses a second start, as the real object does once a config is stored.
      if (!s.config.is_null()) throw Error("Session " + id_ + " already started");
      if (script_.startThrows) {
        if (script_.storeBeforeThrow) s.config = args;
        // The scripted throw is used once and then cleared. When storeBeforeThrow is set, the
        // config stays stored, which models a start whose reply was lost after it committed.
        throw Error(*std::exchange(script_.startThrows, std::nullopt));
      }
      // A scripted answer is used once and stores nothing, which models a refusal such as a busy
      // workspace.
      if (script_.startAnswer) co_return *std::exchange(script_.startAnswer, std::nullopt);
      s.config = args;
      s.status = "queued";
      co_return Json{{"ok", true}};
    }
    if (method == "getState")
      co_return Json{{"config", s.config},
                     {"status", s.config.is_null() ? "queued" : s.status},
                     {"turns", 2},
                     {"error", nullptr},
                     {"modelId", "@cf/m"},
                     {"billing", "workers-ai"},
                     {"messages", Json::array()},
                     {"lastSeq", jsonInt(args, "since").value_or(0)}};
    if (method == "reviveIfStalled") co_return nullptr;
    if (method == "resolveApproval" || method == "resume") {
      if (script_.refusal) throw Error(*script_.refusal);
      co_return nullptr;
    }
    if (method == "cancel") {
      // Only an active status becomes cancelled; terminal ones stay as they are.
      if (isActiveSessionStatus(s.status)) s.status = "cancelled";
      co_return nullptr;
    }
    if (method == "destroyIfTerminal") {
      if (s.config.is_null()) co_return Json{{"ok", true}, {"found", false}};
      if (isActiveSessionStatus(s.status)) co_return Json{{"ok", false}, {"status", s.status}};
      // A terminal session is reset to the empty state, so a later read finds no session.
      s = Script::Session{};
      co_return Json{{"ok", true}, {"found", true}};
    }
    throw Error("unknown method " + method);
  }

 private:
  std::string id_;
  Script& script_;
};

// Stands in for the think-runtime binding, reading and changing Script::think by the object's
// name.
class ScriptedThink final : public DurableObject {
 public:
  ScriptedThink(DurableObjectState& state, Env& env, Script& script)
      : DurableObject(state, env), id_(*state.name()), script_(script) {}
  Task<Json> call(const std::string& method, const Json& args) override {
    script_.calls.emplace_back(method + " " + id_, args);
    auto it = script_.think.find(id_);
    const bool found = it != script_.think.end();
    // An unknown id answers with a null config, which the routes treat as no session.
    if (method == "getTavrineState") co_return found ? it->second : Json{{"config", nullptr}};
    if (method == "cancelTavrineSession") {
      it->second["status"] = "cancelled";
      co_return nullptr;
    }
    if (method == "workspaceIdForCleanup")
      co_return found ? it->second["config"].value("workspaceId", Json()) : Json(nullptr);
    if (method == "destroyTavrineSessionIfTerminal") {
      if (!found) co_return Json{{"ok", true}, {"found", false}};
      const std::string status = it->second.value("status", "");
      // Active think sessions are refused with their status; terminal ones are erased.
      if (isActiveSessionStatus(status)) co_return Json{{"ok", false}, {"status", status}};
      script_.think.erase(it);
      co_return Json{{"ok", true}, {"found", true}};
    }
    throw Error("unknown method " + method);
  }

 private:
  std::string id_;
  Script& script_;
};

// Routes run through the production fetch handler. SESSION and the think runtime are bound to the
// scripted objects, while REGISTRY, OWNER_USAGE and workspaces stay real.
class SessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    // Rebinding after bindRunnerClasses makes these factories replace the production session
    // classes.
    env.bindObjects("SESSION", [this](DurableObjectState& state, Env& e) {
      return std::make_unique<ScriptedSession>(state, e, script);
    });
    env.bindObjects("TavrineThinkAgent", [this](DurableObjectState& state, Env& e) {
      return std::make_unique<ScriptedThink>(state, e, script);
    });
    // The password is what fetch sends as the bearer token; GITHUB_TOKEN lets github-mode creation
    // pass its check.
    env.vars = {{"TAVRINE_PASSWORD", "s3cret"}, {"GITHUB_TOKEN", "ghp_test"}};
    env.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
  }
  // Every request is authorised and carries a client address header. Extra headers are set last,
  // so they can replace the defaults.
  Response fetch(std::string method, std::string path, std::string body = {}, HttpHeaders extra = {}) {
    HttpHeaders headers{{"authorization", "Bearer s3cret"}, {"cf-connecting-ip", "198.51.100.7"}};
    for (const auto& [k, v] : extra.entries()) headers.set(k, v);
    auto req = makeRequest(std::move(method), std::move(path), std::move(headers), std::move(body));
    return syncWait(registry.fetchHandler()(req, env));
  }
  // A body that is not JSON gives null, so error() and value() fall back to their defaults.
  static Json bodyOf(Response& r) { return parseJson(responseBody(r)).value_or(Json()); }
  static Json bodyOf(Response&& r) { return bodyOf(r); }
  Response create(const Json& body, const std::string& key) {
    return fetch("POST", "/api/sessions", body.dump(), {{"idempotency-key", key}});
  }
  std::string createGitHub(const std::string& key) {
    auto r = create({{"repo", "octo/demo"}, {"prompt", "fix the bug"}}, key);
    EXPECT_EQ(r.status, 201) << responseBody(r);
    return bodyOf(r).value("id", "");
  }
  std::string createWorkspace() {
    // A fresh key each time, so every call creates a new workspace instead of replaying.
    auto r = fetch("POST", "/api/workspaces", R"({"name":"Demo"})", {{"idempotency-key", "ws-key-" + randomUuid()}});
    EXPECT_EQ(r.status, 201);
    return bodyOf(r)["id"];
  }
  Json call(const char* binding, const std::string& name, const char* method, Json args = Json::object()) {
    return syncWait(env.namespaces[binding]->call(name, method, args));
  }
  // The active-session count kept by the owner usage object, which the routes reserve and release.
  std::int64_t activeSessions() { return call("OWNER_USAGE", "main", "usageSnapshot").value("sessions", 0); }
  static std::string error(Response& r) { return bodyOf(r).value("error", ""); }
  static std::string error(Response&& r) { return error(r); }

  RunnerRegistry registry;
  FakeEnv env;
  Script script;
};

// ---------------------------------------------------------------- create

TEST_F(SessionRoutes, CreateRefusalsComeBeforeAnyObjectIsTouched) {
  // A well-formed id that names no workspace, so only the existence check can refuse it.
  const std::string missing = randomUuid();
  struct Case {
    Json body;
    std::map<std::string, std::string> vars;  // set ("" removes)
    int status;
    std::string error;
  };
  // Ordered roughly as the route checks: body shape, prompt length after trimming, repo form,
  // token, workspace id form and existence, then byok secrets and model.
  const std::vector<Case> cases = {
      {{{"prompt", 5}, {"repo", "octo/demo"}}, {}, 400, "invalid request: prompt: Expected string, received number"},
      {{{"prompt", "  abc  "}, {"repo", "octo/demo"}}, {}, 400, "prompt is too short"},
      {{{"prompt", "do it"}, {"repo", "owner/name/extra"}}, {}, 400, "repo must be \"owner/name\""},
      {{{"prompt", "do it"}, {"repo", "owner/"}}, {}, 400, "repo must be \"owner/name\""},
      {{{"prompt", "do it"}, {"repo", "ow ner/name"}}, {}, 400, "repo must be \"owner/name\""},
      {{{"prompt", "do it"}, {"repo", "octo/demo"}},
       {{"GITHUB_TOKEN", ""}},
       400,
       "GITHUB_TOKEN is not configured. Run: wrangler secret put GITHUB_TOKEN"},
      {{{"prompt", "do it"}, {"mode", "workspace"}, {"workspaceId", "not-a-uuid"}},
       {},
       400,
       "workspaceId must be a Tavrine workspace id"},
      {{{"prompt", "do it"}, {"mode", "workspace"}, {"workspaceId", missing}}, {}, 404, "workspace not found"},
      {{{"prompt", "do it"}, {"repo", "octo/demo"}, {"provider", "byok"}},
       {{"BYOK_API_KEY", "k"}},
       400,
       "BYOK selected but BYOK_BASE_URL/BYOK_API_KEY secrets are not set"},
      {{{"prompt", "do it"}, {"repo", "octo/demo"}, {"provider", "byok"}, {"model", "  "}},
       {{"BYOK_BASE_URL", "https://llm.test"}, {"BYOK_API_KEY", "k"}},
       400,
       "BYOK selected but no model configured (set BYOK_MODEL or send model)"},
  };
  for (const auto& c : cases) {
    // Restored after each case, so one case's variables never leak into the next.
    auto saved = env.vars;
    for (const auto& [k, v] : c.vars)
      if (v.empty())
        env.vars.erase(k);
      else
        env.vars[k] = v;
    auto r = create(c.body, "create-key-1");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error(r), c.error) << c.body;
    env.vars = saved;
  }
  // At most three issues, joined with "; ".
  auto many = create({{"mode", 1}, {"repo", 1}, {"prompt", 1}, {"provider", 1}}, "create-key-1");
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(error(many),
            "invalid request: mode: Expected 'github' | 'workspace', received number; repo: Expected string, "
            "received number; prompt: Expected string, received number");
  // A valid body without a key.
  auto keyless = fetch("POST", "/api/sessions", R"({"repo":"octo/demo","prompt":"do it"})");
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(error(keyless), "idempotency key is required");
  // No refusal reached the session object or took an active slot.
  EXPECT_EQ(script.count("start"), 0u);
  EXPECT_EQ(activeSessions(), 0);
}

TEST_F(SessionRoutes, CreateBuildsTheConfigurationAndReplays) {
  // Surrounding spaces are trimmed from the text fields. Alias keys are normalised, and an alias
  // whose value is "default" is dropped. messages becomes initialMessages and the unknown field is
  // dropped.
  Json body{{"repo", " octo/demo "},
            {"prompt", "  fix the failing test  "},
            {"model", "  @cf/some/model "},
            {"reasoning", "high"},
            {"gatewayId", "  gw  "},
            {"gatewayProviderAliases", {{" Open_AI ", " team "}, {"x", "default"}}},
            {"interaction", "plan"},
            {"approvalPolicy", "supervised"},
            {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
            {"unknown", true}};
  auto r = create(body, "create-key-1");
  ASSERT_EQ(r.status, 201) << responseBody(r);
  const std::string id = bodyOf(r)["id"];
  ASSERT_EQ(script.count("start"), 1u);
  Json config = script.sessions[id].config;
  // createdAt comes from the clock, so it is checked for type and removed before the exact
  // comparison.
  EXPECT_TRUE(config["createdAt"].is_number());
  config.erase("createdAt");
  EXPECT_EQ(config, Json({{"id", id},
                          {"mode", "github"},
                          {"repo", "octo/demo"},
                          {"prompt", "fix the failing test"},
                          {"provider", "workers-ai"},
                          {"model", "@cf/some/model"},
                          {"reasoning", "high"},
                          {"gatewayId", "gw"},
                          {"gatewayProviderAliases", {{"open-ai", "team"}}},
                          {"initialMessages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                          {"interaction", "plan"},
                          {"approvalPolicy", "supervised"}}));
  EXPECT_EQ(activeSessions(), 1);
  // The same key replays; another body under it conflicts.
  auto again = create(body, "create-key-1");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(bodyOf(again), Json({{"id", id}}));
  EXPECT_EQ(create({{"repo", "octo/demo"}, {"prompt", "other task"}}, "create-key-1").status, 409);
  EXPECT_EQ(script.count("start"), 1u);
}

TEST_F(SessionRoutes, WorkspaceCreateNamesTheWorkspaceAndRefusesABusyOne) {
  const std::string ws = createWorkspace();
  auto r = create({{"mode", "workspace"},
                   {"workspaceId", ws},
                   {"workspaceName", "   "},
                   {"prompt", "tidy up"},
                   {"interaction", "default"},
                   {"approvalPolicy", "auto"}},
                  "create-key-1");
  ASSERT_EQ(r.status, 201) << responseBody(r);
  Json config = script.sessions[bodyOf(r)["id"]].config;
  EXPECT_EQ(config["workspaceId"], ws);
  // A blank name falls back to "Workspace".
  EXPECT_EQ(config["workspaceName"], "Workspace");
  // A workspace session stores no repo, and the values "default" and "auto" are left out rather
  // than stored.
  for (const char* absent : {"repo", "reasoning", "interaction", "approvalPolicy", "model", "gatewayId"})
    EXPECT_FALSE(config.contains(absent)) << absent;

  // A session from before workspace leases, active on the workspace.
  const std::string legacy = randomUuid();
  // Running on the workspace and known to the registry, but holding no lease. The route still has
  // to see it as busy.
  script.sessions[legacy] = {{{"mode", "workspace"}, {"workspaceId", ws}}, "running"};
  call("REGISTRY", "main", "upsert",
       {{"id", legacy}, {"repo", "Demo"}, {"prompt", "p"}, {"status", "running"}, {"workspaceId", ws}});
  auto busy = create({{"mode", "workspace"}, {"workspaceId", ws}, {"prompt", "tidy up"}}, "create-key-2");
  // Refused before start is called.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error(busy), "workspace is busy");
  EXPECT_EQ(script.count("start"), 1u);
}

TEST_F(SessionRoutes, StartRefusalsReleaseTheReservationAndTheKey) {
  struct Case {
    Json answer;
    int status;
    const char* error;
  };
  // The ok-false answers from start map by their text to 409 and 404.
  const std::vector<Case> cases = {
      {{{"ok", false}, {"error", "workspace is busy"}}, 409, "workspace is busy"},
      {{{"ok", false}, {"error", "workspace not found"}}, 404, "workspace not found"},
  };
  for (const auto& c : cases) {
    script.startAnswer = c.answer;
    auto r = create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-1");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error(r), c.error);
    // The reservation taken before start is released on refusal.
    EXPECT_EQ(activeSessions(), 0);
  }
  // The key was given back: the retry executes afresh.
  auto retry = create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-1");
  EXPECT_EQ(retry.status, 201);
  EXPECT_EQ(script.count("start"), 3u);
}

TEST_F(SessionRoutes, AStartThatThrowsAnswers201WhenTheSessionExists) {
  script.startThrows = "lost reply";
  script.storeBeforeThrow = true;
  // Start threw, but getState shows the config stored, so the route treats the session as created
  // and keeps its slot.
  auto stored = create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-1");
  EXPECT_EQ(stored.status, 201);
  EXPECT_EQ(activeSessions(), 1);
  EXPECT_EQ(create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-1").status, 201);

  script.startThrows = "object crashed";
  script.storeBeforeThrow = false;
  auto failed = create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-2");
  // Nothing was stored, so the route answers 500 and releases the slot; the count stays at the
  // first session's 1.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(activeSessions(), 1);
  // The key was released and the one-shot throw used up, so the retry under the same key creates
  // the session.
  EXPECT_EQ(create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-2").status, 201);
}

TEST_F(SessionRoutes, TheActiveLimitRefusesAFifthUntilOneEnds) {
  std::vector<std::string> ids;
  // No limit variable is set, and the fifth create is refused, so the default allows four.
  for (int i = 0; i < 4; ++i) ids.push_back(createGitHub("create-key-" + std::to_string(i)));
  auto fifth = create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-5");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(error(fifth), "active session limit reached");
  EXPECT_EQ(fifth.headers.get("retry-after"), "30");
  EXPECT_EQ(script.count("start"), 4u);

  // Reading an ended session gives its slot back; reading it again while
  // active takes it again.
  script.sessions[ids[0]].status = "done";
  EXPECT_EQ(fetch("GET", "/api/sessions/" + ids[0]).status, 200);
  EXPECT_EQ(activeSessions(), 3);
  script.sessions[ids[0]].status = "running";
  EXPECT_EQ(fetch("GET", "/api/sessions/" + ids[0]).status, 200);
  EXPECT_EQ(activeSessions(), 4);
  script.sessions[ids[0]].status = "failed";
  // Failed also frees the slot, so the fifth create under the key refused earlier now succeeds.
  fetch("GET", "/api/sessions/" + ids[0]);
  EXPECT_EQ(create({{"repo", "octo/demo"}, {"prompt", "do it"}}, "create-key-5").status, 201);
}

// ---------------------------------------------------------------- seed transcript

TEST(NormalizeInitialMessages, Cases) {
  // Arguments given as a string are kept as they are.
  const Json call1{{"id", "a"}, {"name", "read_file"}, {"arguments", R"({"path":"x"})"}};
  // Arguments given as an object are serialised, as in the expected output for call b.
  const Json call2{{"id", "b"}, {"name", "list_files"}, {"arguments", {{"dir", "."}}}};
  const Json user{{"role", "user"}, {"content", "hi"}};
  struct Case {
    const char* name;
    Json in;
    Json out;
  };
  // Cases cover the input shape, content coercion, tool-call repair and cutting at an unanswered
  // call. An empty result is null rather than an empty array.
  const std::vector<Case> cases = {
      {"not an array", {{"role", "user"}}, nullptr},
      {"nothing left", Json::array({1, {{"role", "robot"}, {"content", "x"}}}), nullptr},
      {"content forms",
       Json::array({{{"role", "system"}},
                    {{"role", "user"}, {"content", 5}},
                    {{"role", "user"}, {"content", nullptr}},
                    {{"role", "user"}, {"content", Json::array({1, nullptr, "a"})}}}),
       Json::array({{{"role", "system"}, {"content", nullptr}},
                    {{"role", "user"}, {"content", "5"}},
                    {{"role", "user"}, {"content", nullptr}},
                    {{"role", "user"}, {"content", "1,,a"}}})},
      {"calls made whole, unnamed dropped, fields copied",
       Json::array({user,
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"ai_gateway_log_id", "log1"},
                     {"tool_calls", Json::array({{{"name", "read_file"}}, {{"id", "z"}}, "junk", call2})}},
                    {{"role", "tool"}, {"tool_call_id", "call_0_read_file"}, {"name", "read_file"}, {"content", "r"}},
                    {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "l"}}}),
       Json::array(
           {user,
            {{"role", "assistant"},
             {"content", nullptr},
             {"ai_gateway_log_id", "log1"},
             {"tool_calls", Json::array({{{"id", "call_0_read_file"}, {"name", "read_file"}, {"arguments", "{}"}},
                                         {{"id", "b"}, {"name", "list_files"}, {"arguments", R"({"dir":"."})"}}})}},
            {{"role", "tool"}, {"content", "r"}, {"tool_call_id", "call_0_read_file"}, {"name", "read_file"}},
            {{"role", "tool"}, {"content", "l"}, {"tool_call_id", "b"}}})},
      {"an assistant with only unnamed calls keeps none",
       Json::array({user, {{"role", "assistant"}, {"content", "done"}, {"tool_calls", Json::array({{{"id", "q"}}})}}}),
       Json::array({user, {{"role", "assistant"}, {"content", "done"}}})},
      {"the last assistant's calls half answered: cut before it",
       Json::array({user,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call1, call2})}},
                    {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "r"}}}),
       Json::array({user})},
      {"an answer after another message does not count",
       Json::array({user,
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call1})}},
                    {{"role", "user"}, {"content", "wait"}},
                    {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "r"}},
                    {{"role", "assistant"}, {"content", "later"}}}),
       Json::array({user})},
      {"a dangling first message leaves nothing",
       Json::array({{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call1})}}}), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeInitialMessages(c.in), c.out) << c.name;
}

TEST(SessionWorkspaceName, TrimsCutsAndDefaults) {
  // Anything that is not a string falls back to "Workspace".
  EXPECT_EQ(sessionWorkspaceName(nullptr), "Workspace");
  EXPECT_EQ(sessionWorkspaceName(5), "Workspace");
  EXPECT_EQ(sessionWorkspaceName("  Site  "), "Site");
  // Trimmed names are cut to 120 characters.
  EXPECT_EQ(sessionWorkspaceName(std::string(130, 'w')), std::string(120, 'w'));
}

// ---------------------------------------------------------------- read, list

TEST_F(SessionRoutes, ReadAnswersTheStateAndFallsBackToTheThinkRuntime) {
  const std::string id = createGitHub("create-key-1");
  auto r = fetch("GET", "/api/sessions/" + id + "?since=7");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r)["lastSeq"], 7);
  // Each read also asks the session object to revive itself if it has stalled.
  EXPECT_EQ(script.count("reviveIfStalled"), 1u);
  fetch("GET", "/api/sessions/" + id + "?since=-3");
  // A negative since is clamped to 0. The getState call is the one before the revive call.
  EXPECT_EQ(script.calls.at(script.calls.size() - 2).second, Json({{"since", 0}}));

  const std::string think = randomUuid();
  // Neither the session object nor the think runtime knows the id, so the read answers 404.
  EXPECT_EQ(fetch("GET", "/api/sessions/" + think).status, 404);
  script.think[think] = {
      {"config", {{"id", think}, {"mode", "workspace"}, {"prompt", "p"}, {"createdAt", 5}}},
      {"status", "running"},
      {"turns", 1},
      {"error", nullptr},
      {"pendingApproval", {{"id", "x"}}},
      {"modelId", "@cf/m"},
      {"billing", "workers-ai"},
      {"messages", Json::array({{{"role", "user"},
                                 {"parts", Json::array({{{"type", "text"}, {"text", "a"}},
                                                        {{"type", "file"}, {"text", "no"}},
                                                        {{"type", "text"}, {"text", "b"}}})}},
                                {{"role", "assistant"}, {"parts", Json::array({{{"type", "reasoning"}}})}},
                                {{"role", "tool"}, {"parts", Json::array()}}})}};
  auto t = fetch("GET", "/api/sessions/" + think);
  ASSERT_EQ(t.status, 200);
  Json state = bodyOf(t);
  // The think state is reshaped: pendingApproval is dropped and text parts are concatenated. Other
  // part types are skipped ("a" and "b" make "ab"), a message with no text gets null content, and
  // the tool message disappears.
  EXPECT_FALSE(state.contains("pendingApproval"));
  EXPECT_EQ(state["messages"],
            Json::array({{{"role", "user"}, {"content", "ab"}}, {{"role", "assistant"}, {"content", nullptr}}}));
  EXPECT_EQ(state["lastSeq"], 0);
  EXPECT_EQ(state["runtime"], "think");
  // Reading a think session also writes its registry summary; a workspace config with no name
  // gives the repo "Workspace".
  Json summary = call("REGISTRY", "main", "get", {{"id", think}});
  EXPECT_EQ(summary["repo"], "Workspace");
  EXPECT_EQ(summary["status"], "running");
  EXPECT_EQ(summary["turns"], 1);
}

TEST_F(SessionRoutes, ListPagesTheRegistry) {
  for (int i = 0; i < 3; ++i)
    call("REGISTRY", "main", "upsert",
         {{"id", "s" + std::to_string(i)}, {"repo", "r"}, {"prompt", "p"}, {"createdAt", i}});
  struct Case {
    const char* query;
    std::size_t count;
    bool hasMore;
  };
  // Three summaries sorted newest first; total always counts all three.
  const std::vector<Case> cases = {
      {"", 3, false},
      {"?limit=2", 2, true},
      {"?offset=2&limit=2", 1, false},
      {"?limit=0", 1, true},
      {"?offset=-4&limit=abc", 3, false},
      {"?offset=3", 0, false},
  };
  for (const auto& c : cases) {
    auto r = fetch("GET", std::string("/api/sessions") + c.query);
    ASSERT_EQ(r.status, 200);
    Json page = bodyOf(r);
    EXPECT_EQ(page["sessions"].size(), c.count) << c.query;
    EXPECT_EQ(page["total"], 3) << c.query;
    EXPECT_EQ(page["hasMore"], c.hasMore) << c.query;
  }
  // s2 has the latest createdAt, so it comes first.
  EXPECT_EQ(bodyOf(fetch("GET", "/api/sessions?limit=1"))["sessions"][0]["id"], "s2");
}

TEST_F(SessionRoutes, EveryRouteRefusesAMalformedId) {
  // Every session route checks the id's form before touching any object, whatever the method or
  // body.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                                                     {"GET", "/changes"},
                                                                                     {"POST", "/approval"},
                                                                                     {"POST", "/resume"},
                                                                                     {"POST", "/cancel"},
                                                                                     {"PATCH", ""},
                                                                                     {"DELETE", ""}}) {
    auto r = fetch(method, "/api/sessions/not-a-session" + path, "{}");
    EXPECT_EQ(r.status, 400) << method << path;
    EXPECT_EQ(error(r), "invalid session id") << method << path;
  }
}

// ---------------------------------------------------------------- approval, resume

TEST_F(SessionRoutes, ApprovalPassesTheDecisionAndMapsRefusals) {
  const std::string id = createGitHub("create-key-1");
  const std::string path = "/api/sessions/" + id + "/approval";
  auto good = fetch("POST", path, R"({"decision":"approved","toolCallId":"  call_1 "})");
  EXPECT_EQ(good.status, 200);
  // The call id is trimmed before it is passed on.
  EXPECT_EQ(script.calls.back().second, Json({{"decision", "approved"}, {"toolCallId", "call_1"}}));
  auto invalid = fetch("POST", path, R"({"decision":"maybe","toolCallId":"c"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(error(invalid).rfind("invalid request: decision: ", 0), 0u);
  struct Case {
    const char* refusal;
    int status;
  };
  // Refusal texts map to statuses: a missing workspace gives 404, and a session that is not
  // awaiting approval gives 409.
  for (const auto& c : {Case{"workspace not found", 404}, Case{"Session is running, not awaiting approval", 409}}) {
    script.refusal = c.refusal;
    auto r = fetch("POST", path, R"({"decision":"denied","toolCallId":"c"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error(r), c.refusal);
  }
}

TEST_F(SessionRoutes, ResumeChecksAndMapsRefusals) {
  const std::string id = createGitHub("create-key-1");
  const std::string path = "/api/sessions/" + id + "/resume";
  EXPECT_EQ(fetch("POST", path, R"({"provider":"workers-ai","model":"  @cf/x  "})").status, 200);
  EXPECT_EQ(script.calls.back().second, Json({{"provider", "workers-ai"}, {"model", "@cf/x"}}));
  // A blank model is dropped, and with no provider the arguments are an empty object.
  EXPECT_EQ(fetch("POST", path, R"({"model":"   "})").status, 200);
  EXPECT_EQ(script.calls.back().second, Json::object());
  // byok without its secrets is refused by the route itself, before resume is called.
  auto byok = fetch("POST", path, R"({"provider":"byok"})");
  EXPECT_EQ(byok.status, 400);
  EXPECT_EQ(error(byok), "BYOK selected but BYOK_BASE_URL/BYOK_API_KEY secrets are not set");

  script.refusal = "active session limit reached";
  auto limited = fetch("POST", path, "{}");
  // The limit refusal maps to 429 with the same retry-after as create.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.get("retry-after"), "30");
  script.refusal = "Session is running; resume applies to awaiting_credits/failed";
  EXPECT_EQ(fetch("POST", path, "{}").status, 409);

  const std::string think = randomUuid();
  // An id neither runtime knows gives "not found".
  EXPECT_EQ(error(fetch("POST", "/api/sessions/" + think + "/resume", "{}")), "not found");
  script.think[think] = {{"config", {{"id", think}}}, {"status", "failed"}};
  auto thinkResume = fetch("POST", "/api/sessions/" + think + "/resume", "{}");
  EXPECT_EQ(thinkResume.status, 409);
  EXPECT_EQ(error(thinkResume), "Think runtime resume is not implemented yet");
}

// ---------------------------------------------------------------- cancel

TEST_F(SessionRoutes, CancelIsKeyedByTheHeaderOnly) {
  const std::string id = createGitHub("create-key-1");
  const std::string path = "/api/sessions/" + id + "/cancel";
  for (int i = 0; i < 2; ++i) {
    // The second request with the same key replays the first answer, so cancel runs once.
    auto r = fetch("POST", path, {}, {{"idempotency-key", "cancel-key-1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(bodyOf(r), Json({{"ok", true}}));
  }
  EXPECT_EQ(script.count("cancel"), 1u);
  EXPECT_EQ(script.sessions[id].status, "cancelled");
  // A key in the body is not a key; without one every cancel runs.
  EXPECT_EQ(fetch("POST", path, R"({"idempotencyKey":"x"})").status, 200);
  EXPECT_EQ(script.count("cancel"), 2u);

  // An unknown id gives the key back each time.
  const std::string unknown = "/api/sessions/" + randomUuid() + "/cancel";
  for (int i = 0; i < 2; ++i) {
    // A 404 is not kept under the key, so both requests run and both answer not found.
    auto r = fetch("POST", unknown, {}, {{"idempotency-key", "cancel-key-2"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error(r), "not found");
  }
}

TEST_F(SessionRoutes, CancellingAThinkSessionReportsItAndFreesItsSlot) {
  const std::string think = randomUuid();
  script.think[think] = {{"config", {{"id", think}, {"mode", "github"}, {"repo", "octo/demo"}, {"prompt", "p"}}},
                         {"status", "running"}};
  // Takes a slot for the think session, so the test can see cancelling release it.
  call("OWNER_USAGE", "main", "trackResource", {{"kind", "session"}, {"id", think}});
  EXPECT_EQ(fetch("POST", "/api/sessions/" + think + "/cancel").status, 200);
  EXPECT_EQ(script.count("cancelTavrineSession"), 1u);
  EXPECT_EQ(call("REGISTRY", "main", "get", {{"id", think}})["status"], "cancelled");
  EXPECT_EQ(activeSessions(), 0);
}

// ---------------------------------------------------------------- patch, delete

TEST_F(SessionRoutes, PatchRenamesAndPins) {
  const std::string id = randomUuid();
  call("REGISTRY", "main", "upsert", {{"id", id}, {"repo", "r"}, {"prompt", "p"}});
  const std::string path = "/api/sessions/" + id;
  EXPECT_EQ(fetch("PATCH", path, R"({"title":"  Fix login  ","pinned":true})").status, 200);
  Json summary = call("REGISTRY", "main", "get", {{"id", id}});
  EXPECT_EQ(summary["title"], "Fix login");
  EXPECT_EQ(summary["pinned"], true);
  // 501 characters exceed the title limit.
  auto tooLong = fetch("PATCH", path, Json{{"title", std::string(501, 't')}}.dump());
  EXPECT_EQ(tooLong.status, 400);
  // A blank title removes the title but leaves pinned as it was.
  EXPECT_EQ(fetch("PATCH", path, R"({"title":"  "})").status, 200);
  EXPECT_FALSE(call("REGISTRY", "main", "get", {{"id", id}}).contains("title"));
  EXPECT_EQ(call("REGISTRY", "main", "get", {{"id", id}})["pinned"], true);
  // An unknown id changes nothing and is not refused.
  EXPECT_EQ(fetch("PATCH", "/api/sessions/" + randomUuid(), R"({"pinned":true})").status, 200);
}

TEST_F(SessionRoutes, DeleteRefusesAnActiveSessionAndCleansUpAnEndedOne) {
  const std::string ws = createWorkspace();
  auto created = create({{"mode", "workspace"}, {"workspaceId", ws}, {"prompt", "tidy up"}}, "create-key-1");
  const std::string id = bodyOf(created)["id"];
  script.sessions[id].status = "running";
  call("REGISTRY", "main", "upsert",
       {{"id", id}, {"repo", "Demo"}, {"prompt", "p"}, {"status", "running"}, {"workspaceId", ws}});
  auto refused = fetch("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(refused.status, 409);
  // The refusal names the session's current status.
  EXPECT_EQ(error(refused), "session is running; cancel it before deleting");

  EXPECT_EQ(fetch("POST", "/api/sessions/" + id + "/cancel").status, 200);
  // After cancel the session is terminal, so delete removes its registry summary, frees its slot
  // and resets the session object.
  EXPECT_EQ(fetch("DELETE", "/api/sessions/" + id).status, 200);
  EXPECT_TRUE(call("REGISTRY", "main", "get", {{"id", id}}).is_null());
  EXPECT_EQ(activeSessions(), 0);
  EXPECT_TRUE(script.sessions[id].config.is_null());
  // An id neither runtime knows is deleted as well.
  EXPECT_EQ(fetch("DELETE", "/api/sessions/" + randomUuid()).status, 200);
}

TEST_F(SessionRoutes, DeleteAsksTheThinkRuntimeWhenTheSessionObjectHasNothing) {
  const std::string think = randomUuid();
  // The session object holds no config for this id, so delete falls through to the think runtime.
  script.think[think] = {{"config", {{"id", think}}}, {"status", "queued"}};
  auto refused = fetch("DELETE", "/api/sessions/" + think);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error(refused), "session is queued; cancel it before deleting");
  script.think[think]["status"] = "done";
  EXPECT_EQ(fetch("DELETE", "/api/sessions/" + think).status, 200);
  EXPECT_FALSE(script.think.count(think));
  // Both delete attempts asked for the workspace to clean up.
  EXPECT_EQ(script.count("workspaceIdForCleanup"), 2u);
}

// ---------------------------------------------------------------- changes

TEST_F(SessionRoutes, ChangesOfAWorkspaceSessionNameTheWorkspace) {
  const std::string ws = createWorkspace();
  auto created = create({{"mode", "workspace"}, {"workspaceId", ws}, {"workspaceName", "Site"}, {"prompt", "tidy"}},
                        "create-key-1");
  auto r = fetch("GET", "/api/sessions/" + bodyOf(created)["id"].get<std::string>() + "/changes");
  EXPECT_EQ(r.status, 200);
  // No GitHub request is made; the answer names the workspace from the stored config.
  EXPECT_EQ(bodyOf(r), Json({{"mode", "workspace"}, {"workspaceId", ws}, {"workspaceName", "Site"}}));
  EXPECT_EQ(fetch("GET", "/api/sessions/" + randomUuid() + "/changes").status, 404);
}

TEST_F(SessionRoutes, ChangesOfAGitHubSessionComeFromTheComparison) {
  const std::string id = createGitHub("create-key-1");
  // The work branch is "tavrine/" followed by the first 8 characters of the session id.
  const std::string branch = "tavrine/" + id.substr(0, 8);
  int compareStatus = 200;
  bool pullsFail = false;
  env.outbound = std::make_unique<testing::FakeFetcher>([&](const HttpRequest& req) {
    // The handler routes by path alone, after the API base.
    const std::string path = req.url.substr(std::string("https://api.github.com").size());
    if (path == "/repos/octo/demo") return fakes::makeResponse(200, R"({"default_branch":"main"})");
    // The default branch comes from the repository lookup; the slash in the head branch is
    // percent-encoded.
    if (path == "/repos/octo/demo/compare/main...tavrine%2F" + id.substr(0, 8)) {
      if (compareStatus != 200) return fakes::makeResponse(compareStatus, std::string(400, 'e'));
      Json compare{
          {"commits", Json::array({{{"sha", "c1"}, {"commit", {{"message", "Add"}}}, {"html_url", "u1"}},
                                   {{"sha", "c2"}, {"commit", Json::object()}, {"html_url", "u2"}}})},
          {"files",
           Json::array(
               {{{"filename", "a.txt"}, {"status", "added"}, {"additions", 3}, {"patch", std::string(70000, 'p')}},
                {{"filename", "b.bin"}, {"status", "modified"}}})}};
      return fakes::makeResponse(200, compare.dump());
    }
    // The pull request search uses owner:branch as the head, percent-encoded, asking for one
    // result in any state.
    if (path == "/repos/octo/demo/pulls?head=octo%3Atavrine%2F" + id.substr(0, 8) + "&state=all&per_page=1") {
      if (pullsFail) return fakes::makeResponse(500, "{}");
      return fakes::makeResponse(200, R"([{"html_url":"https://github.com/octo/demo/pull/4"}])");
    }
    return fakes::makeResponse(418, "unexpected " + path);
  });
  const std::string path = "/api/sessions/" + id + "/changes";
  auto r = fetch("GET", path);
  ASSERT_EQ(r.status, 200) << responseBody(r);
  Json changes = bodyOf(r);
  EXPECT_EQ(changes["branch"], branch);
  EXPECT_EQ(changes["baseBranch"], "main");
  EXPECT_EQ(changes["prUrl"], "https://github.com/octo/demo/pull/4");
  EXPECT_EQ(changes["commits"], Json::array({{{"sha", "c1"}, {"message", "Add"}, {"url", "u1"}},
                                             {{"sha", "c2"}, {"message", ""}, {"url", "u2"}}}));
  // A 70000-character patch is cut to 65536.
  EXPECT_EQ(changes["files"][0]["patch"].get<std::string>().size(), 65536u);
  // Missing counts become 0 and a missing patch is left out.
  EXPECT_EQ(changes["files"][1], Json({{"path", "b.bin"}, {"status", "modified"}, {"additions", 0}, {"deletions", 0}}));
  EXPECT_FALSE(changes.contains("reason"));

  pullsFail = true;
  // A failed pull request lookup only drops prUrl; the answer is still given.
  EXPECT_FALSE(bodyOf(fetch("GET", path)).contains("prUrl"));

  compareStatus = 404;
  // A 404 from the comparison means the branch does not exist yet: the answer gives a reason and
  // empty lists, not an error.
  Json missing = bodyOf(fetch("GET", path));
  EXPECT_EQ(missing["reason"], "The work branch has not been created yet \xE2\x80\x94 nothing committed so far.");
  EXPECT_EQ(missing["commits"], Json::array());
  EXPECT_EQ(missing["files"], Json::array());

  compareStatus = 500;
  auto failed = fetch("GET", path);
  EXPECT_EQ(failed.status, 502);
  // Other comparison failures answer 502, with GitHub's body cut to 300 characters.
  EXPECT_EQ(error(failed), "GitHub compare failed (500): " + std::string(300, 'e'));

  env.vars.erase("GITHUB_TOKEN");
  auto noToken = fetch("GET", path);
  EXPECT_EQ(noToken.status, 400);
  EXPECT_EQ(error(noToken), "GITHUB_TOKEN is not configured");
}

TEST_F(SessionRoutes, ChangesAnswer502WhenTheDefaultBranchIsUnknown) {
  const std::string id = createGitHub("create-key-1");
  env.outbound = std::make_unique<testing::FakeFetcher>(
      [](const HttpRequest&) { return fakes::makeResponse(403, R"({"message":"Bad credentials"})"); });
  auto r = fetch("GET", "/api/sessions/" + id + "/changes");
  EXPECT_EQ(r.status, 502);
  // The error names the method, path, status and body of the failed repository lookup.
  EXPECT_EQ(error(r), R"(GitHub GET /repos/octo/demo failed (403): {"message":"Bad credentials"})");
}

}  // namespace
}  // namespace tavrine::runner
