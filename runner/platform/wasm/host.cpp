// The runner's platform over the host bridge (runner/host/bridge.js).
//
// Every event from the host starts a coroutine and returns at its first
// suspension. Each waiting operation is an id in `host.pendingOps`;
// tv_resume finds the waiter and resumes exactly it. Work that must not run
// inside an abort listener or a callback (resuming a coroutine after an
// abort) is deferred, and each export drains it before it returns.
#include <unordered_map>

#include "base/errors.h"
#include "base/timer.h"
#include "runner/platform/platform.h"
#include "runner/platform/wasm/event-context.h"
#include "runner/platform/wasm/imports.h"

#define TV_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace tavrine::runner {
namespace {

// ------------------------------------------------------------ bytes

std::string takeBytes(int32_t h) {
  if (h <= 0) return {};
  int32_t len = tv_handle_len(h);
  std::string out(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  if (len > 0) tv_handle_read(h, out.data(), len);
  tv_handle_drop(h);
  return out;
}

Json takeJson(int32_t h) {
  auto text = takeBytes(h);
  if (text.empty()) return nullptr;
  auto j = parseJson(text);
  if (!j) throw Error("host returned malformed JSON");
  return *j;
}

[[noreturn]] void throwLastError() { throw Error(takeBytes(tv_last_error())); }

int32_t check(int32_t rc) {
  if (rc < 0) throwLastError();
  return rc;
}

int32_t newBytes(std::string_view data) { return tv_bytes_new(data.data(), static_cast<int32_t>(data.size())); }

Json headersJson(const HttpHeaders& headers) {
  Json out = Json::array();
  for (const auto& [k, v] : headers.entries()) out.push_back(Json::array({k, v}));
  return out;
}

HttpHeaders headersFrom(const Json& list) {
  HttpHeaders out;
  if (list.is_array())
    for (const auto& kv : list)
      if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string())
        out.append(kv[0].get<std::string>(), kv[1].get<std::string>());
  return out;
}

std::string jsonArg(const Json& j) { return toJsonText(j); }

// ------------------------------------------------------------ module state

// Every operation belongs to the event whose code started it, so that when a
// client goes away the operations of its request can be failed at once: the
// platform drops a cancelled request's pending work without settling it.
struct PendingOp {
  std::function<void(bool, int32_t)> callback;
  int32_t event = 0;
};

struct EventState {
  AbortSignalPtr signal;  // aborts when the client goes away
  bool watched = false;   // the host watches the client's signal
  bool closed = false;    // the host ended it with the answer
};

struct ObjectEntry {
  std::unique_ptr<DurableObjectState> state;
  std::unique_ptr<DurableObject> object;
};

// A storage transaction's body while the host runs it (tv_transaction_body).
struct TransactionBody {
  const std::function<void()>* body;
  std::exception_ptr error;
};

// Everything that lives as long as the module instance.
struct HostState {
  EventContext context;  // the event whose code runs now, deferred work
  std::unordered_map<int32_t, PendingOp> pendingOps;
  std::unordered_map<int32_t, EventState> events;
  std::unordered_map<int32_t, ObjectEntry> objects;
  std::unordered_map<int32_t, TransactionBody> transactions;
  int32_t nextTransaction = 1;
  std::unique_ptr<RunnerRegistry> registry;
  std::unique_ptr<Env> env;
  std::unique_ptr<TimerService> timers;
  std::vector<char> scratch;  // the host writes event heads here (tv_scratch, then tv_fetch)
};
HostState host;

void defer(std::function<void()> fn) { host.context.defer(std::move(fn)); }

// An event that waits on something needs to hear when its client goes away.
void watchCurrentEvent() {
  int32_t current = host.context.current();
  if (current == 0) return;
  auto it = host.events.find(current);
  if (it == host.events.end() || it->second.watched) return;
  it->second.watched = true;
  tv_event_watch_abort(current);
}

bool currentEventAborted() {
  auto it = host.events.find(host.context.current());
  return it != host.events.end() && it->second.signal->aborted();
}

// ------------------------------------------------------------ operations

void addOp(int32_t op, std::function<void(bool, int32_t)> callback) {
  host.pendingOps[op] = PendingOp{std::move(callback), host.context.current()};
  watchCurrentEvent();
}

struct OpOutcome {
  int32_t handle = 0;
};

// Awaits one host operation; an abort of `signal` cancels it and throws the
// abort reason.
// A binding's failure sent as JSON (name, message, billing, model).
BindingError bindingError(const std::string& text) {
  auto j = jsonNestingWithin(text, 8) ? parseJson(text) : std::nullopt;
  if (!j || !j->is_object()) return BindingError(text, "Error");
  return BindingError(jsonString(*j, "message").value_or(""), jsonString(*j, "name").value_or("Error"),
                      jsonString(*j, "billing"), jsonString(*j, "model"));
}

class OpAwaiter {
 public:
  enum class Failure { Text, Binding };
  OpAwaiter(int32_t op, AbortSignalPtr signal = nullptr, Failure failure = Failure::Text)
      : op_(op), signal_(std::move(signal)), failure_(failure) {}

  bool await_ready() {
    if (op_ < 0) return true;
    if (signal_ && signal_->aborted()) {
      cancel();
      abortError_ = signal_->reason();
      return true;
    }
    if (currentEventAborted()) {
      cancel();
      abortError_ = std::make_exception_ptr(AbortError("the client went away"));
      return true;
    }
    return false;
  }

  void await_suspend(std::coroutine_handle<> h) {
    handle_ = h;
    addOp(op_, [this](bool ok, int32_t result) {
      ok_ = ok;
      result_ = result;
      handle_.resume();
    });
    if (signal_) {
      listener_ = signal_->addListener([this] {
        if (!host.pendingOps.count(op_)) return;
        cancel();
        abortError_ = signal_->reason();
        defer([h = handle_] { h.resume(); });
      });
    }
  }

  OpOutcome await_resume() {
    if (signal_ && listener_) signal_->removeListener(listener_);
    if (op_ < 0) throwLastError();
    if (abortError_) std::rethrow_exception(abortError_);
    if (!ok_) {
      if (failure_ == Failure::Binding) throw bindingError(takeBytes(result_));
      throw Error(takeBytes(result_));
    }
    return OpOutcome{result_};
  }

 private:
  void cancel() {
    host.pendingOps.erase(op_);
    tv_op_cancel(op_);
  }

  int32_t op_;
  AbortSignalPtr signal_;
  Failure failure_;
  std::coroutine_handle<> handle_;
  AbortSignal::ListenerId listener_ = 0;
  std::exception_ptr abortError_;
  bool ok_ = false;
  int32_t result_ = 0;
};

Task<Json> awaitJson(int32_t op, AbortSignalPtr signal = nullptr) {
  auto out = co_await OpAwaiter(op, std::move(signal));
  co_return takeJson(out.handle);
}

Task<Json> awaitBindingJson(int32_t op, AbortSignalPtr signal) {
  auto out = co_await OpAwaiter(op, std::move(signal), OpAwaiter::Failure::Binding);
  co_return takeJson(out.handle);
}

Task<void> awaitDone(int32_t op, AbortSignalPtr signal = nullptr) {
  auto out = co_await OpAwaiter(op, std::move(signal));
  if (out.handle > 0) tv_handle_drop(out.handle);
}

// ------------------------------------------------------------ timers

class HostTimers final : public TimerService {
 public:
  TimerId setTimeout(std::int64_t ms, std::function<void()> callback) override {
    int32_t op = tv_timer_start(static_cast<double>(ms < 0 ? 0 : ms));
    auto fire = [cb = std::move(callback)](bool, int32_t h) {
      if (h > 0) tv_handle_drop(h);
      cb();
    };
    if (currentEventAborted()) {
      // A cancelled request's timers never fire on the platform: fire now.
      tv_op_cancel(op);
      defer([fire] { fire(true, 0); });
    } else {
      addOp(op, std::move(fire));
    }
    return static_cast<TimerId>(op);
  }
  void clearTimeout(TimerId id) override {
    auto op = static_cast<int32_t>(id);
    if (host.pendingOps.erase(op)) tv_op_cancel(op);
  }
};

// ------------------------------------------------------------ streams

// A readable stream of the host (a request, response or R2 body).
class HostByteStream final : public ByteStream {
 public:
  HostByteStream(int32_t reader, AbortSignalPtr signal, int32_t response = 0)
      : reader_(reader), response_(response), signal_(std::move(signal)) {}
  ~HostByteStream() override {
    if (reader_ > 0) tv_stream_cancel(reader_);
    if (response_ > 0) tv_response_drop(response_);
  }

  Task<std::optional<std::string>> read() override {
    if (!touched_ && reader_ <= 0 && response_ > 0) reader_ = tv_response_body(response_);
    touched_ = true;
    if (reader_ <= 0) co_return std::nullopt;
    auto out = co_await OpAwaiter(tv_stream_read(reader_), signal_);
    if (out.handle == 0) {
      tv_handle_drop(reader_);  // the stream ended; its reader is released
      reader_ = 0;
      co_return std::nullopt;
    }
    co_return takeBytes(out.handle);
  }

  void cancel() override {
    if (reader_ > 0) tv_stream_cancel(reader_);
    reader_ = 0;
    touched_ = true;
  }

  // Hands the whole response on (only while its body is untouched).
  int32_t releaseResponse() {
    if (touched_ || response_ <= 0) return 0;
    int32_t r = response_;
    response_ = 0;
    if (reader_ > 0) tv_handle_drop(reader_);  // the response keeps its own body
    reader_ = 0;
    return r;
  }

 private:
  int32_t reader_;
  int32_t response_;
  AbortSignalPtr signal_;
  bool touched_ = false;
};

// The request body, taken from the host on first read. It also names the
// host event of its request, which forwarding hands on as it is.
class RequestBodyStream final : public ByteStream {
 public:
  RequestBodyStream(int32_t event, AbortSignalPtr signal) : event_(event), signal_(std::move(signal)) {}
  int32_t event() const { return event_; }
  Task<std::optional<std::string>> read() override {
    if (!inner_) {
      if (done_) co_return std::nullopt;
      int32_t reader = tv_request_body(event_);
      if (reader <= 0) {
        done_ = true;
        co_return std::nullopt;
      }
      inner_ = std::make_unique<HostByteStream>(reader, signal_);
    }
    co_return co_await inner_->read();
  }
  void cancel() override {
    if (inner_) inner_->cancel();
    done_ = true;
  }

 private:
  int32_t event_;
  AbortSignalPtr signal_;
  std::unique_ptr<HostByteStream> inner_;
  bool done_ = false;
};

class HostStreamWriter final : public StreamWriter {
 public:
  HostStreamWriter(int32_t writer, AbortSignalPtr signal) : writer_(writer), signal_(std::move(signal)) {}
  Task<void> write(std::string chunk) override {
    if (chunk.empty()) co_return;
    co_await awaitDone(tv_stream_write(writer_, newBytes(chunk)), signal_);
  }
  void close(bool abort) { tv_stream_close(writer_, abort ? 1 : 0); }

 private:
  int32_t writer_;
  AbortSignalPtr signal_;
};

Task<void> pump(std::shared_ptr<ByteStream> body, StreamWriter& out) {
  while (auto chunk = co_await body->read()) co_await out.write(std::move(*chunk));
}

// The producer of a fetched platform response handed on to the client: it
// copies the body through the module, unless the host can hand the response
// on whole (sendResponse asks for that while the body is untouched).
struct PlatformBody {
  std::shared_ptr<HostByteStream> body;
  Task<void> operator()(StreamWriter& out) const { return pump(body, out); }
};

HttpResponse responseFrom(const Json& meta, AbortSignalPtr signal) {
  HttpResponse res;
  res.status = meta.value("status", 0);
  res.statusText = meta.value("statusText", "");
  res.headers = headersFrom(meta.value("headers", Json::array()));
  int32_t response = meta.value("response", 0);
  if (response > 0)
    res.body = std::make_unique<HostByteStream>(0, std::move(signal), response);
  else
    res.body = std::make_unique<StringByteStream>("");
  return res;
}

// ------------------------------------------------------------ fetch

class HostHttpClient final : public HttpClient {
 public:
  explicit HostHttpClient(std::string binding = {}) : binding_(std::move(binding)) {}
  Task<HttpResponse> fetch(HttpRequest request) override {
    Json meta{{"method", request.method}, {"url", request.url}, {"headers", headersJson(request.headers)}};
    if (!binding_.empty()) meta["binding"] = binding_;
    // The platform's fetch follows redirects unless told otherwise; callers
    // that check each address before going there ask for them back.
    if (request.redirect == RedirectMode::Manual) meta["redirect"] = "manual";
    if (request.redirect == RedirectMode::Follow) meta["redirect"] = "follow";
    auto text = jsonArg(meta);
    int32_t body = request.body.empty() ? 0 : newBytes(request.body);
    int32_t op = tv_fetch_start(text.data(), static_cast<int32_t>(text.size()), body);
    auto res = co_await awaitJson(op, request.signal);
    co_return responseFrom(res, request.signal);
  }

 private:
  std::string binding_;
};

// ------------------------------------------------------------ storage

class HostSql final : public SqlStorage {
 public:
  explicit HostSql(int32_t object) : object_(object) {}
  Result exec(std::string_view query, const Json& params) override {
    std::string p = params.is_array() && !params.empty() ? jsonArg(params) : std::string();
    int32_t h = check(tv_sql_exec(object_, query.data(), static_cast<int32_t>(query.size()), p.data(),
                                  static_cast<int32_t>(p.size())));
    Json out = takeJson(h);
    Result r;
    for (auto& row : out["rows"]) r.rows.push_back(std::move(row));
    r.rowsWritten = out.value("rowsWritten", 0);
    return r;
  }
  void transactionSync(const std::function<void()>& body) override {
    int32_t id = host.nextTransaction++;
    host.transactions[id] = TransactionBody{&body, nullptr};
    int32_t rc = tv_sql_transaction(object_, id);
    auto error = host.transactions[id].error;
    host.transactions.erase(id);
    if (error) std::rethrow_exception(error);
    if (rc != 0) throwLastError();
  }

 private:
  int32_t object_;
};

class HostKv final : public KvStorage {
 public:
  explicit HostKv(int32_t object) : object_(object) {}
  std::optional<Json> get(std::string_view key) override {
    int32_t h = check(tv_kv_get(object_, key.data(), static_cast<int32_t>(key.size())));
    if (h == 0) return std::nullopt;
    return takeJson(h);
  }
  void put(std::string_view key, const Json& value) override {
    auto v = jsonArg(value);
    check(tv_kv_put(object_, key.data(), static_cast<int32_t>(key.size()), v.data(), static_cast<int32_t>(v.size())));
  }
  bool remove(std::string_view key) override {
    return check(tv_kv_delete(object_, key.data(), static_cast<int32_t>(key.size()))) == 1;
  }
  std::vector<std::pair<std::string, Json>> list(const Json& options) override {
    auto o = jsonArg(options.is_object() ? options : Json::object());
    Json out = takeJson(check(tv_kv_list(object_, o.data(), static_cast<int32_t>(o.size()))));
    std::vector<std::pair<std::string, Json>> result;
    for (auto& kv : out) result.emplace_back(kv[0].get<std::string>(), kv[1]);
    return result;
  }

 private:
  int32_t object_;
};

class HostWebSocket final : public WebSocket {
 public:
  HostWebSocket(int32_t object, int32_t socket) : object_(object), socket_(socket) {}
  void send(std::string_view text) override {
    check(tv_ws_send(socket_, text.data(), static_cast<int32_t>(text.size()), 0));
  }
  void sendBinary(std::string_view bytes) override {
    check(tv_ws_send(socket_, bytes.data(), static_cast<int32_t>(bytes.size()), 1));
  }
  void close(int code, std::string_view reason) override {
    check(tv_ws_close(socket_, code, reason.data(), static_cast<int32_t>(reason.size())));
  }
  std::vector<std::string> tags() override {
    Json list = takeJson(check(tv_ws_tags(object_, socket_)));
    std::vector<std::string> out;
    for (auto& t : list) out.push_back(t.get<std::string>());
    return out;
  }
  Json attachment() override {
    int32_t h = check(tv_ws_attachment_get(socket_));
    return h == 0 ? Json(nullptr) : takeJson(h);
  }
  void setAttachment(const Json& value) override {
    auto v = jsonArg(value);
    check(tv_ws_attachment_set(socket_, v.data(), static_cast<int32_t>(v.size())));
  }
  std::int64_t id() const override { return socket_; }

 private:
  int32_t object_;
  int32_t socket_;
};

class HostObjectState final : public DurableObjectState {
 public:
  HostObjectState(int32_t object, std::string id, std::optional<std::string> name)
      : object_(object), id_(std::move(id)), name_(std::move(name)), sql_(object), kv_(object) {}
  const std::string& id() const override { return id_; }
  const std::optional<std::string>& name() const override { return name_; }
  SqlStorage& sql() override { return sql_; }
  KvStorage& kv() override { return kv_; }
  Task<void> setAlarm(std::int64_t epochMs) override {
    co_await awaitDone(tv_alarm_set(object_, static_cast<double>(epochMs)));
  }
  Task<std::optional<std::int64_t>> getAlarm() override {
    Json v = co_await awaitJson(tv_alarm_get(object_));
    if (v.is_number()) co_return v.get<std::int64_t>();
    co_return std::nullopt;
  }
  Task<void> deleteAlarm() override { co_await awaitDone(tv_alarm_delete(object_)); }
  Task<void> deleteAll() override { co_await awaitDone(tv_storage_delete_all(object_)); }
  std::vector<WebSocketPtr> getWebSockets(std::string_view tag) override {
    Json list = takeJson(check(tv_ws_list(object_, tag.data(), static_cast<int32_t>(tag.size()))));
    std::vector<WebSocketPtr> out;
    for (auto& h : list) out.push_back(std::make_shared<HostWebSocket>(object_, h.get<int32_t>()));
    return out;
  }
  void setWebSocketAutoResponse(std::string_view request, std::string_view response) override {
    check(tv_ws_set_auto_response(object_, request.data(), static_cast<int32_t>(request.size()), response.data(),
                                  static_cast<int32_t>(response.size())));
  }

 private:
  int32_t object_;
  std::string id_;
  std::optional<std::string> name_;
  HostSql sql_;
  HostKv kv_;
};

// ------------------------------------------------------------ bindings

class HostNamespace final : public DurableObjectNamespace {
 public:
  explicit HostNamespace(std::string binding) : binding_(std::move(binding)) {}
  Task<Json> call(std::string_view name, std::string_view method, const Json& args) override {
    int32_t op = tv_do_call(binding_.data(), static_cast<int32_t>(binding_.size()), name.data(),
                            static_cast<int32_t>(name.size()), method.data(), static_cast<int32_t>(method.size()),
                            newBytes(jsonArg(args)));
    co_return co_await awaitJson(op);
  }
  Task<HttpResponse> fetch(std::string_view name, HttpRequest request) override {
    Json meta{{"method", request.method}, {"url", request.url}, {"headers", headersJson(request.headers)}};
    co_return co_await send(name, meta, request.body.empty() ? 0 : newBytes(request.body), request.signal);
  }
  Task<HttpResponse> forward(std::string_view name, Request& request) override {
    auto* incoming = dynamic_cast<RequestBodyStream*>(request.body.get());
    Json meta{{"method", request.method},
              {"url", request.url},
              {"headers", headersJson(request.headers)},
              {"forwardEvent", incoming ? incoming->event() : 0}};
    co_return co_await send(name, meta, 0, request.signal);
  }

 private:
  Task<HttpResponse> send(std::string_view name, const Json& meta, int32_t body, AbortSignalPtr signal) {
    auto m = jsonArg(meta);
    int32_t op = tv_do_fetch(binding_.data(), static_cast<int32_t>(binding_.size()), name.data(),
                             static_cast<int32_t>(name.size()), m.data(), static_cast<int32_t>(m.size()), body);
    Json res = co_await awaitJson(op, signal);
    co_return responseFrom(res, signal);
  }
  std::string binding_;
};

R2ObjectMeta r2Meta(const Json& j) {
  R2ObjectMeta m;
  m.key = j.value("key", "");
  m.size = j.value("size", std::int64_t{0});
  m.etag = j.value("etag", "");
  m.httpEtag = j.value("httpEtag", "");
  if (j.contains("uploaded") && j["uploaded"].is_number()) m.uploaded = j["uploaded"].get<std::int64_t>();
  m.httpMetadata = j.value("httpMetadata", Json::object());
  m.customMetadata = j.value("customMetadata", Json::object());
  return m;
}

class HostR2 final : public R2Bucket {
 public:
  explicit HostR2(std::string binding) : b_(std::move(binding)) {}
  Task<R2ObjectMeta> put(std::string_view key, std::string bytes, const Json& options) override {
    auto o = options.is_object() ? jsonArg(options) : std::string();
    int32_t op = tv_r2_put(b_.data(), len(b_), key.data(), len(key), newBytes(bytes), o.data(), len(o));
    Json meta = co_await awaitJson(op);
    co_return r2Meta(meta);
  }
  Task<std::optional<R2Object>> get(std::string_view key) override {
    Json meta = co_await awaitJson(tv_r2_get(b_.data(), len(b_), key.data(), len(key)));
    if (meta.is_null()) co_return std::nullopt;
    R2Object obj;
    obj.meta = r2Meta(meta);
    int32_t reader = meta.value("body", 0);
    if (reader > 0)
      obj.body = std::make_unique<HostByteStream>(reader, nullptr);
    else
      obj.body = std::make_unique<StringByteStream>("");
    co_return obj;
  }
  Task<void> remove(const std::vector<std::string>& keys) override {
    auto k = jsonArg(Json(keys));
    co_await awaitDone(tv_r2_delete(b_.data(), len(b_), k.data(), len(k)));
  }
  Task<R2ListResult> list(const Json& options) override {
    auto o = jsonArg(options.is_object() ? options : Json::object());
    Json res = co_await awaitJson(tv_r2_list(b_.data(), len(b_), o.data(), len(o)));
    R2ListResult out;
    for (auto& obj : res["objects"]) out.objects.push_back(r2Meta(obj));
    out.truncated = res.value("truncated", false);
    if (res.contains("cursor") && res["cursor"].is_string()) out.cursor = res["cursor"].get<std::string>();
    co_return out;
  }

 private:
  static int32_t len(std::string_view s) { return static_cast<int32_t>(s.size()); }
  std::string b_;
};

class HostAi final : public WorkersAi {
 public:
  HostAi(std::string binding, bool gateway) : b_(std::move(binding)), gateway_(gateway) {}
  Task<AiRunResult> run(std::string_view model, const Json& input, const Json& options,
                        AbortSignalPtr signal) override {
    auto i = jsonArg(input);
    auto o = jsonArg(options.is_object() ? options : Json::object());
    int32_t op = tv_ai_run(b_.data(), len(b_), model.data(), len(model), i.data(), len(i), o.data(), len(o));
    Json res = co_await awaitBindingJson(op, signal);
    AiRunResult out;
    if (res.contains("stream"))
      out.stream = std::make_unique<HostByteStream>(res["stream"].get<int32_t>(), signal);
    else if (res.contains("response"))
      out.response = responseFrom(res["response"], signal);
    else
      out.valueText = takeBytes(res.value("value", 0));
    out.aiGatewayLogId = jsonString(res, "logId");
    co_return out;
  }
  bool hasGateway() const override { return gateway_; }
  Task<HttpResponse> gatewayRun(std::string_view gatewayId, const Json& request, AbortSignalPtr signal) override {
    auto r = jsonArg(request);
    int32_t op = tv_ai_gateway_run(b_.data(), len(b_), gatewayId.data(), len(gatewayId), r.data(), len(r));
    Json res = co_await awaitBindingJson(op, signal);
    co_return responseFrom(res, signal);
  }
  Task<void> gatewayPatchLog(std::string_view gatewayId, std::string_view logId, const Json& data) override {
    auto d = jsonArg(data);
    co_await awaitDone(tv_ai_gateway_patch_log(b_.data(), len(b_), gatewayId.data(), len(gatewayId), logId.data(),
                                               len(logId), d.data(), len(d)));
  }

 private:
  static int32_t len(std::string_view s) { return static_cast<int32_t>(s.size()); }
  std::string b_;
  bool gateway_;
};

class HostBrowser final : public BrowserBinding {
 public:
  explicit HostBrowser(std::string binding) : b_(std::move(binding)) {}
  Task<HttpResponse> quickAction(std::string_view action, const Json& options, AbortSignalPtr signal) override {
    auto o = jsonArg(options.is_object() ? options : Json::object());
    int32_t op = tv_browser_quick_action(b_.data(), static_cast<int32_t>(b_.size()), action.data(),
                                         static_cast<int32_t>(action.size()), o.data(), static_cast<int32_t>(o.size()));
    Json res = co_await awaitJson(op, signal);
    co_return responseFrom(res, signal);
  }

 private:
  std::string b_;
};

class HostAiSearch final : public AiSearchBinding {
 public:
  explicit HostAiSearch(std::string binding) : b_(std::move(binding)) {}
  Task<std::string> search(const Json& request, AbortSignalPtr signal) override {
    auto r = jsonArg(request);
    int32_t op = tv_ai_search(b_.data(), static_cast<int32_t>(b_.size()), r.data(), static_cast<int32_t>(r.size()));
    auto out = co_await OpAwaiter(op, std::move(signal));
    co_return takeBytes(out.handle);
  }

 private:
  std::string b_;
};

class HostRateLimiter final : public RateLimiter {
 public:
  explicit HostRateLimiter(std::string binding) : b_(std::move(binding)) {}
  Task<bool> limit(std::string_view key) override {
    Json res = co_await awaitJson(
        tv_rate_limit(b_.data(), static_cast<int32_t>(b_.size()), key.data(), static_cast<int32_t>(key.size())));
    co_return res.value("success", false);
  }

 private:
  std::string b_;
};

class HostEnv final : public Env {
 public:
  explicit HostEnv(Json vars) : vars_(std::move(vars)) {}
  std::optional<std::string> var(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  bool hasBinding(std::string_view name) const override {
    auto it = vars_.find(name);
    return it != vars_.end() && it->is_object();
  }
  DurableObjectNamespace* durableObjects(std::string_view b) override { return lookup(namespaces_, b); }
  R2Bucket* r2(std::string_view b) override { return lookup(buckets_, b); }
  WorkersAi* ai(std::string_view b) override { return lookup(ais_, b); }
  BrowserBinding* browser(std::string_view b) override { return lookup(browsers_, b); }
  AiSearchBinding* aiSearch(std::string_view b) override { return lookup(searches_, b); }
  RateLimiter* rateLimiter(std::string_view b) override { return lookup(limiters_, b); }
  HttpClient* fetcher(std::string_view b) override { return lookup(fetchers_, b); }
  HttpClient& http() override { return http_; }

 private:
  template <typename T>
  T* lookup(std::map<std::string, std::unique_ptr<T>, std::less<>>& cache, std::string_view b) {
    if (!hasBinding(b)) return nullptr;
    auto it = cache.find(b);
    if (it != cache.end()) return it->second.get();
    std::unique_ptr<T> made;
    if constexpr (std::is_same_v<T, DurableObjectNamespace>) made = std::make_unique<HostNamespace>(std::string(b));
    if constexpr (std::is_same_v<T, R2Bucket>) made = std::make_unique<HostR2>(std::string(b));
    if constexpr (std::is_same_v<T, WorkersAi>)
      made = std::make_unique<HostAi>(std::string(b), vars_.find(b)->value("gateway", false));
    if constexpr (std::is_same_v<T, BrowserBinding>) made = std::make_unique<HostBrowser>(std::string(b));
    if constexpr (std::is_same_v<T, AiSearchBinding>) made = std::make_unique<HostAiSearch>(std::string(b));
    if constexpr (std::is_same_v<T, RateLimiter>) made = std::make_unique<HostRateLimiter>(std::string(b));
    if constexpr (std::is_same_v<T, HttpClient>) made = std::make_unique<HostHttpClient>(std::string(b));
    return cache.emplace(std::string(b), std::move(made)).first->second.get();
  }

  Json vars_;
  HostHttpClient http_;
  std::map<std::string, std::unique_ptr<DurableObjectNamespace>, std::less<>> namespaces_;
  std::map<std::string, std::unique_ptr<R2Bucket>, std::less<>> buckets_;
  std::map<std::string, std::unique_ptr<WorkersAi>, std::less<>> ais_;
  std::map<std::string, std::unique_ptr<BrowserBinding>, std::less<>> browsers_;
  std::map<std::string, std::unique_ptr<AiSearchBinding>, std::less<>> searches_;
  std::map<std::string, std::unique_ptr<RateLimiter>, std::less<>> limiters_;
  std::map<std::string, std::unique_ptr<HttpClient>, std::less<>> fetchers_;
};

// ------------------------------------------------------------ events

enum EventKind { FETCH = 1, ALARM = 2, RPC = 3, WS_MESSAGE = 4, WS_CLOSE = 5, WS_ERROR = 6 };

DurableObject& objectFor(int32_t obj) {
  auto it = host.objects.find(obj);
  if (it == host.objects.end()) throw Error("unknown durable object");
  return *it->second.object;
}

void finishEvent(int32_t id, std::exception_ptr error) {
  auto it = host.events.find(id);
  bool closed = it != host.events.end() && it->second.closed;
  if (it != host.events.end()) host.events.erase(it);
  if (closed) return;
  std::string message = errorText(error, "internal error");
  tv_event_finish(id, error ? 0 : 1, message.data(), static_cast<int32_t>(message.size()));
}

std::string responseHead(const Response& res) {
  Json meta{{"status", res.status}, {"headers", headersJson(res.headers)}};
  if (res.kind == Response::Kind::WebSocket) meta["tags"] = res.tags;
  return jsonArg(meta);
}

// Headers as "name\nvalue\n" pairs; false when a name or value holds a line
// break, which only the JSON form carries faithfully.
bool compactHeaders(const HttpHeaders& headers, std::string& out) {
  std::size_t size = 0;
  for (const auto& [k, v] : headers.entries()) {
    if (k.find('\n') != std::string::npos || v.find('\n') != std::string::npos) return false;
    size += k.size() + v.size() + 2;
  }
  out.reserve(size);
  for (const auto& [k, v] : headers.entries()) {
    out += k;
    out += '\n';
    out += v;
    out += '\n';
  }
  return true;
}

void respondBytes(int32_t id, const Response& res) {
  std::string headers;
  if (compactHeaders(res.headers, headers)) {
    int32_t rc = tv_event_respond_bytes(id, res.status, headers.data(), static_cast<int32_t>(headers.size()),
                                        res.body.data(), static_cast<int32_t>(res.body.size()));
    if (rc == 0) {
      auto it = host.events.find(id);
      if (it != host.events.end()) it->second.closed = true;
    }
    return;
  }
  auto head = responseHead(res);
  int32_t body = res.body.empty() ? 0 : newBytes(res.body);
  tv_event_respond(id, head.data(), static_cast<int32_t>(head.size()), body);
}

// Answers with a streamed body (a platform response handed on whole while its
// body is untouched) or a WebSocket; whole answers go through respondBytes.
Task<void> sendResponse(int32_t id, int32_t obj, Response res, AbortSignalPtr signal) {
  auto head = responseHead(res);
  switch (res.kind) {
    case Response::Kind::Bytes: respondBytes(id, res); co_return;
    case Response::Kind::Stream: {
      if (auto* platform = res.producer.target<PlatformBody>()) {
        if (int32_t handle = platform->body->releaseResponse()) {
          tv_event_respond_handle(id, handle, head.data(), static_cast<int32_t>(head.size()));
          co_return;
        }
      }
      int32_t writer = tv_event_respond_stream(id, head.data(), static_cast<int32_t>(head.size()));
      HostStreamWriter out(writer, signal);
      std::exception_ptr failure;
      try {
        co_await res.producer(out);
      } catch (...) {
        failure = std::current_exception();
      }
      out.close(failure != nullptr);
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    case Response::Kind::WebSocket: {
      int32_t socket = check(tv_event_respond_websocket(id, obj, head.data(), static_cast<int32_t>(head.size())));
      if (res.onAccept) res.onAccept(std::make_shared<HostWebSocket>(obj, socket));
      co_return;
    }
  }
}

Task<void> runFetch(int32_t id, int32_t obj, Request request) {
  Response res;
  std::exception_ptr failure;
  try {
    if (obj)
      res = co_await objectFor(obj).fetch(request);
    else if (host.registry->fetchHandler())
      res = co_await host.registry->fetchHandler()(request, *host.env);
    else
      res = Response::json(404, {{"error", "not found"}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = errorText(failure, "internal error");
    logJson({{"event", "unhandled_error"}, {"error", message}, {"path", request.path()}}, true);
    res = Response::json(500, {{"error", "internal error"}});
  }
  if (res.kind == Response::Kind::Bytes)
    respondBytes(id, res);
  else
    co_await sendResponse(id, obj, std::move(res), request.signal);
}

Task<void> runRpc(int32_t obj, std::string method, Json args, int32_t id) {
  Json result = co_await objectFor(obj).call(method, args);
  auto text = jsonArg(result);
  host.events.erase(id);
  tv_event_finish(id, 1, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

Response Response::fromHttp(HttpResponse response) {
  if (dynamic_cast<HostByteStream*>(response.body.get())) {
    std::shared_ptr<HostByteStream> body(static_cast<HostByteStream*>(response.body.release()));
    return stream(response.status, response.headers, PlatformBody{std::move(body)});
  }
  auto body = std::shared_ptr<ByteStream>(std::move(response.body));
  return stream(response.status, response.headers, [body](StreamWriter& out) { return pump(body, out); });
}

void waitUntil(Task<void> work) {
  int32_t keepAlive = tv_wait_until(host.context.current());
  EventContext::Scope detached(host.context, 0);
  spawn(std::move(work), [keepAlive](std::exception_ptr error) {
    if (error) {
      std::string message = "internal error";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      logJson({{"event", "background_error"}, {"error", message}}, true);
    }
    if (keepAlive > 0) tv_wait_until_end(keepAlive);
  });
}

void logJson(const Json& line, bool error) {
  auto text = toJsonText(line);
  tv_log(error ? 2 : 1, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace tavrine::runner

using namespace tavrine;
using namespace tavrine::runner;

TV_EXPORT(tv_init) void tvInit(int32_t envHandle) {
  Json vars = takeJson(envHandle);
  host.timers = std::make_unique<HostTimers>();
  setTimerService(host.timers.get());
  host.env = std::make_unique<HostEnv>(vars.is_object() ? vars : Json::object());
  host.registry = std::make_unique<RunnerRegistry>();
  registerRunner(*host.registry);
}

TV_EXPORT(tv_object_new) void tvObjectNew(int32_t obj, int32_t metaHandle) {
  Json meta = takeJson(metaHandle);
  std::optional<std::string> name;
  if (meta.contains("name") && meta["name"].is_string()) name = meta["name"].get<std::string>();
  auto objectState = std::make_unique<HostObjectState>(obj, meta.value("id", ""), name);
  const auto* factory = host.registry->factory(meta.value("className", ""));
  std::unique_ptr<DurableObject> object =
      factory ? (*factory)(*objectState, *host.env) : std::make_unique<DurableObject>(*objectState, *host.env);
  host.objects[obj] = ObjectEntry{std::move(objectState), std::move(object)};
  host.context.drain();
}

TV_EXPORT(tv_object_drop) void tvObjectDrop(int32_t obj) { host.objects.erase(obj); }

namespace tavrine::runner {
namespace {

void startFetch(int32_t id, int32_t obj, Request req) {
  // The request's own signal is the event's: aborting the event aborts it.
  auto& ev = host.events[id];
  ev.signal = req.signal;
  req.body = std::make_unique<RequestBodyStream>(id, req.signal);
  host.context.run(
      id, [&] { spawn(runFetch(id, obj, std::move(req)), [id](std::exception_ptr e) { finishEvent(id, e); }); });
}

}  // namespace
}  // namespace tavrine::runner

TV_EXPORT(tv_scratch) char* tvScratch(int32_t size) {
  auto& scratch = host.scratch;
  if (size > 0 && scratch.size() < static_cast<std::size_t>(size)) scratch.resize(static_cast<std::size_t>(size));
  return scratch.data();
}

// A request: "method\nurl\n" then "name\nvalue\n" per header, in the buffer.
TV_EXPORT(tv_fetch) void tvFetch(int32_t id, int32_t obj, int32_t len) {
  std::string_view head(host.scratch.data(), len > 0 ? static_cast<std::size_t>(len) : 0);
  auto line = [&head]() {
    auto end = head.find('\n');
    auto out = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    return out;
  };
  Request req;
  req.method = line();
  req.url = line();
  while (!head.empty()) {
    auto name = line();
    auto value = line();
    req.headers.append(std::string(name), std::string(value));
  }
  startFetch(id, obj, std::move(req));
  host.context.drain();
}

TV_EXPORT(tv_event) void tvEvent(int32_t id, int32_t kind, int32_t obj, int32_t metaHandle, int32_t bodyHandle) {
  Json meta = takeJson(metaHandle);
  host.events[id].signal = AbortSignal::create();
  auto done = [id](std::exception_ptr e) { finishEvent(id, e); };
  host.context.run(id, [&] {
    switch (kind) {
      case ALARM: spawn(objectFor(obj).alarm(meta.value("retryCount", 0)), done); break;
      case RPC: {
        auto args = parseJson(takeBytes(bodyHandle)).value_or(Json(nullptr));
        spawn(runRpc(obj, meta.value("method", ""), std::move(args), id), [id](std::exception_ptr e) {
          if (e || host.events.count(id)) finishEvent(id, e);
        });
        break;
      }
      case WS_MESSAGE: {
        auto socket = std::make_shared<HostWebSocket>(obj, meta.value("socket", 0));
        spawn(objectFor(obj).webSocketMessage(socket, takeBytes(bodyHandle), meta.value("binary", false)), done);
        break;
      }
      case WS_CLOSE: {
        auto socket = std::make_shared<HostWebSocket>(obj, meta.value("socket", 0));
        spawn(objectFor(obj).webSocketClose(socket, meta.value("code", 1005), meta.value("reason", ""),
                                            meta.value("wasClean", false)),
              done);
        break;
      }
      case WS_ERROR: {
        auto socket = std::make_shared<HostWebSocket>(obj, meta.value("socket", 0));
        spawn(objectFor(obj).webSocketError(socket, meta.value("error", "")), done);
        break;
      }
      default: finishEvent(id, std::make_exception_ptr(Error("unknown event kind")));
    }
  });
  host.context.drain();
}

TV_EXPORT(tv_resume) void tvResume(int32_t op, int32_t ok, int32_t handle) {
  auto it = host.pendingOps.find(op);
  if (it == host.pendingOps.end()) {
    if (handle > 0) tv_handle_drop(handle);
  } else {
    auto pending = std::move(it->second);
    host.pendingOps.erase(it);
    host.context.run(pending.event, [&] { pending.callback(ok != 0, handle); });
  }
  host.context.drain();
}

TV_EXPORT(tv_event_abort) void tvEventAbort(int32_t id) {
  auto it = host.events.find(id);
  if (it != host.events.end()) {
    auto signal = it->second.signal;  // kept alive while listeners run
    host.context.run(id, [&] { signal->abort(std::make_exception_ptr(AbortError("the client went away"))); });
    // The platform will not settle the cancelled request's operations: fail
    // those still pending (a timer fires early, the rest fail).
    std::vector<std::pair<int32_t, PendingOp>> orphans;
    for (auto& [op, pending] : host.pendingOps)
      if (pending.event == id) orphans.emplace_back(op, std::move(pending));
    for (auto& [op, pending] : orphans) {
      host.pendingOps.erase(op);
      tv_op_cancel(op);
      auto cb = std::move(pending.callback);
      host.context.run(id, [&] { defer([cb] { cb(false, newBytes("the client went away")); }); });
    }
  }
  host.context.drain();
}

TV_EXPORT(tv_transaction_body) int32_t tvTransactionBody(int32_t tx) {
  auto it = host.transactions.find(tx);
  if (it == host.transactions.end()) return 1;
  try {
    (*it->second.body)();
    return 0;
  } catch (...) {
    it->second.error = std::current_exception();
    return 1;
  }
}
