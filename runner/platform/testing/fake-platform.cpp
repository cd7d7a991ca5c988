#include "runner/platform/testing/fake-platform.h"

#include <sqlite3.h>

#include "base/errors.h"
#include "base/random.h"
#include "base/sync-wait.h"

namespace tavrine::runner::testing {

// ---------------------------------------------------------------- SQL

FakeSql::FakeSql() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw Error("sqlite open failed");
}

FakeSql::~FakeSql() { sqlite3_close(db_); }

namespace {
void bindParam(sqlite3_stmt* stmt, int index, const Json& v) {
  if (v.is_null()) {
    sqlite3_bind_null(stmt, index);
  } else if (v.is_boolean()) {
    sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer()) {
    sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
  } else if (v.is_number()) {
    sqlite3_bind_double(stmt, index, v.get<double>());
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else {
    auto text = v.dump();
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}
}  // namespace

SqlStorage::Result FakeSql::exec(std::string_view query, const Json& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &stmt, nullptr) != SQLITE_OK)
    throw Error(std::string("SQL error: ") + sqlite3_errmsg(db_));
  if (params.is_array())
    for (std::size_t i = 0; i < params.size(); ++i) bindParam(stmt, static_cast<int>(i + 1), params[i]);
  Result result;
  const bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string message = sqlite3_errmsg(db_);
      sqlite3_finalize(stmt);
      throw Error("SQL error: " + message);
    }
    Json row = Json::object();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
        case SQLITE_NULL: row[name] = nullptr; break;
        default: {
          auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row[name] = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
      }
    }
    result.rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  if (!readOnly) result.rowsWritten = sqlite3_changes(db_);
  return result;
}

void FakeSql::transactionSync(const std::function<void()>& body) {
  const std::string name = "tx" + std::to_string(depth_++);
  exec("SAVEPOINT " + name, Json::array());
  try {
    body();
  } catch (...) {
    exec("ROLLBACK TO " + name, Json::array());
    exec("RELEASE " + name, Json::array());
    --depth_;
    throw;
  }
  exec("RELEASE " + name, Json::array());
  --depth_;
}

// ---------------------------------------------------------------- KV

std::optional<Json> FakeKv::get(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}
void FakeKv::put(std::string_view key, const Json& value) { data_[std::string(key)] = value; }
bool FakeKv::remove(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}
std::vector<std::pair<std::string, Json>> FakeKv::list(const Json& options) {
  std::string prefix = options.is_object() ? options.value("prefix", "") : "";
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& [k, v] : data_)
    if (k.compare(0, prefix.size(), prefix) == 0) out.emplace_back(k, v);
  return out;
}

// ---------------------------------------------------------------- objects

Task<void> FakeObjectState::setAlarm(std::int64_t epochMs) {
  alarm = epochMs;
  co_return;
}
Task<std::optional<std::int64_t>> FakeObjectState::getAlarm() { co_return alarm; }
Task<void> FakeObjectState::deleteAlarm() {
  alarm.reset();
  co_return;
}
Task<void> FakeObjectState::deleteAll() {
  for (const auto& row : sql_.run("SELECT name FROM sqlite_master WHERE type = 'table'").rows) {
    const std::string name = row.value("name", "");
    // SQLite's own tables cannot be dropped; its sequence table is emptied.
    if (name.rfind("sqlite_", 0) == 0) continue;
    sql_.run("DROP TABLE IF EXISTS \"" + name + "\"");
  }
  if (!sql_.run("SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'").rows.empty())
    sql_.run("DELETE FROM sqlite_sequence");
  for (const auto& [k, v] : kv_.list(Json::object())) kv_.remove(k);
  co_return;
}
std::vector<WebSocketPtr> FakeObjectState::getWebSockets(std::string_view tag) {
  std::vector<WebSocketPtr> out;
  for (const auto& s : sockets) {
    if (s->closedWith) continue;
    auto tags = s->tags();
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) out.push_back(s);
  }
  return out;
}
void FakeObjectState::setWebSocketAutoResponse(std::string_view request, std::string_view response) {
  autoResponse = {std::string(request), std::string(response)};
}
std::shared_ptr<FakeWebSocket> FakeObjectState::acceptWebSocket(const std::vector<std::string>& tags) {
  auto socket = std::make_shared<FakeWebSocket>(static_cast<std::int64_t>(sockets.size() + 1), tags);
  sockets.push_back(socket);
  return socket;
}

FakeObjectState& FakeNamespace::state(std::string_view name) {
  object(name);
  return *objects_.find(name)->second.state;
}

DurableObject& FakeNamespace::object(std::string_view name) {
  auto it = objects_.find(name);
  if (it == objects_.end()) {
    Entry e;
    e.state = std::make_unique<FakeObjectState>(std::string(name));
    e.object = factory_(*e.state, env_);
    it = objects_.emplace(std::string(name), std::move(e)).first;
  }
  return *it->second.object;
}

Task<Json> FakeNamespace::call(std::string_view name, std::string_view method, const Json& args) {
  // Arguments cross as JSON text, as they do between isolates.
  Json copy = parseJson(toJsonText(args)).value_or(Json(nullptr));
  Json out = co_await object(name).call(std::string(method), copy);
  co_return parseJson(toJsonText(out)).value_or(Json(nullptr));
}

namespace {
HttpResponse toHttp(Response res) {
  HttpResponse out;
  out.status = res.status;
  out.headers = res.headers;
  out.body = std::make_unique<StringByteStream>(responseBody(res));
  return out;
}
}  // namespace

Task<HttpResponse> FakeNamespace::fetch(std::string_view name, HttpRequest request) {
  Request req;
  req.method = request.method;
  req.url = request.url;
  req.headers = request.headers;
  req.body = std::make_unique<StringByteStream>(request.body);
  Response res = co_await object(name).fetch(req);
  co_return toHttp(std::move(res));
}

Task<HttpResponse> FakeNamespace::forward(std::string_view name, Request& request) {
  auto& st = state(name);
  Response res = co_await object(name).fetch(request);
  if (res.kind == Response::Kind::WebSocket) {
    auto socket = st.acceptWebSocket(res.tags);
    if (res.onAccept) res.onAccept(socket);
    HttpResponse out;
    out.status = 101;
    out.headers = res.headers;
    out.body = std::make_unique<StringByteStream>("");
    co_return out;
  }
  co_return toHttp(std::move(res));
}

// ---------------------------------------------------------------- R2

Task<R2ObjectMeta> FakeR2::put(std::string_view key, std::string bytes, const Json& options) {
  R2ObjectMeta meta;
  meta.key = std::string(key);
  meta.size = static_cast<std::int64_t>(bytes.size());
  meta.etag = randomUuid();
  meta.httpEtag = "\"" + meta.etag + "\"";
  meta.uploaded = nowMs();
  if (options.is_object()) {
    meta.httpMetadata = options.value("httpMetadata", Json::object());
    meta.customMetadata = options.value("customMetadata", Json::object());
  }
  objects[std::string(key)] = {meta, std::move(bytes)};
  co_return meta;
}

Task<std::optional<R2Object>> FakeR2::get(std::string_view key) {
  auto it = objects.find(key);
  if (it == objects.end()) co_return std::nullopt;
  R2Object obj;
  obj.meta = it->second.first;
  obj.body = std::make_unique<StringByteStream>(it->second.second);
  co_return obj;
}

Task<void> FakeR2::remove(const std::vector<std::string>& keys) {
  for (const auto& k : keys) objects.erase(k);
  co_return;
}

Task<R2ListResult> FakeR2::list(const Json& options) {
  std::string prefix = options.is_object() ? options.value("prefix", "") : "";
  std::string cursor = options.is_object() ? options.value("cursor", "") : "";
  std::size_t limit = options.is_object() ? options.value("limit", 1000) : 1000;
  R2ListResult out;
  for (auto it = objects.upper_bound(cursor); it != objects.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
    if (out.objects.size() == limit) {
      out.truncated = true;
      out.cursor = out.objects.back().key;
      break;
    }
    out.objects.push_back(it->second.first);
  }
  co_return out;
}

// ---------------------------------------------------------------- env

Task<bool> FakeRateLimiter::limit(std::string_view key) {
  keys.emplace_back(key);
  co_return admit(key);
}

Task<HttpResponse> FakeFetcher::fetch(HttpRequest request) {
  requests.push_back(HttpRequest{request.method, request.url, request.headers, request.body, nullptr});
  co_return handler_(request);
}

Task<AiRunResult> FakeWorkersAi::run(std::string_view model, const Json& input, const Json& options,
                                     AbortSignalPtr signal) {
  if (signal) signal->throwIfAborted();
  runs.push_back(Run{std::string(model), input, options});
  if (!onRun) throw BindingError("AI run is not scripted", "Error");
  co_return onRun(runs.back());
}

Task<HttpResponse> FakeWorkersAi::gatewayRun(std::string_view gatewayId, const Json& request, AbortSignalPtr signal) {
  if (signal) signal->throwIfAborted();
  if (!onGateway) throw BindingError("AI gateway run is not scripted", "Error");
  co_return onGateway(gatewayId, request);
}

Task<void> FakeWorkersAi::gatewayPatchLog(std::string_view gatewayId, std::string_view logId, const Json& data) {
  patches.push_back({{"gatewayId", gatewayId}, {"logId", logId}, {"data", data}});
  if (onPatchLog) onPatchLog(gatewayId, logId, data);
  co_return;
}

Task<HttpResponse> FakeBrowser::quickAction(std::string_view action, const Json& options, AbortSignalPtr signal) {
  if (signal) signal->throwIfAborted();
  calls.emplace_back(std::string(action), options);
  co_return handler_(action, options);
}

Task<std::string> FakeAiSearch::search(const Json& request, AbortSignalPtr signal) {
  if (signal) signal->throwIfAborted();
  calls.push_back(request);
  co_return handler_(request);
}

FakeEnv::FakeEnv() = default;

}  // namespace tavrine::runner::testing

namespace tavrine::runner {

// Natively the work runs at once, to its first suspension, like any task.
void waitUntil(Task<void> work) {
  spawn(std::move(work), [](const std::exception_ptr& error) {
    if (error) logJson({{"event", "background_error"}}, true);
  });
}

}  // namespace tavrine::runner

namespace tavrine::runner::testing {

std::optional<std::string> FakeEnv::var(std::string_view name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

template <typename M>
auto* findIn(M& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

DurableObjectNamespace* FakeEnv::durableObjects(std::string_view b) { return findIn(namespaces, b); }
R2Bucket* FakeEnv::r2(std::string_view b) { return findIn(buckets, b); }
WorkersAi* FakeEnv::ai(std::string_view b) { return findIn(ais, b); }
BrowserBinding* FakeEnv::browser(std::string_view b) { return findIn(browsers, b); }
AiSearchBinding* FakeEnv::aiSearch(std::string_view b) { return findIn(searches, b); }
RateLimiter* FakeEnv::rateLimiter(std::string_view b) { return findIn(limiters, b); }
HttpClient* FakeEnv::fetcher(std::string_view b) { return findIn(fetchers, b); }
HttpClient& FakeEnv::http() {
  if (!outbound) throw Error("outbound fetch is not available in tests");
  return *outbound;
}
bool FakeEnv::hasBinding(std::string_view b) const {
  return namespaces.count(b) || buckets.count(b) || limiters.count(b) || fetchers.count(b) || ais.count(b) ||
         browsers.count(b) || searches.count(b);
}

FakeNamespace& FakeEnv::bindObjects(const std::string& binding, ObjectFactory factory) {
  auto& slot = namespaces[binding];
  slot = std::make_unique<FakeNamespace>(*this, std::move(factory));
  return *slot;
}

void FakeEnv::bindRunnerClasses(const RunnerRegistry& registry) {
  const std::pair<const char*, const char*> bindings[] = {{"SESSION", "SessionDO"},
                                                          {"REGISTRY", "RegistryDO"},
                                                          {"WORKSPACE", "WorkspaceDO"},
                                                          {"OWNER_USAGE", "OwnerUsageDO"},
                                                          {"TavrineThinkAgent", "TavrineThinkAgent"}};
  for (const auto& [binding, cls] : bindings)
    if (const auto* factory = registry.factory(cls)) bindObjects(binding, *factory);
}

// ---------------------------------------------------------------- helpers

Request makeRequest(std::string method, const std::string& path, HttpHeaders headers, std::string body,
                    std::size_t chunkSize) {
  Request r;
  r.method = std::move(method);
  r.url = "https://runner.test" + path;
  r.headers = std::move(headers);
  r.body = std::make_unique<StringByteStream>(std::move(body), chunkSize);
  return r;
}

namespace {
class StringWriter final : public StreamWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Task<void> write(std::string chunk) override {
    out_ += chunk;
    co_return;
  }

 private:
  std::string& out_;
};
}  // namespace

std::string responseBody(Response& response) {
  if (response.kind != Response::Kind::Stream) return response.body;
  std::string out;
  StringWriter writer(out);
  syncWait(response.producer(writer));
  return out;
}

}  // namespace tavrine::runner::testing
