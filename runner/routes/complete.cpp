// POST /api/complete: model completions for the desktop's local mode,
// through Workers AI and AI Gateway, streamed as line-delimited JSON or
// answered whole, under the owner's model-request allowance.
#include <coroutine>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "agent-core/completion-stream.h"
#include "agent-core/workers-ai-provider.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timer.h"
#include "runner/ai-binding.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/model-usage.h"
#include "runner/routes/routes.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

ProviderResponseLimits providerLimits(const ModelResponseLimits& l) {
  return {l.responseBytes, l.streamBytes, l.contentBytes, l.toolCalls, l.argumentBytes};
}

std::optional<std::string> nonEmptyText(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// The call's abort signal: the client going away or the time limit passing.
// The timer is cleared when the call is over.
class CallSignal {
 public:
  CallSignal(const AbortSignalPtr& client, std::int64_t ms) {
    auto controller = controller_;
    listener_.emplace(client, [controller, client] { controller->abort(client->reason()); });
    timer_ = timerService().setTimeout(ms, [controller] {
      controller->abort(
          std::make_exception_ptr(AbortError("The operation was aborted due to timeout", AbortKind::TimedOut)));
    });
  }
  ~CallSignal() { timerService().clearTimeout(timer_); }
  CallSignal(const CallSignal&) = delete;
  CallSignal& operator=(const CallSignal&) = delete;

  const AbortSignalPtr& signal() const { return controller_->signal(); }
  void abort(const std::exception_ptr& reason) { controller_->abort(reason); }

 private:
  std::shared_ptr<AbortController> controller_ = std::make_shared<AbortController>();
  std::optional<AbortListenerScope> listener_;
  TimerId timer_ = 0;
};

// What a completion needs, kept alive for the whole call (the provider
// refers to the binding).
struct Completion {
  CompletionRequest request;
  std::string model;
  std::string billing;
  std::unique_ptr<PlatformAiBinding> binding;
  std::shared_ptr<WorkersAIProvider> provider;
  ModelResponseLimits limits;
};

// A failed call as the route reports it: `transient` by the Workers AI
// classifier; `quota` when not transient and a quota error or quota text;
// the error's billing and model, else the request's.
CompletionFailure classifyFailure(const std::exception_ptr& error, const Completion& c) {
  CompletionFailure f = completionFailureFrom(error, c.model, c.billing);
  f.transient = isWorkersAITransientError(f.error);
  f.quota = !f.transient && (isQuotaExhaustedError(error) || isWorkersAIQuotaErrorText(f.error));
  return f;
}

Response failureResponse(const std::exception_ptr& error, const Completion& c) {
  if (isUsageLimitError(error)) return usageErrorResponse(error);
  auto refusal = completionRefusal(classifyFailure(error, c));
  return Response::json(refusal.status, refusal.body);
}

Task<void> runRelease(ReleaseFn fn) { co_await fn(); }

// The open stream's reservation, released exactly once: by the producer
// when the stream ends (in the background when the client has gone, since
// the request's own operations end with it), or here if the stream never ran.
struct HeldReservation {
  ReleaseFn release;
  ~HeldReservation() {
    if (release) waitUntil(runRelease(std::move(release)));
  }
  Task<void> releaseNow(bool inBackground) {
    ReleaseFn fn = std::move(release);
    release = nullptr;
    if (!fn) co_return;
    if (inBackground)
      waitUntil(runRelease(std::move(fn)));
    else
      co_await fn();
  }
};

// Lines to the client with at most one write in flight: lines queued while
// a write is under way leave together with the next one, so a fast model's
// many small fragments do not each wait for the client. The producer waits
// only while more than HIGH_WATER bytes are queued.
class CoalescingWriter {
 public:
  static constexpr std::size_t HIGH_WATER = 64 * 1024;
  explicit CoalescingWriter(StreamWriter& out) : out_(out) {}

  // Throws the write's failure once the client has gone.
  Task<void> write(std::string line) {
    if (failure_) std::rethrow_exception(failure_);
    pending_ += line;
    if (!writing_) spawn(pump());
    co_await Until{this, &CoalescingWriter::roomOrFailed};
    if (failure_) std::rethrow_exception(failure_);
  }

  // Waits until everything queued has been written (or the client has gone).
  Task<void> finish() { co_await Until{this, &CoalescingWriter::idle}; }

 private:
  using Condition = bool (*)(const CoalescingWriter&);
  static bool roomOrFailed(const CoalescingWriter& w) { return w.failure_ || w.pending_.size() <= HIGH_WATER; }
  static bool idle(const CoalescingWriter& w) { return !w.writing_; }

  // Suspends the producer until the condition holds.
  struct Until {
    CoalescingWriter* writer;
    Condition done;
    bool await_ready() const { return done(*writer); }
    void await_suspend(std::coroutine_handle<> h) {
      writer->waiter_ = h;
      writer->condition_ = done;
    }
    void await_resume() const {}
  };

  // Writes what is queued, then what was queued meanwhile, until nothing is
  // left. Nothing of the writer is touched after the last wake: the producer
  // may end (and the writer with it) inside it.
  Task<void> pump() {
    writing_ = true;
    for (;;) {
      std::string chunk;
      chunk.swap(pending_);
      try {
        co_await out_.write(std::move(chunk));
      } catch (...) {
        failure_ = std::current_exception();
      }
      if (pending_.empty() || failure_) {
        writing_ = false;
        wake();
        co_return;
      }
      wake();
    }
  }
  void wake() {
    if (waiter_ && condition_(*this)) std::exchange(waiter_, nullptr).resume();
  }

  StreamWriter& out_;
  std::string pending_;
  bool writing_ = false;
  std::exception_ptr failure_;
  std::coroutine_handle<> waiter_;
  Condition condition_ = nullptr;
};

struct StreamState {
  std::shared_ptr<Completion> completion;
  std::unique_ptr<CallSignal> signal;
  HeldReservation reservation;
  bool clientGone = false;
};

// Writes one line (or part of one) unless the client has gone; a failed
// write means it has, and aborts the model call.
Task<void> writeLine(StreamState& s, CoalescingWriter& out, std::string line) {
  if (s.clientGone) co_return;
  try {
    co_await out.write(std::move(line));
  } catch (...) {
    s.clientGone = true;
    s.signal->abort(std::make_exception_ptr(AbortError("the client went away")));
  }
}

constexpr std::size_t FINAL_SLICE_BYTES = 64 * 1024;

// The final line. It carries the whole answer, which is written in slices
// escaped one at a time: the line is never held whole beside the result.
Task<void> writeFinal(StreamState& s, CoalescingWriter& out, ModelResult result, const std::string& model) {
  if (!result.content || !isValidUtf8(*result.content)) {
    // No text, or text the serializer repairs: one line as it is.
    co_await writeLine(s, out, encodeCompletionFinal(result, model));
    co_return;
  }
  std::string content = std::move(*result.content);
  result.content.reset();
  // The line without its content, split where the content's value goes (no
  // string value can hold this text unescaped).
  const std::string frame = encodeCompletionFinal(result, model);
  const std::size_t at = frame.find(R"("content":null)") + std::strlen(R"("content":)");
  co_await writeLine(s, out, frame.substr(0, at));
  std::string_view rest = content;
  bool first = true;
  do {
    std::string_view slice = cutUtf8(rest, FINAL_SLICE_BYTES);
    rest.remove_prefix(slice.size());
    std::string piece;
    appendJsonString(piece, slice);
    // One pair of quotes around the whole value.
    if (!rest.empty()) piece.pop_back();
    if (!first) piece.erase(0, 1);
    first = false;
    co_await writeLine(s, out, std::move(piece));
  } while (!rest.empty() && !s.clientGone);
  co_await writeLine(s, out, frame.substr(at + std::strlen("null")));
}

Task<void> produceStream(std::shared_ptr<StreamState> s, StreamWriter& client) {
  const Completion& c = *s->completion;
  CoalescingWriter out(client);
  std::exception_ptr failure;
  std::optional<ModelResult> result;
  try {
    auto bounded = boundedModelProvider(c.limits, c.provider);
    CompleteOptions options;
    options.signal = s->signal->signal();
    options.onToken = [s, &out](const std::string& text) -> Task<void> {
      co_await writeLine(*s, out, encodeCompletionDelta(text));
      if (s->clientGone) s->signal->signal()->throwIfAborted();
    };
    result = co_await bounded->complete(c.request.messages, c.request.tools, std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    co_await writeLine(*s, out, encodeCompletionError(classifyFailure(failure, c)));
  else
    co_await writeFinal(*s, out, std::move(*result), c.model);
  co_await out.finish();
  // An aborted call (the client gone, or the time limit) may belong to a
  // request whose operations the platform has ended.
  co_await s->reservation.releaseNow(s->signal->signal()->aborted());
}

Task<Response> streamed(std::shared_ptr<Completion> c, RouteContext& ctx) {
  auto state = std::make_shared<StreamState>();
  state->completion = c;
  std::exception_ptr failure;
  try {
    state->reservation.release = co_await reserveCostlyRequest(ctx.env, "model");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return failureResponse(failure, *c);
  state->signal = std::make_unique<CallSignal>(ctx.request.signal, COMPLETION_STREAM_TIMEOUT_MS);
  HttpHeaders headers{{"content-type", COMPLETION_STREAM_CONTENT_TYPE},
                      {"cache-control", "no-store"},
                      {"content-encoding", "identity"},
                      {"x-content-type-options", "nosniff"}};
  co_return Response::stream(200, std::move(headers), [state](StreamWriter& out) { return produceStream(state, out); });
}

Task<Response> whole(std::shared_ptr<Completion> c, RouteContext& ctx) {
  CallSignal signal(ctx.request.signal, COMPLETION_TIMEOUT_MS);
  std::exception_ptr failure;
  try {
    auto controlled = controlledModelProvider(ctx.env, c->provider);
    CompleteOptions options;
    options.signal = signal.signal();
    ModelResult result = co_await controlled->complete(c->request.messages, c->request.tools, std::move(options));
    co_return Response::json(200, completionResultJson(result, c->model));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failureResponse(failure, *c);
}

Task<std::optional<Response>> completeRoute(RouteContext& ctx) {
  std::string bytes;
  try {
    bytes = co_await readRequestBytes(ctx.request, MAX_COMPLETION_REQUEST_BYTES);
  } catch (const BodyTooLargeError& e) {
    co_return jsonError(413, e.what());
  }
  if (trimText(bytes).empty()) co_return jsonError(400, "messages are required");
  if (!jsonNestingWithin(bytes, MAX_JSON_BODY_DEPTH)) co_return jsonError(400, "invalid JSON body");
  auto parsed = parseCompletionRequest(toValidUtf8(bytes));
  if (!parsed.request) co_return jsonError(parsed.status, parsed.error);

  auto c = std::make_shared<Completion>();
  c->request = std::move(*parsed.request);
  c->model = std::string(trimText(c->request.model.value_or("")));
  if (c->model.empty()) c->model = std::string(trimText(ctx.env.var("TAVRINE_MODEL").value_or("")));
  c->billing = modelBillingKind(c->model);
  c->limits = modelResponseLimits(ctx.env);
  auto* ai = ctx.env.ai("AI");
  if (!ai) throw HttpError(500, "AI binding is not configured");
  c->binding = std::make_unique<PlatformAiBinding>(*ai, c->limits.responseBytes);
  WorkersAIOptions options;
  options.reasoningEffort = c->request.reasoning;
  if (auto id = std::string(trimText(c->request.gatewayId.value_or(""))); !id.empty()) options.gatewayId = id;
  options.gatewayMetadata = completionGatewayMetadata(c->request.metadata);
  options.gatewayProviderAliases = gatewayProviderAliasesFromRequest(c->request.gatewayProviderAliases);
  options.limits = providerLimits(c->limits);
  c->provider = std::make_shared<WorkersAIProvider>(*c->binding, c->model, std::move(options));

  if (c->request.stream) co_return co_await streamed(c, ctx);
  co_return co_await whole(c, ctx);
}

}  // namespace

OrderedJson completionGatewayMetadata(const OrderedJson& metadata) {
  OrderedJson in = metadata.is_object() ? metadata : OrderedJson::object();
  auto runtime = nonEmptyText(in, "runtime");
  auto mode = nonEmptyText(in, "mode");
  auto session = nonEmptyText(in, "session");
  OrderedJson out = OrderedJson::object();
  out["runtime"] = runtime == "cloud" ? "cloud" : "local";
  out["mode"] = mode ? std::string(cutUtf16(*mode, 32)) : "workspace";
  out["session"] = session ? std::string(cutUtf16(*session, 64)) : "local";
  return out;
}

Json gatewayProviderAliasesFromRequest(const Json& value) {
  if (!value.is_object()) return nullptr;
  Json out = Json::object();
  for (const auto& [rawKey, rawValue] : value.items()) {
    if (!rawValue.is_string()) continue;
    std::string key = asciiLower(trimText(rawKey));
    for (char& ch : key)
      if (ch == '_') ch = '-';
    auto alias = trimText(rawValue.get_ref<const std::string&>());
    if (key.empty() || alias.empty() || alias == "default") continue;
    out[key] = std::string(cutUtf16(alias, 80));
  }
  if (out.empty()) return nullptr;
  return out;
}

void registerCompletionRoutes(Router& router) { router.post("/api/complete", completeRoute); }

}  // namespace tavrine::runner
