// Test build of the runner module: routes and an object that exercise the
// host bridge (suspensions across R2, remote calls and timers; SQL with
// transactions; streamed responses; hibernatable sockets; aborts; traps).
// Linked only into runner-test.wasm, never into the deployed runner.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <map>

#include "agent-core/workers-ai-provider.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/timer.h"
#include "runner/platform/platform.h"
#include "runner/router.h"
#include "runner/testing/stack-probe.h"
#include "runner/tools/github.h"

// The test build counts the bytes that C++ holds on the heap, so that tests
// can tell a leak from the allocator merely keeping memory it got earlier.
namespace {
std::size_t liveHeapBytes = 0;
}
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) __builtin_trap();
  liveHeapBytes += malloc_usable_size(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  liveHeapBytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tavrine::runner {

Task<Response> agentScenario(Request& request, Env& env);  // agent-test.cpp

namespace {

using Answer = Task<std::optional<Response>>;

// Aborts seen by /__test/abort-wait, by key (module state of this instance).
std::map<std::string, std::string>& abortLog() {
  static std::map<std::string, std::string> log;
  return log;
}

std::int64_t intParam(const Request& r, std::string_view name, std::int64_t fallback) {
  auto v = r.queryParam(name);
  if (!v || v->empty()) return fallback;
  std::int64_t out = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return fallback;
    out = out * 10 + (c - '0');
  }
  return out;
}

std::vector<std::int64_t> listParam(const Request& r, std::string_view name) {
  std::vector<std::int64_t> out;
  auto v = r.queryParam(name).value_or("");
  std::int64_t cur = 0;
  bool any = false;
  for (char c : v + ",") {
    if (c == ',') {
      if (any) out.push_back(cur);
      cur = 0;
      any = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + (c - '0');
      any = true;
    }
  }
  return out;
}

class BridgeTestObject final : public DurableObject {
 public:
  BridgeTestObject(DurableObjectState& state, Env& env) : DurableObject(state, env), instanceId_(randomUuid()) {
    state.setWebSocketAutoResponse("ping", "pong");
    addRoutes();
  }

  Task<Json> call(const std::string& method, const Json& args) override {
    if (method == "add") {
      auto n = state().kv().get("n").value_or(Json(0)).get<std::int64_t>() + 1;
      state().kv().put("n", n);
      co_return Json{{"count", n}, {"echo", args.value("id", -1)}};
    }
    if (method == "echoAfter") {
      co_await sleepFor(args.value("delay", 0));
      co_return Json{{"echo", args.value("id", -1)}};
    }
    if (method == "fail") throw Error("remote failure " + args.value("id", std::string()));
    co_return co_await DurableObject::call(method, args);
  }

  Task<Response> fetch(Request& request) override {
    auto answer = co_await routes_.dispatch(request, env());
    co_return answer ? std::move(*answer) : Response::json(404, {{"error", "not found"}});
  }

  Task<void> alarm(int) override {
    co_await sleepFor(1);
    state().kv().put("alarmFiredAt", nowMs());
  }

  Task<void> webSocketMessage(WebSocketPtr socket, std::string message, bool binary) override {
    auto n = state().kv().get("messages").value_or(Json(0)).get<std::int64_t>() + 1;
    state().kv().put("messages", n);
    Json reply{{"echo", message},
               {"binary", binary},
               {"count", n},
               {"instance", instanceId_},
               {"attachment", socket->attachment()},
               {"tags", socket->tags()},
               {"peers", state().getWebSockets("room").size()}};
    socket->send(toJsonText(reply));
    co_return;
  }

 private:
  void addRoutes() {
    routes_.all("/__test/sql", [this](RouteContext&) -> Answer { co_return sqlScenario(); });
    routes_.all("/__test/ws", [](RouteContext& ctx) -> Answer {
      if (!asciiLowerEq(ctx.request.headers.get("upgrade").value_or(""), "websocket"))
        co_return Response::json(426, {{"error", "expected a websocket upgrade"}});
      co_return Response::webSocket({"room", "user:" + ctx.request.queryParam("user").value_or("anon")},
                                    [](const WebSocketPtr& ws) {
                                      ws->setAttachment({{"joinedAt", nowMs()}});
                                      ws->send("welcome");
                                    });
    });
    routes_.all("/__test/alarm", [this](RouteContext& ctx) -> Answer {
      state().kv().remove("alarmFiredAt");
      co_await state().setAlarm(nowMs() + intParam(ctx.request, "ms", 50));
      auto scheduled = co_await state().getAlarm();
      co_return Response::json(200, {{"scheduled", scheduled.has_value()}});
    });
    routes_.all("/__test/alarm-status", [this](RouteContext&) -> Answer {
      co_return Response::json(200, {{"firedAt", state().kv().get("alarmFiredAt").value_or(nullptr)}});
    });
  }

  static bool asciiLowerEq(std::string a, std::string_view b) {
    for (auto& c : a)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return a == b;
  }

  Response sqlScenario() {
    auto& sql = state().sql();
    sql.exec("DROP TABLE IF EXISTS items", Json::array());
    sql.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER)", Json::array());
    // A value that would break the statement if it were spliced into it.
    const std::string tricky = "O'Brien'); DROP TABLE items; --";
    sql.run("INSERT INTO items (name, size) VALUES (?, ?)", tricky, 1);
    auto count = [&] { return sql.exec("SELECT COUNT(*) AS n FROM items", Json::array()).one()["n"]; };
    Json before = count();
    std::string rollbackError;
    try {
      sql.transactionSync([&] {
        sql.run("INSERT INTO items (name, size) VALUES (?, ?)", "b", 2);
        sql.run("INSERT INTO items (name, size) VALUES (?, ?)", "c", 3);
        throw HttpError(409, "abandon the batch");
      });
    } catch (const HttpError& e) {
      rollbackError = std::to_string(e.status()) + " " + e.what();
    }
    Json afterRollback = count();
    sql.transactionSync([&] {
      sql.run("INSERT INTO items (name, size) VALUES (?, ?)", "d", 4);
      sql.run("UPDATE items SET size = size + 10 WHERE name = ?", "d");
    });
    Json afterCommit = count();
    std::string sqlError;
    try {
      sql.exec("SELECT * FROM no_such_table", Json::array());
    } catch (const Error& e) {
      sqlError = e.what();
    }
    Json rows = Json::array();
    for (auto& row : sql.exec("SELECT name, size FROM items ORDER BY id", Json::array()).rows) rows.push_back(row);
    return Response::json(200, {{"before", before},
                                {"afterRollback", afterRollback},
                                {"afterCommit", afterCommit},
                                {"rollbackError", rollbackError},
                                {"sqlError", sqlError},
                                {"rows", rows}});
  }

  std::string instanceId_;
  Router routes_;
};

// One request of the concurrency test: several suspensions across R2, remote
// object calls and timers, checking that each resumption sees its own data.
Task<Response> work(Request& request, Env& env) {
  auto id = intParam(request, "id", 0);
  auto delays = listParam(request, "delays");
  while (delays.size() < 3) delays.push_back(0);
  auto* bucket = env.r2("WORKSPACES");
  auto* objects = env.durableObjects("BRIDGE_TEST");
  if (!bucket || !objects) throw Error("test bindings are missing");
  std::string key = "work/" + std::to_string(id);
  std::string value = "value-" + std::to_string(id) + "-" + randomUuid();
  int suspensions = 0;

  co_await bucket->put(key, value, Json{{"customMetadata", {{"id", std::to_string(id)}}}});
  ++suspensions;
  co_await sleepFor(delays[0]);
  ++suspensions;
  Json added = co_await objects->call("counter-" + std::to_string(id % 5), "add", Json{{"id", id}});
  ++suspensions;
  if (added.value("echo", -1) != id) throw Error("remote call answered another request");
  co_await sleepFor(delays[1]);
  ++suspensions;
  if (request.queryParam("throw")) throw HttpError(409, "request " + std::to_string(id) + " failed after resuming");
  auto got = co_await bucket->get(key);
  ++suspensions;
  if (!got) throw Error("object vanished");
  std::string read = co_await readAll(*got->body, 1 << 20);
  ++suspensions;
  Json echoed = co_await objects->call("slow", "echoAfter", Json{{"id", id}, {"delay", delays[2]}});
  ++suspensions;
  co_await bucket->remove({key});
  ++suspensions;
  co_return Response::json(200, {{"id", id},
                                 {"matches", read == value},
                                 {"metaId", got->meta.customMetadata.value("id", "")},
                                 {"size", got->meta.size},
                                 {"echo", echoed.value("echo", -1)},
                                 {"suspensions", suspensions}});
}

Task<Response> echoRoute(Request& request, Env& env) {
  co_return Response::json(200, {{"x", request.queryParam("x").value_or("")}});
}

Task<Response> headersRoute(Request& request, Env& env) {
  // The request head as the module saw it, answered with headers that a
  // plain name -> value record could not carry (repeats, names an object
  // would reorder or inherit) and one value taken from the query.
  Json seen = Json::array();
  for (const auto& [k, v] : request.headers.entries()) seen.push_back(Json::array({k, v}));
  auto res = Response::json(200, {{"method", request.method}, {"url", request.url}, {"headers", seen}});
  auto mode = request.queryParam("mode").value_or("");
  if (mode == "repeat") {
    res.headers.append("set-cookie", "a=1");
    res.headers.append("set-cookie", "b=2");
    res.headers.append("x-b", "first");
    res.headers.append("X-B", "second");
  } else if (mode == "names") {
    res.headers.append("x-z", "z");
    res.headers.append("9lives", "cat");
    res.headers.append("constructor", "c");
    res.headers.append("__proto__", "p");
  }
  if (auto v = request.queryParam("value")) res.headers.append("x-value", *v);
  co_return res;
}

Task<Response> remoteFailRoute(Request& request, Env& env) {
  co_await env.durableObjects("BRIDGE_TEST")->call("x", "fail", Json{{"id", "r1"}});
  co_return Response::json(200, {{"unexpected", true}});
}

Task<Response> forwardToObject(Request& request, Env& env) {
  auto name = request.queryParam("name").value_or("default");
  co_return Response::fromHttp(co_await env.durableObjects("BRIDGE_TEST")->forward(name, request));
}

Task<Response> streamRoute(Request& request, Env& env) {
  auto chunks = intParam(request, "chunks", 5);
  auto delay = intParam(request, "delay", 100);
  HttpHeaders headers{{"content-type", "application/x-ndjson"}};
  co_return Response::stream(200, headers, [chunks, delay](StreamWriter& out) -> Task<void> {
    for (std::int64_t i = 0; i < chunks; ++i) {
      if (i > 0) co_await sleepFor(delay);
      co_await out.write(toJsonText(Json{{"chunk", i}, {"producedAt", nowMs()}}) + "\n");
    }
  });
}

Task<Response> echoBodyRoute(Request& request, Env& env) {
  std::string body = co_await readAll(*request.body, 1 << 20);
  co_return Response::json(200, {{"length", body.size()}, {"sha", body.substr(0, 16)}});
}

Task<Response> abortWaitRoute(Request& request, Env& env) {
  auto key = request.queryParam("key").value_or("");
  abortLog()[key] = "waiting";
  std::exception_ptr failure;
  try {
    co_await sleepFor(30000, request.signal);
    abortLog()[key] = "finished";
  } catch (const AbortError& e) {
    abortLog()[key] = std::string("aborted: ") + e.what();
  }
  co_return Response::json(200, {{"state", abortLog()[key]}});
}

Task<Response> abortStreamRoute(Request& request, Env& env) {
  auto key = request.queryParam("key").value_or("");
  abortLog()[key] = "streaming";
  HttpHeaders headers{{"content-type", "text/plain"}};
  co_return Response::stream(200, headers, [key](StreamWriter& out) -> Task<void> {
    std::exception_ptr failure;
    try {
      for (int i = 0; i < 600; ++i) {
        co_await out.write("tick " + std::to_string(i) + "\n");
        co_await sleepFor(50);
      }
      abortLog()[key] = "finished";
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        abortLog()[key] = std::string("aborted: ") + e.what();
      }
      std::rethrow_exception(failure);
    }
  });
}

Task<Response> abortLogRoute(Request& request, Env& env) {
  auto key = request.queryParam("key").value_or("");
  auto it = abortLog().find(key);
  co_return Response::json(200, {{"state", it == abortLog().end() ? Json(nullptr) : Json(it->second)}});
}

Task<Response> timeoutRoute(Request& request, Env& env) {
  auto ms = intParam(request, "ms", 50);
  auto started = nowMs();
  try {
    co_await sleepFor(10000, AbortSignal::timeout(ms));
    co_return Response::json(200, {{"timedOut", false}});
  } catch (const AbortError& e) {
    co_return Response::json(200, {{"timedOut", e.timedOut()}, {"message", e.what()}, {"elapsed", nowMs() - started}});
  }
}

Task<Response> fetchRoute(Request& request, Env& env) {
  HttpRequest out;
  out.url = request.queryParam("url").value_or("");
  out.signal = request.signal;
  auto res = co_await env.http().fetch(std::move(out));
  // count: reads the body to its end; until=N: reads until N bytes came
  // (the source may stay open); both answer what they read and in how many
  // reads. pause=MS waits that long after each read (a module busy with what
  // it read).
  auto until = request.queryParam("until");
  const auto pause = intParam(request, "pause", 0);
  if (request.queryParam("count") || until) {
    const std::size_t enough = until ? std::stoul(*until) : SIZE_MAX;
    std::size_t total = 0;
    std::size_t reads = 0;
    while (total < enough) {
      auto chunk = co_await res.body->read();
      if (!chunk) break;
      total += chunk->size();
      ++reads;
      if (pause) co_await sleepFor(pause);
    }
    res.body->cancel();
    co_return Response::json(200, {{"status", res.status}, {"bytes", total}, {"reads", reads}});
  }
  co_return Response::fromHttp(std::move(res));
}

Task<Response> r2ListRoute(Request& request, Env& env) {
  auto* bucket = env.r2("WORKSPACES");
  std::string prefix = "list/" + request.queryParam("run").value_or("x") + "/";
  for (const char* name : {"a", "b", "c"}) co_await bucket->put(prefix + name, name, Json::object());
  auto first = co_await bucket->list(Json{{"prefix", prefix}, {"limit", 2}});
  auto rest = co_await bucket->list(Json{{"prefix", prefix}, {"limit", 2}, {"cursor", first.cursor}});
  Json keys = Json::array();
  for (auto& o : first.objects) keys.push_back(o.key);
  for (auto& o : rest.objects) keys.push_back(o.key);
  std::vector<std::string> all;
  for (auto& k : keys) all.push_back(k.get<std::string>());
  co_await bucket->remove(all);
  auto after = co_await bucket->list(Json{{"prefix", prefix}});
  co_return Response::json(200, {{"keys", keys},
                                 {"firstTruncated", first.truncated},
                                 {"restTruncated", rest.truncated},
                                 {"afterDelete", after.objects.size()}});
}

Task<Response> aiRoute(Request& request, Env& env) {
  auto* ai = env.ai("TEST_AI");
  if (!ai) throw HttpError(503, "AI binding is not configured");
  bool stream = request.queryParam("stream").has_value();
  Json input{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"stream", stream}};
  std::exception_ptr failure;
  try {
    auto out = co_await ai->run(request.queryParam("model").value_or("@cf/test/model"), input,
                                Json{{"gateway", {{"id", "gw-1"}}}}, request.signal);
    if (out.stream) co_return Response::json(200, {{"stream", co_await readAll(*out.stream, 1 << 20)}});
    co_return Response::json(200, {{"value", parseJson(out.valueText.value_or("null")).value_or(nullptr)}});
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    co_return Response::json(502, {{"error", e.what()}});
  }
}

Task<Response> aiGatewayRoute(Request& request, Env& env) {
  auto* ai = env.ai("TEST_AI");
  auto res = co_await ai->gatewayRun("gw-2", Json{{"provider", "openrouter"}}, request.signal);
  co_await ai->gatewayPatchLog("gw-2", res.headers.get("cf-aig-log-id").value_or(""), Json{{"feedback", 1}});
  co_return Response::json(200, {{"status", res.status},
                                 {"body", co_await res.text()},
                                 {"logId", res.headers.get("cf-aig-log-id").value_or("")}});
}

Task<Response> ratelimitRoute(Request& request, Env& env) {
  auto* limiter = env.rateLimiter("TEST_LIMITER");
  if (!limiter) throw HttpError(503, "rate limiter is not configured");
  co_return Response::json(200, {{"success", co_await limiter->limit(request.queryParam("key").value_or(""))}});
}

Task<Response> assetsRoute(Request& request, Env& env) {
  auto* assets = env.fetcher("TEST_ASSETS");
  if (!assets) throw HttpError(503, "assets are not configured");
  HttpRequest forward;
  forward.url = "http://assets" + request.queryParam("path").value_or("/");
  auto res = Response::fromHttp(co_await assets->fetch(std::move(forward)));
  res.headers.set("x-frame-options", "DENY");  // a header of our own on a handed-on response
  co_return res;
}

Task<Response> missingBindingRoute(Request& request, Env& env) {
  co_return Response::json(200, {{"r2", env.r2("NO_SUCH_BUCKET") != nullptr},
                                 {"ai", env.ai("AI") != nullptr},
                                 {"var", env.var("TAVRINE_VERSION").value_or("")}});
}

Task<Response> trapRoute(Request& request, Env& env) {
  co_await sleepFor(intParam(request, "delay", 5));
  __builtin_trap();
}

// The shadow stack's size and deepest use since the last reset (?reset=1
// paints it afresh first).
Task<Response> stackRoute(Request& request, Env&) {
  if (request.queryParam("reset")) testing::paintStack();
  co_return Response::json(200, {{"sizeBytes", testing::stackSize()}, {"peakBytes", testing::stackPeak()}});
}

// Recurses `depth` times with a KiB of stack per call (each call writes into
// its caller's frame, so the calls cannot become a loop); deep enough, it
// runs off the stack.
__attribute__((noinline)) std::uint32_t recurse(std::uint32_t depth, volatile unsigned char* caller) {
  volatile unsigned char frame[1024];
  frame[0] = static_cast<unsigned char>(depth);
  if (caller) caller[sizeof frame - 1] = frame[0];
  if (depth == 0) return 0;
  std::uint32_t below = recurse(depth - 1, frame);
  return below + frame[sizeof frame - 1];
}

Task<Response> recurseRoute(Request& request, Env&) {
  auto depth = static_cast<std::uint32_t>(intParam(request, "depth", 1));
  co_return Response::json(200, {{"depth", depth}, {"sum", recurse(depth, nullptr)}});
}

// The model error classifiers over the request body.
Task<Response> classifyRoute(Request& request, Env&) {
  std::string body = co_await readAll(*request.body, 2 << 20);
  co_return Response::json(200, {{"bytes", body.size()},
                                 {"transient", isWorkersAITransientError(body)},
                                 {"quota", isWorkersAIQuotaError(body)},
                                 {"quotaText", isWorkersAIQuotaErrorText(body)},
                                 {"gatewayCredits", isGatewayCreditsError(body)}});
}

// One GitHub tool, as a session runs it: the body names the tool, its
// arguments, the repository, the session and the run. Requests go to the
// real API address with the GITHUB_TOKEN variable; tests route them.
Task<Response> githubToolRoute(Request& request, Env& env) {
  Json body = Json::parse(co_await readAll(*request.body, 1 << 20));
  auto client =
      std::make_shared<GitHubClient>(env.http(), env.var("GITHUB_TOKEN").value_or(""), body.value("repo", ""));
  for (auto& tool : githubTools(client, body.value("session", ""))) {
    if (tool.name != body.value("tool", "")) continue;
    ToolContext context;
    context.toolName = tool.name;
    context.runId = body.value("runId", "");
    Json result = co_await tool.execute(body.value("args", Json::object()), context);
    co_return Response::json(200, {{"result", result}});
  }
  co_return Response::json(404, {{"error", "no such tool"}});
}

// JSON nested `depth` deep (objects and arrays in turn) parsed, copied,
// compared and written out again: the recursive walks of a JSON value.
Task<Response> deepJsonRoute(Request& request, Env&) {
  auto depth = static_cast<std::size_t>(intParam(request, "depth", 1));
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += "1";
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  auto parsed = parseJson(text);
  if (!parsed) throw HttpError(400, "not JSON");
  Json copy = *parsed;
  bool same = copy == *parsed;
  co_return Response::json(200, {{"same", same}, {"roundTrip", toJsonText(copy) == text}});
}

Task<Response> memoryRoute(Request& request, Env& env) {
  co_return Response::json(200, {{"memoryBytes", static_cast<std::int64_t>(__builtin_wasm_memory_size(0)) * 65536},
                                 {"liveHeapBytes", liveHeapBytes}});
}

// The Worker's test routes; each answers whatever the method.
std::shared_ptr<Router> workerRoutes() {
  using Scenario = Task<Response> (*)(Request&, Env&);
  const std::pair<const char*, Scenario> scenarios[] = {
      {"/__test/echo", echoRoute},
      {"/__test/work", work},
      {"/__test/headers", headersRoute},
      {"/__test/agent", agentScenario},
      {"/__test/remote-fail", remoteFailRoute},
      {"/__test/sql", forwardToObject},
      {"/__test/ws", forwardToObject},
      {"/__test/alarm", forwardToObject},
      {"/__test/alarm-status", forwardToObject},
      {"/__test/stream", streamRoute},
      {"/__test/echo-body", echoBodyRoute},
      {"/__test/abort-wait", abortWaitRoute},
      {"/__test/abort-stream", abortStreamRoute},
      {"/__test/abort-log", abortLogRoute},
      {"/__test/timeout", timeoutRoute},
      {"/__test/fetch", fetchRoute},
      {"/__test/r2-list", r2ListRoute},
      {"/__test/ai", aiRoute},
      {"/__test/ai-gateway", aiGatewayRoute},
      {"/__test/ratelimit", ratelimitRoute},
      {"/__test/assets", assetsRoute},
      {"/__test/missing-binding", missingBindingRoute},
      {"/__test/trap", trapRoute},
      {"/__test/memory", memoryRoute},
      {"/__test/stack", stackRoute},
      {"/__test/recurse", recurseRoute},
      {"/__test/deep-json", deepJsonRoute},
      {"/__test/classify", classifyRoute},
      {"/__test/github-tool", githubToolRoute},
  };
  auto router = std::make_shared<Router>();
  for (const auto& route : scenarios) {
    Scenario scenario = route.second;
    router->all(route.first,
                [scenario](RouteContext& ctx) -> Answer { co_return co_await scenario(ctx.request, ctx.env); });
  }
  return router;
}

// Routes answer HttpError with its status, like the runner's own envelope.
Task<Response> testFetch(Request& request, Env& env, const Router& router) {
  std::exception_ptr failure;
  try {
    auto answer = co_await router.dispatch(request, env);
    co_return answer ? std::move(*answer) : Response::json(404, {{"error", "not found"}});
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    co_return Response::json(e.status(), {{"error", e.what()}});
  } catch (const std::exception& e) {
    co_return Response::json(500, {{"error", e.what()}});
  }
}

}  // namespace

void registerRunner(RunnerRegistry& registry) {
  testing::paintStack();
  registry.setFetch([router = workerRoutes()](Request& request, Env& env) { return testFetch(request, env, *router); });
  registry.addClass("BridgeTestDO",
                    [](DurableObjectState& state, Env& env) { return std::make_unique<BridgeTestObject>(state, env); });
  for (const char* name : {"SessionDO", "RegistryDO", "WorkspaceDO", "OwnerUsageDO", "TavrineThinkAgent"})
    registry.addClass(name,
                      [](DurableObjectState& state, Env& env) { return std::make_unique<DurableObject>(state, env); });
}

}  // namespace tavrine::runner
