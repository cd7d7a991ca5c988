// An in-memory platform for native tests of the runner's logic: SQL over
// SQLite, a key-value map, objects that answer remote calls directly, an R2
// bucket in memory and a settable environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/platform/platform.h"

struct sqlite3;

namespace tavrine::runner::testing {

class FakeSql final : public SqlStorage {
 public:
  FakeSql();
  ~FakeSql() override;
  Result exec(std::string_view query, const Json& params) override;
  void transactionSync(const std::function<void()>& body) override;

 private:
  sqlite3* db_ = nullptr;
  int depth_ = 0;
};

class FakeKv final : public KvStorage {
 public:
  std::optional<Json> get(std::string_view key) override;
  void put(std::string_view key, const Json& value) override;
  bool remove(std::string_view key) override;
  std::vector<std::pair<std::string, Json>> list(const Json& options) override;

 private:
  std::map<std::string, Json, std::less<>> data_;
};

class FakeWebSocket final : public WebSocket {
 public:
  explicit FakeWebSocket(std::int64_t id, std::vector<std::string> tags) : id_(id), tags_(std::move(tags)) {}
  void send(std::string_view text) override { sent.emplace_back(text); }
  void sendBinary(std::string_view bytes) override { sent.emplace_back(bytes); }
  void close(int code, std::string_view) override { closedWith = code; }
  std::vector<std::string> tags() override { return tags_; }
  Json attachment() override { return attachment_; }
  void setAttachment(const Json& value) override { attachment_ = value; }
  std::int64_t id() const override { return id_; }

  std::vector<std::string> sent;
  std::optional<int> closedWith;

 private:
  std::int64_t id_;
  std::vector<std::string> tags_;
  Json attachment_;
};

class FakeObjectState final : public DurableObjectState {
 public:
  explicit FakeObjectState(std::string name) : id_("id:" + name), name_(std::move(name)) {}
  const std::string& id() const override { return id_; }
  const std::optional<std::string>& name() const override { return name_; }
  SqlStorage& sql() override { return sql_; }
  KvStorage& kv() override { return kv_; }
  Task<void> setAlarm(std::int64_t epochMs) override;
  Task<std::optional<std::int64_t>> getAlarm() override;
  Task<void> deleteAlarm() override;
  Task<void> deleteAll() override;
  std::vector<WebSocketPtr> getWebSockets(std::string_view tag = {}) override;
  void setWebSocketAutoResponse(std::string_view request, std::string_view response) override;

  // Accepts a socket as the platform does for a WebSocket response.
  std::shared_ptr<FakeWebSocket> acceptWebSocket(const std::vector<std::string>& tags);
  std::vector<std::shared_ptr<FakeWebSocket>> sockets;
  std::optional<std::int64_t> alarm;
  std::pair<std::string, std::string> autoResponse;

 private:
  std::string id_;
  std::optional<std::string> name_;
  FakeSql sql_;
  FakeKv kv_;
};

class FakeEnv;

// Objects of one class by name, created on first use.
class FakeNamespace final : public DurableObjectNamespace {
 public:
  FakeNamespace(FakeEnv& env, ObjectFactory factory) : env_(env), factory_(std::move(factory)) {}
  Task<Json> call(std::string_view name, std::string_view method, const Json& args) override;
  Task<HttpResponse> fetch(std::string_view name, HttpRequest request) override;
  Task<HttpResponse> forward(std::string_view name, Request& request) override;

  DurableObject& object(std::string_view name);
  FakeObjectState& state(std::string_view name);
  // Drops every instance (storage included), as after a deletion.
  void reset() { objects_.clear(); }

 private:
  struct Entry {
    std::unique_ptr<FakeObjectState> state;
    std::unique_ptr<DurableObject> object;
  };
  FakeEnv& env_;
  ObjectFactory factory_;
  std::map<std::string, Entry, std::less<>> objects_;
};

class FakeR2 final : public R2Bucket {
 public:
  Task<R2ObjectMeta> put(std::string_view key, std::string bytes, const Json& options) override;
  Task<std::optional<R2Object>> get(std::string_view key) override;
  Task<void> remove(const std::vector<std::string>& keys) override;
  Task<R2ListResult> list(const Json& options) override;
  std::map<std::string, std::pair<R2ObjectMeta, std::string>, std::less<>> objects;
};

class FakeRateLimiter final : public RateLimiter {
 public:
  Task<bool> limit(std::string_view key) override;
  std::function<bool(std::string_view)> admit = [](std::string_view) { return true; };
  std::vector<std::string> keys;
};

// An HTTP client answering every request with one handler.
class FakeFetcher final : public HttpClient {
 public:
  explicit FakeFetcher(std::function<HttpResponse(const HttpRequest&)> handler) : handler_(std::move(handler)) {}
  Task<HttpResponse> fetch(HttpRequest request) override;
  std::vector<HttpRequest> requests;

 private:
  std::function<HttpResponse(const HttpRequest&)> handler_;
};

// A Workers AI binding answered by handlers; each may throw to fail the call.
class FakeWorkersAi final : public WorkersAi {
 public:
  struct Run {
    std::string model;
    Json input;
    Json options;
  };
  Task<AiRunResult> run(std::string_view model, const Json& input, const Json& options, AbortSignalPtr signal) override;
  bool hasGateway() const override { return gateway; }
  Task<HttpResponse> gatewayRun(std::string_view gatewayId, const Json& request, AbortSignalPtr signal) override;
  Task<void> gatewayPatchLog(std::string_view gatewayId, std::string_view logId, const Json& data) override;

  std::function<AiRunResult(const Run&)> onRun;
  std::function<HttpResponse(std::string_view gatewayId, const Json& request)> onGateway;
  std::function<void(std::string_view gatewayId, std::string_view logId, const Json& data)> onPatchLog;
  bool gateway = true;
  std::vector<Run> runs;
  std::vector<Json> patches;  // {gatewayId, logId, data}
};

class FakeBrowser final : public BrowserBinding {
 public:
  explicit FakeBrowser(std::function<HttpResponse(std::string_view action, const Json& options)> handler)
      : handler_(std::move(handler)) {}
  Task<HttpResponse> quickAction(std::string_view action, const Json& options, AbortSignalPtr signal) override;
  std::vector<std::pair<std::string, Json>> calls;

 private:
  std::function<HttpResponse(std::string_view, const Json&)> handler_;
};

class FakeAiSearch final : public AiSearchBinding {
 public:
  explicit FakeAiSearch(std::function<std::string(const Json& request)> handler) : handler_(std::move(handler)) {}
  Task<std::string> search(const Json& request, AbortSignalPtr signal) override;
  std::vector<Json> calls;

 private:
  std::function<std::string(const Json&)> handler_;
};

class FakeEnv final : public Env {
 public:
  FakeEnv();
  std::optional<std::string> var(std::string_view name) const override;
  DurableObjectNamespace* durableObjects(std::string_view binding) override;
  R2Bucket* r2(std::string_view binding) override;
  WorkersAi* ai(std::string_view binding) override;
  BrowserBinding* browser(std::string_view binding) override;
  AiSearchBinding* aiSearch(std::string_view binding) override;
  RateLimiter* rateLimiter(std::string_view binding) override;
  HttpClient* fetcher(std::string_view binding) override;
  // Outbound fetch goes to `outbound`; without it, it throws.
  HttpClient& http() override;
  bool hasBinding(std::string_view binding) const override;

  std::map<std::string, std::string, std::less<>> vars;
  std::map<std::string, std::unique_ptr<FakeNamespace>, std::less<>> namespaces;
  std::map<std::string, std::unique_ptr<FakeR2>, std::less<>> buckets;
  std::map<std::string, std::unique_ptr<FakeRateLimiter>, std::less<>> limiters;
  std::map<std::string, std::unique_ptr<FakeFetcher>, std::less<>> fetchers;
  std::map<std::string, std::unique_ptr<FakeWorkersAi>, std::less<>> ais;
  std::map<std::string, std::unique_ptr<FakeBrowser>, std::less<>> browsers;
  std::map<std::string, std::unique_ptr<FakeAiSearch>, std::less<>> searches;
  std::unique_ptr<FakeFetcher> outbound;

  // Binds a namespace of objects made by `factory`.
  FakeNamespace& bindObjects(const std::string& binding, ObjectFactory factory);
  // Binds every class of `registry` under the deployed binding names.
  void bindRunnerClasses(const RunnerRegistry& registry);
};

// A request with the given method, URL (path on a test origin), headers and
// body.
Request makeRequest(std::string method, const std::string& path, HttpHeaders headers = {}, std::string body = {},
                    std::size_t chunkSize = 64 * 1024);

// Reads a response's body whole (bytes or stream).
std::string responseBody(Response& response);

}  // namespace tavrine::runner::testing
