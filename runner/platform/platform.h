// What the runner's code sees of the Workers platform: incoming requests and
// responses, Durable Object state (SQL, key-value, alarms, hibernatable
// sockets), other objects by name, R2, Workers AI, the rate limiter, static
// assets and outbound fetch. The wasm build implements these over the host
// bridge; native tests implement them with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/abort.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::runner {

// ---------------------------------------------------------------- requests

struct Request {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::unique_ptr<ByteStream> body;  // never null
  AbortSignalPtr signal;             // aborts when the client goes away

  Request() : body(std::make_unique<StringByteStream>("")), signal(AbortSignal::create()) {}
  // Path and query of the URL ("/api/x?y=1" -> "/api/x" and "y=1").
  std::string path() const;
  std::string query() const;
  std::optional<std::string> queryParam(std::string_view name) const;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Resolves when the chunk is accepted; throws when the client went away.
  virtual Task<void> write(std::string chunk) = 0;
};

class WebSocket;
using WebSocketPtr = std::shared_ptr<WebSocket>;

struct Response {
  enum class Kind { Bytes, Stream, WebSocket };
  Kind kind = Kind::Bytes;
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Stream: runs after the head is sent; each write reaches the client.
  std::function<Task<void>(StreamWriter&)> producer;
  // WebSocket: tags of the hibernatable socket and a hook run once accepted.
  std::vector<std::string> tags;
  std::function<void(const WebSocketPtr&)> onAccept;

  static Response json(int status, const Json& body);
  static Response text(int status, std::string body, std::string contentType = "text/plain; charset=UTF-8");
  static Response stream(int status, HttpHeaders headers, std::function<Task<void>(StreamWriter&)> producer);
  static Response webSocket(std::vector<std::string> tags, std::function<void(const WebSocketPtr&)> onAccept = {});
  // Hands a fetched response on to the client as a Stream. A platform may
  // pass a body that nothing has read through without copying it. Status and
  // headers are this Response's own (copied from the fetched one), so callers
  // may change them.
  static Response fromHttp(HttpResponse response);
};

// ---------------------------------------------------------------- storage

class SqlStorage {
 public:
  struct Result {
    std::vector<Json> rows;  // one object per row, column name -> value
    std::int64_t rowsWritten = 0;
    // The single row; throws when there is not exactly one.
    const Json& one() const;
  };
  virtual ~SqlStorage() = default;
  // Runs one statement with bound parameters (never spliced into the text).
  virtual Result exec(std::string_view query, const Json& params) = 0;
  template <typename... Args>
  Result run(std::string_view query, Args&&... args) {
    return exec(query, Json::array({Json(std::forward<Args>(args))...}));
  }
  // Runs `body` atomically: an exception rolls every write of it back and is
  // rethrown. The body must not suspend.
  virtual void transactionSync(const std::function<void()>& body) = 0;

  // transactionSync for a body that answers a value: the value it answered.
  template <typename F>
  auto transaction(F&& body) -> decltype(body()) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
      transactionSync([&] { body(); });
    } else {
      std::optional<R> out;
      transactionSync([&] { out.emplace(body()); });
      return std::move(*out);
    }
  }
};

class KvStorage {
 public:
  virtual ~KvStorage() = default;
  virtual std::optional<Json> get(std::string_view key) = 0;
  virtual void put(std::string_view key, const Json& value) = 0;
  virtual bool remove(std::string_view key) = 0;
  // options as the platform's list: prefix, start, end, limit, reverse
  virtual std::vector<std::pair<std::string, Json>> list(const Json& options) = 0;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual void send(std::string_view text) = 0;
  virtual void sendBinary(std::string_view bytes) = 0;
  virtual void close(int code, std::string_view reason) = 0;
  virtual std::vector<std::string> tags() = 0;
  // Small JSON state that survives hibernation with the socket.
  virtual Json attachment() = 0;
  virtual void setAttachment(const Json& value) = 0;
  virtual std::int64_t id() const = 0;
};

class DurableObjectState {
 public:
  virtual ~DurableObjectState() = default;
  virtual const std::string& id() const = 0;
  virtual const std::optional<std::string>& name() const = 0;
  virtual SqlStorage& sql() = 0;
  virtual KvStorage& kv() = 0;
  virtual Task<void> setAlarm(std::int64_t epochMs) = 0;
  virtual Task<std::optional<std::int64_t>> getAlarm() = 0;
  virtual Task<void> deleteAlarm() = 0;
  virtual Task<void> deleteAll() = 0;
  virtual std::vector<WebSocketPtr> getWebSockets(std::string_view tag = {}) = 0;
  virtual void setWebSocketAutoResponse(std::string_view request, std::string_view response) = 0;
};

// ---------------------------------------------------------------- bindings

class DurableObjectNamespace {
 public:
  virtual ~DurableObjectNamespace() = default;
  // Remote method call on the object with that name: JSON in, JSON out.
  virtual Task<Json> call(std::string_view name, std::string_view method, const Json& args) = 0;
  virtual Task<HttpResponse> fetch(std::string_view name, HttpRequest request) = 0;
  // Hands the incoming request (a WebSocket upgrade among them) to the object.
  virtual Task<HttpResponse> forward(std::string_view name, Request& request) = 0;
};

struct R2ObjectMeta {
  std::string key;
  std::int64_t size = 0;
  std::string etag;
  std::string httpEtag;
  std::int64_t uploaded = 0;
  Json httpMetadata = Json::object();
  Json customMetadata = Json::object();
};

struct R2Object {
  R2ObjectMeta meta;
  std::unique_ptr<ByteStream> body;
};

struct R2ListResult {
  std::vector<R2ObjectMeta> objects;
  bool truncated = false;
  std::string cursor;
};

class R2Bucket {
 public:
  virtual ~R2Bucket() = default;
  // options as the platform's put: httpMetadata, customMetadata, ...
  virtual Task<R2ObjectMeta> put(std::string_view key, std::string bytes, const Json& options) = 0;
  virtual Task<std::optional<R2Object>> get(std::string_view key) = 0;
  virtual Task<void> remove(const std::vector<std::string>& keys) = 0;
  // options: prefix, cursor, limit, delimiter
  virtual Task<R2ListResult> list(const Json& options) = 0;
};

// Result of a Workers AI run: a JSON value (as its text, unparsed, so that
// callers bound its size and nesting first), a stream of server-sent events,
// or an HTTP response (gateway runs).
struct AiRunResult {
  std::optional<std::string> valueText;
  std::unique_ptr<ByteStream> stream;
  std::optional<HttpResponse> response;
  // The binding's `aiGatewayLogId` as it stood when this run answered.
  std::optional<std::string> aiGatewayLogId;
};

// An error a binding threw, with the platform's error name ("Error",
// "QuotaExhaustedError", ...) and the `billing` and `model` fields it carried.
class BindingError : public Error {
 public:
  BindingError(const std::string& message, std::string name, std::optional<std::string> billing = std::nullopt,
               std::optional<std::string> model = std::nullopt)
      : Error(message), name_(std::move(name)), billing_(std::move(billing)), model_(std::move(model)) {}
  const std::string& name() const noexcept { return name_; }
  const std::optional<std::string>& billing() const noexcept { return billing_; }
  const std::optional<std::string>& model() const noexcept { return model_; }

 private:
  std::string name_;
  std::optional<std::string> billing_;
  std::optional<std::string> model_;
};

// Failures of run and gatewayRun are thrown as BindingError.
class WorkersAi {
 public:
  virtual ~WorkersAi() = default;
  virtual Task<AiRunResult> run(std::string_view model, const Json& input, const Json& options,
                                AbortSignalPtr signal) = 0;
  // Whether the binding has its gateway accessor (`gateway(id)`).
  virtual bool hasGateway() const = 0;
  virtual Task<HttpResponse> gatewayRun(std::string_view gatewayId, const Json& request, AbortSignalPtr signal) = 0;
  virtual Task<void> gatewayPatchLog(std::string_view gatewayId, std::string_view logId, const Json& data) = 0;
};

// Browser Rendering: quick actions ("markdown", "links") with their JSON
// options; the answer's body streams.
class BrowserBinding {
 public:
  virtual ~BrowserBinding() = default;
  virtual Task<HttpResponse> quickAction(std::string_view action, const Json& options, AbortSignalPtr signal) = 0;
};

// AI Search: `search(request)`, answered as JSON text so that its size and
// nesting are checked before it is parsed.
class AiSearchBinding {
 public:
  virtual ~AiSearchBinding() = default;
  virtual Task<std::string> search(const Json& request, AbortSignalPtr signal) = 0;
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual Task<bool> limit(std::string_view key) = 0;
};

// Everything bound to the Worker: plain variables and secrets as strings,
// bindings by name (null when not configured).
class Env {
 public:
  virtual ~Env() = default;
  virtual std::optional<std::string> var(std::string_view name) const = 0;
  virtual DurableObjectNamespace* durableObjects(std::string_view binding) = 0;
  virtual R2Bucket* r2(std::string_view binding) = 0;
  virtual WorkersAi* ai(std::string_view binding) = 0;
  virtual BrowserBinding* browser(std::string_view binding) = 0;
  virtual AiSearchBinding* aiSearch(std::string_view binding) = 0;
  virtual RateLimiter* rateLimiter(std::string_view binding) = 0;
  // A fetcher binding such as ASSETS; null when absent.
  virtual HttpClient* fetcher(std::string_view binding) = 0;
  // Outbound fetch to the internet.
  virtual HttpClient& http() = 0;
  virtual bool hasBinding(std::string_view binding) const = 0;
};

// ---------------------------------------------------------------- handlers

class DurableObject {
 public:
  DurableObject(DurableObjectState& state, Env& env) : state_(state), env_(env) {}
  virtual ~DurableObject() = default;
  virtual Task<Response> fetch(Request& request);
  virtual Task<void> alarm(int retryCount);
  virtual Task<Json> call(const std::string& method, const Json& args);
  virtual Task<void> webSocketMessage(WebSocketPtr socket, std::string message, bool binary);
  virtual Task<void> webSocketClose(WebSocketPtr socket, int code, std::string reason, bool wasClean);
  virtual Task<void> webSocketError(WebSocketPtr socket, std::string error);

 protected:
  DurableObjectState& state() { return state_; }
  Env& env() { return env_; }

 private:
  DurableObjectState& state_;
  Env& env_;
};

using FetchHandler = std::function<Task<Response>(Request&, Env&)>;
using ObjectFactory = std::function<std::unique_ptr<DurableObject>(DurableObjectState&, Env&)>;

class RunnerRegistry {
 public:
  void setFetch(FetchHandler handler) { fetch_ = std::move(handler); }
  void addClass(std::string className, ObjectFactory factory) { classes_[std::move(className)] = std::move(factory); }
  const FetchHandler& fetchHandler() const { return fetch_; }
  const ObjectFactory* factory(const std::string& className) const {
    auto it = classes_.find(className);
    return it == classes_.end() ? nullptr : &it->second;
  }

 private:
  FetchHandler fetch_;
  std::map<std::string, ObjectFactory> classes_;
};

// Defined by the module's entry (the deployed runner or a test build): fills
// the registry once per module instance.
void registerRunner(RunnerRegistry& registry);

// Runs `work` to its end even when the current request has been answered or
// its client has gone (the platform's waitUntil); its operations belong to no
// request, so they are not failed with it. A failure is logged.
void waitUntil(Task<void> work);

// Logs one JSON line (objects with an "event" field, as every runner log).
void logJson(const Json& line, bool error = false);

}  // namespace tavrine::runner
