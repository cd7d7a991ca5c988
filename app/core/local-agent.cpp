/*
 * Runs a coding agent over a local folder and reports its progress to a UI through named events.
 * `localTools` builds the tools: file tools that call the shell's file commands in process, and
 * web tools that POST to the runner. `Run::run` first checks the runner, then assigns a run id and
 * hands control to `loop`. `loop` restores or creates the agent state and calls `step` repeatedly.
 * After each step it emits a state snapshot and renders the new messages. When a step pauses for
 * approval, the run thread blocks until a decision arrives or the signal aborts. Once the loop
 * ends, whether it returned or threw, `reportRestore` offers to undo the run's file changes.
 */
#include "app/core/local-agent.h"

#include <condition_variable>
#include <mutex>

#include "app/core/chat-utils.h"
#include "app/core/desktop-http.h"
#include "base/random.h"
#include "shell/command-registry.h"

namespace tavrine::app {

namespace {

// Byte cap passed to `response.text`, so a runner reply is read only up to 8 MiB.
constexpr std::size_t MAX_WEB_TOOL_BODY_BYTES = 8 * 1024 * 1024;

const char* const PATH_DESCRIPTION = "Path relative to the folder root.";

// The description key is left out when none is given, as the URL parameters below do.
Json stringParam(const char* description = nullptr) {
  Json p = {{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}

Json numberParam(const char* description) { return {{"type", "number"}, {"description", description}}; }

// The "required" key is omitted when the list is empty, so list_files gets
// {"type":"object","properties":{}}.
Json schema(Json properties, const std::vector<std::string>& required) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// A value as JavaScript's String() shows it (arguments the model sent).
std::string asText(const Json& args, const char* key) {
  auto it = args.find(key);
  // A missing key yields the text "undefined", which is then passed on as a path.
  return it == args.end() ? "undefined" : jsString(*it);
}

// A null signal never stops; a stop is raised as RunStoppedError rather than an abort error.
void checkStop(const ToolContext& context) {
  if (context.signal && context.signal->aborted()) throw RunStoppedError();
}

// Strips every trailing slash from the base, so "runner//" joined with "/api/fetch-url" gives
// "runner/api/fetch-url".
std::string joinUrl(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Only a count of exactly 1 stays singular; 0 gives "sensitive files".
std::string plural(std::int64_t count, const std::string& noun) { return noun + (count == 1 ? "" : "s"); }

// Turns an fs_list result into model text: one line per file, a placeholder when there are none, a
// hidden-files note and an incompleteness note. For example,
// {"files":[],"excluded":{"count":2,"reasons":{"env":2}}} gives the placeholder line, then
// "(Tavrine hid 2 sensitive files: env.)".
std::string listingText(const OrderedJson& listing) {
  std::vector<std::string> lines;
  if (auto files = listing.find("files"); files != listing.end() && files->is_array())
    for (const auto& f : *files) lines.push_back(f.is_string() ? f.get<std::string>() : toJsonText(f));
  if (lines.empty()) lines.emplace_back("(the folder has no model-visible files \u2014 it may be a fresh project)");
  if (auto excluded = listing.find("excluded"); excluded != listing.end() && excluded->is_object()) {
    // A missing count reads as 0, which adds no line.
    std::int64_t count = excluded->value("count", std::int64_t{0});
    if (count != 0) {
      std::string line = "(Tavrine hid " + std::to_string(count) + " " + plural(count, "sensitive file");
      if (auto reasons = excluded->find("reasons");
          reasons != excluded->end() && reasons->is_object() && !reasons->empty()) {
        line += ": ";
        bool first = true;
        // Only the reason names are listed; the per-reason counts are not shown.
        for (const auto& [name, n] : reasons->items()) {
          if (!first) line += ", ";
          line += name;
          first = false;
        }
      }
      lines.push_back(line + ".)");
    }
  }
  // A listing without "complete" counts as complete.
  if (!listing.value("complete", true))
    lines.emplace_back("(The file listing is incomplete because some paths could not be inspected.)");
  std::string out;
  // Joins the lines with newlines and adds no trailing newline.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Runs one file command between two stop checks.
OrderedJson fileCommand(LocalFiles& files, const ToolContext& context, const std::string& command, const Json& args) {
  // This check keeps a command from starting after a stop. The second check makes a stop that
  // arrived during the blocking call win over the result.
  checkStop(context);
  OrderedJson result = files.call(command, args);
  checkStop(context);
  return result;
}

// Parameters are taken by value because a coroutine copies them into its frame, so they stay valid
// across the awaits. Most failures come back as text for the model. A fetch failure or an abort
// during the body read propagates instead.
Task<Json> webTool(LocalToolsConfig config, std::string path, Json args, ToolContext context) {
  // Without a runner URL the model gets an explanation as the tool result, and no request is sent.
  if (config.runnerUrl.empty()) co_return "Cloud deployment is not configured for web tools.";
  HttpRequest request;
  request.method = "POST";
  request.url = joinUrl(config.runnerUrl, path);
  request.headers.set("content-type", "application/json");
  // The bearer header is sent only when a password is set.
  if (!config.runnerPassword.empty()) request.headers.set("authorization", "Bearer " + config.runnerPassword);
  request.body = toJsonText(args);
  request.signal = context.signal;
  HttpResponse response = co_await config.http->fetch(std::move(request));
  Json body = Json::object();
  // The read failure is captured so that only an abort is rethrown. Any other read or parse
  // failure leaves the body as {}, so a failed status then reports "Unknown error" and a success
  // returns "".
  std::exception_ptr readFailure;
  try {
    std::string raw = co_await response.text(MAX_WEB_TOOL_BODY_BYTES);
    if (auto parsed = parseShallowJson(raw); parsed && parsed->is_object()) body = std::move(*parsed);
  } catch (...) {
    readFailure = std::current_exception();
  }
  if (readFailure && isAbortError(readFailure)) std::rethrow_exception(readFailure);
  if (!response.ok()) {
    std::string error = "Unknown error";
    // An error field that is null, "" or false falls back to "Unknown error". For example, status
    // 403 with {"error":"denied"} yields "Web tool request failed (403): denied".
    if (auto it = body.find("error"); it != body.end() && !it->is_null() && *it != "" && *it != false)
      error = it->is_string() ? it->get<std::string>() : toJsonText(*it);
    co_return "Web tool request failed (" + std::to_string(response.status) + "): " + error;
  }
  auto result = body.find("result");
  // A missing or null result gives "", a string is returned as is, and any other value is
  // serialized.
  if (result == body.end() || result->is_null()) co_return "";
  if (result->is_string()) co_return *result;
  co_return toJsonText(*result);
}

// The closure captures the config by value and the path as an owned string, so the tool keeps
// working after the caller's arguments are gone.
ToolDefinition webToolDefinition(const LocalToolsConfig& config, const char* name, const char* description,
                                 Json parameters, const char* path) {
  ToolDefinition tool;
  tool.name = name;
  tool.description = description;
  tool.parameters = std::move(parameters);
  tool.execute = [config, path = std::string(path)](const Json& args, const ToolContext& context) {
    return webTool(config, path, args, context);
  };
  return tool;
}

// Counts as a stop when the signal has aborted, whatever the error is, or when the error is an
// abort error or a RunStoppedError. Rethrowing is how the type behind the exception_ptr is tested.
bool isStopError(const std::exception_ptr& error, const AbortSignalPtr& signal) {
  if (signal && signal->aborted()) return true;
  if (isAbortError(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const RunStoppedError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Resumes a persisted state when it has the shape of one, else nullopt.
std::optional<AgentState> resumableState(const std::optional<Json>& persisted) {
  // Besides the checks below, the first message must be an object with role "system", and
  // pendingToolCalls must be an array.
  if (!persisted || !persisted->is_object()) return std::nullopt;
  auto messages = persisted->find("messages");
  auto pending = persisted->find("pendingToolCalls");
  if (messages == persisted->end() || !messages->is_array() || messages->empty()) return std::nullopt;
  if (!(*messages)[0].is_object() || (*messages)[0].value("role", "") != "system") return std::nullopt;
  if (pending == persisted->end() || !pending->is_array()) return std::nullopt;
  try {
    Json copy = *persisted;
    // A turns value stored as a float, such as 3.0, is truncated to the integer 3 before
    // conversion.
    if (auto turns = copy.find("turns"); turns != copy.end() && turns->is_number_float())
      *turns = static_cast<std::int64_t>(turns->get<double>());
    return agentStateFromJson(copy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Prefers a resumable persisted state. Otherwise it uses the session messages, with an incomplete
// tool tail trimmed, when they begin with a system message. Failing both, it starts fresh from the
// system prompt and session prompt, and session messages without a system head are dropped.
AgentState initialState(const LocalSession& session) {
  if (auto resumed = resumableState(session.agentState)) return std::move(*resumed);
  AgentState state;
  Json messages = Json::array();
  for (const auto& m : session.messages) messages.push_back(toJson(m));
  state.messages = chatMessagesFromJson(trimIncompleteToolTail(messages));
  if (!state.messages.empty() && state.messages.front().role == "system") return state;
  return newAgentState(localSystemPrompt(session.folderName, session.fromScratch), session.prompt);
}

// One approval wait. The run owns its thread, so the wait blocks it until a
// decision or a stop settles it.
struct ApprovalWait {
  std::mutex mutex;
  std::condition_variable settled;
  // Set by the first settle; later settles see it and report failure. A decision left empty means
  // the wait was cancelled.
  bool ended = false;
  std::optional<std::string> decision;
};

// Holds one run's event sink, abort signal and run id. It also caches the JSON transcript keyed by
// the address of the AgentState being reported.
class Run {
 public:
  Run(const LocalSession& session, LocalEventHandler onEvent, AbortSignalPtr signal)
      : session_(session), onEvent_(std::move(onEvent)), signal_(std::move(signal)) {}

  // Plain events carry no decide function; only the approval event passes one.
  void emit(const std::string& kind, Json payload = Json::object()) { onEvent_(kind, std::move(payload), {}); }

  // The run id is null until assigned, for example in the error snapshot after a failed runner
  // check with no session run id. Without a state, the session's persisted agent state is echoed.
  void localState(const char* status, const AgentState* state, const std::optional<ToolCall>& call = std::nullopt) {
    Json payload = {
        {"runId", runId_.empty() ? Json(nullptr) : Json(runId_)}, {"rootId", session_.rootId}, {"status", status}};
    if (state)
      payload["state"] = stateJson(*state);
    else
      payload["state"] = session_.agentState ? *session_.agentState : Json(nullptr);
    if (call) payload["pendingApproval"] = toJson(*call);
    emit("local_state", std::move(payload));
  }

  // The JSON form of the transcript, converted once per message: steps only
  // append to it.
  const Json& transcript(const AgentState& state) {
    // The cache restarts when a different state object is passed or the state now has fewer
    // messages. Otherwise only the new tail is converted: cached 5 and state 7 converts indices 5
    // and 6.
    if (transcriptOf_ != &state || transcript_.size() > state.messages.size()) {
      transcriptOf_ = &state;
      transcript_ = Json::array();
    }
    for (std::size_t i = transcript_.size(); i < state.messages.size(); ++i)
      transcript_.push_back(toJson(state.messages[i]));
    return transcript_;
  }

  // Copies every field except messages into a blank state, so toJson does not convert the
  // messages; the cached transcript is attached instead.
  Json stateJson(const AgentState& state) {
    AgentState rest;
    rest.pendingToolCalls = state.pendingToolCalls;
    rest.turns = state.turns;
    rest.approval = state.approval;
    Json out = toJson(rest);
    out["messages"] = transcript(state);
    return out;
  }

  static std::optional<ToolCall> head(const AgentState& state) {
    if (state.pendingToolCalls.empty()) return std::nullopt;
    // The first pending call is the one reported as pending approval when a run stops.
    return state.pendingToolCalls.front();
  }

  LocalSessionResult stop(const AgentState& state, const std::optional<ToolCall>& call) {
    localState("stopped", &state, call);
    emit("stopped");
    // A stopped result carries a default outcome and the state's messages.
    return {true, {}, state.messages};
  }

  std::optional<std::string> waitForApproval(const ToolCall& call) {
    if (signal_ && signal_->aborted()) return std::nullopt;
    // Shared ownership lets the abort listener and a decide function the handler keeps use the
    // wait after this method returns.
    auto wait = std::make_shared<ApprovalWait>();
    // First settle wins and returns true; any later call returns false and changes nothing.
    auto settle = [wait](std::optional<std::string> decision) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      if (wait->ended) return false;
      wait->ended = true;
      wait->decision = std::move(decision);
      wait->settled.notify_all();
      return true;
    };
    // An abort settles the wait with no decision, which the caller treats as a stop.
    AbortListenerScope listener(signal_, [settle] { settle(std::nullopt); });
    DecideFn decide = [settle, signal = signal_](const std::string& decision) {
      // Only "approved" or "denied" are accepted. A decision after an abort raises
      // RunStoppedError, and a second decision raises "no longer pending".
      if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
      if (signal && signal->aborted()) throw RunStoppedError();
      if (!settle(decision)) throw Error("This approval is no longer pending");
    };
    Json payload = {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}, {"local", true}};
    try {
      // The handler may call decide before returning, in which case the wait below returns at
      // once.
      onEvent_("approval", payload, decide);
    } catch (...) {
      // Settling on a handler failure makes any decide the handler kept fail as "no longer
      // pending".
      settle(std::nullopt);
      throw;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The predicate covers a settle that happened before waiting and also spurious wakeups.
    wait->settled.wait(lock, [&] { return wait->ended; });
    std::optional<std::string> decision = wait->decision;
    lock.unlock();
    // Only a stop or abort reaches here without a decision, because a handler failure has already
    // rethrown.
    if (!decision) emit("approval_cancelled", {{"id", call.id}});
    return decision;
  }

  // Reports the messages added by the last step; true when one of them was
  // an assistant message with text.
  bool render(const AgentState& state, std::size_t& rendered, bool streamed) {
    bool shownText = false;
    const std::size_t before = rendered;
    for (; rendered < state.messages.size(); ++rendered) {
      const ChatMessage& m = state.messages[rendered];
      if (m.role == "assistant") {
        if (m.content && !m.content->empty()) {
          emit(streamed ? "assistant_stream_done" : "assistant",
               {{"text", *m.content},
                {"aiGatewayLogId", m.ai_gateway_log_id ? Json(*m.ai_gateway_log_id) : Json(nullptr)},
                {"aiGatewayId", m.ai_gateway_id ? Json(*m.ai_gateway_id) : Json(nullptr)}});
          shownText = true;
        }
        // Tool calls are reported whether or not the message also had text.
        for (const auto& call : m.tool_calls) emit("tool_call", {{"name", call.name}, {"args", call.arguments}});
      } else if (m.role == "tool") {
        emit("tool_result", {{"name", m.name.value_or("")}, {"text", m.content.value_or("")}});
      }
    }
    // The full transcript is sent only when this step added at least one message.
    if (rendered > before) {
      emit("messages", {{"messages", transcript(state)}});
    }
    return shownText;
  }

  Task<LocalSessionResult> run(RunnerDeployment deployment, LocalAgentDeps deps) {
    // An abort before starting skips the runner check and returns the session's messages
    // unchanged.
    if (signal_ && signal_->aborted()) {
      emit("stopped");
      co_return LocalSessionResult{true, {}, session_.messages};
    }
    // An empty run id counts as absent.
    if (session_.runId && !session_.runId->empty()) runId_ = *session_.runId;
    std::exception_ptr checkFailure;
    try {
      // The compatibility result is stored on the deployment before the loop uses it. A failure
      // reports an "error" snapshot of the session's persisted state, then rethrows.
      deployment.compatibility = co_await deps.checkRunner(deployment);
    } catch (...) {
      checkFailure = std::current_exception();
    }
    if (checkFailure) {
      localState("error", nullptr);
      std::rethrow_exception(checkFailure);
    }

    // A fresh id is made only after the check passes.
    if (runId_.empty()) runId_ = randomUuid();
    std::exception_ptr failure;
    LocalSessionResult result;
    try {
      result = co_await loop(deployment, deps);
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs whether the loop returned or threw, so the restore offer is sent before any failure
    // propagates.
    reportRestore(*deps.files);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

 private:
  Task<LocalSessionResult> loop(const RunnerDeployment& deployment, const LocalAgentDeps& deps) {
    const std::string policy = localApprovalPolicy(session_);
    LocalToolsConfig tools{session_.rootId, runId_, deployment.url, deployment.password, deps.files, deps.http};
    EnvAdapter adapter;
    adapter.name = "local";
    // The tool list is built once; each call returns a copy of it.
    adapter.tools = [list = localTools(tools)] { return list; };
    adapter.systemPrompt = [prompt = localSystemPrompt(session_.folderName, session_.fromScratch)] { return prompt; };

    RemoteProviderConfig config;
    config.baseUrl = deployment.url;
    config.password = deployment.password;
    config.model = session_.model;
    config.reasoning = session_.reasoning;
    config.gatewayId = session_.gatewayId;
    config.gatewayProviderAliases = session_.gatewayProviderAliases;
    // Without a chat id, the session metadata reads "local".
    config.metadata = {{"runtime", "local"}, {"mode", "workspace"}, {"session", session_.id.value_or("local")}};
    config.http = deps.http;
    config.sleep = deps.sleep;
    RemoteProvider provider(std::move(config));

    AgentState state = initialState(session_);
    // "running" when the session carried a persisted state, even one that was not resumable;
    // otherwise "starting".
    localState(session_.agentState ? "running" : "starting", &state);
    // Starting at the existing count keeps the prior history from being rendered again.
    std::size_t rendered = state.messages.size();

    std::string streamed;
    // When the provider restarts a stream, text already streamed is dropped and the UI is told to
    // reset. The hook is skipped when nothing was streamed.
    provider.setStreamResetHook([&] {
      if (streamed.empty()) return;
      streamed.clear();
      emit("assistant_stream_reset");
    });
    StepOptions options;
    options.maxTurns = LOCAL_MAX_TURNS;
    options.signal = signal_;
    options.approvalPolicy = policy;
    options.runId = runId_;
    // Tokens accumulate so render can tell whether this step streamed anything.
    options.onToken = [&](const std::string& piece) -> Task<void> {
      streamed += piece;
      emit("assistant_delta", {{"text", piece}});
      co_return;
    };

    // Continue and approval outcomes loop back; every terminal outcome leaves the switch and
    // returns.
    for (;;) {
      if (signal_ && signal_->aborted()) co_return stop(state, head(state));
      streamed.clear();
      StepOutcome outcome;
      std::exception_ptr failure;
      try {
        outcome = co_await step(state, provider, adapter, options);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // Stop errors become a stopped result; anything else is reported as "error" and rethrown.
        if (isStopError(failure, signal_)) co_return stop(state, head(state));
        localState("error", &state, head(state));
        std::rethrow_exception(failure);
      }
      const bool paused = outcome.type == StepOutcomeType::AwaitingApproval;
      // The pending call appears in the snapshot only while paused.
      localState(paused ? "awaiting_approval" : "running", &state,
                 paused ? outcome.toolCall : std::optional<ToolCall>());
      const bool shownText = render(state, rendered, !streamed.empty());
      // An abort noticed after rendering wins over the outcome, even Done.
      if (signal_ && signal_->aborted()) co_return stop(state, head(state));

      switch (outcome.type) {
        case StepOutcomeType::Continue: continue;
        case StepOutcomeType::AwaitingApproval: {
          const ToolCall& call = *outcome.toolCall;
          auto decision = waitForApproval(call);
          if (!decision) co_return stop(state, call);
          // The decision is stored with the call id for the next step to use.
          state.approval = ApprovalDecision{*decision, call.id};
          localState("running", &state, call);
          continue;
        }
        case StepOutcomeType::Done:
          localState("done", &state);
          emit("done", {{"text", outcome.message}, {"responseRendered", shownText}});
          break;
        case StepOutcomeType::AwaitingCredits: {
          localState("awaiting_credits", &state);
          // The model falls back from the outcome's, to the session's, to empty, which is sent as
          // null.
          const std::string model = outcome.model.value_or(session_.model.value_or(""));
          emit("credits", {{"text", outcome.message},
                           {"billing", outcome.billing.value_or(billingKindOf(session_.model.value_or("")))},
                           {"model", model.empty() ? Json(nullptr) : Json(model)}});
          break;
        }
        case StepOutcomeType::Error:
          localState("error", &state);
          emit("error", {{"text", outcome.error},
                         {"model", session_.model ? Json(*session_.model) : Json(nullptr)},
                         {"billing", billingKindOf(session_.model.value_or(""))}});
          break;
      }
      co_return LocalSessionResult{false, outcome, state.messages};
    }
  }

  // Emits a restore event only when the snapshot status says "available" is exactly true.
  // "affected" defaults to an empty array and passes through a text round trip from ordered JSON.
  void reportRestore(LocalFiles& files) {
    try {
      OrderedJson status = files.call("fs_local_snapshot_status", {{"rootId", session_.rootId}, {"runId", runId_}});
      if (status.value("available", false) != true) return;
      Json affected = Json::parse(status.value("affected", OrderedJson::array()).dump());
      emit("restore", {{"rootId", session_.rootId}, {"runId", runId_}, {"affected", std::move(affected)}});
    } catch (const std::exception&) {
      // A run that changed nothing has no journal to ask about.
    }
  }

  // A reference: the session must outlive the run's task.
  const LocalSession& session_;
  LocalEventHandler onEvent_;
  AbortSignalPtr signal_;
  std::string runId_;
  const AgentState* transcriptOf_ = nullptr;
  Json transcript_ = Json::array();
};

// Fills null members. The registry-backed files object is a function-local static, built on first
// use and then shared by every later run. sleep is not filled here.
LocalAgentDeps withDefaults(LocalAgentDeps deps) {
  if (!deps.http) deps.http = &desktopHttpClient();
  if (!deps.files) {
    static RegistryLocalFiles processFiles(shell::commandRegistry());
    deps.files = &processFiles;
  }
  if (!deps.checkRunner)
    deps.checkRunner = [](const RunnerDeployment& deployment) { return authenticateAndCheckRunner(deployment); };
  return deps;
}

// An empty string counts as absent, so "runId":"" yields no run id.
std::optional<std::string> optionalText(const Json& value, const char* key) {
  auto text = jsonString(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Blocks until the command finishes; a failed command throws an Error with its error text.
OrderedJson RegistryLocalFiles::call(const std::string& command, const Json& args) {
  shell::CommandResult result = registry_.invokeAndWait(command, args);
  if (!result.ok) throw Error(result.error);
  return std::move(result.value);
}

// A non-object yields a default session. Messages are normalized before conversion, and agentState
// is kept only when it is an object.
LocalSession localSessionFromJson(const Json& value) {
  LocalSession s;
  if (!value.is_object()) return s;
  s.rootId = jsonString(value, "rootId").value_or("");
  s.folderName = jsonString(value, "folderName").value_or("");
  s.fromScratch = jsonBool(value, "fromScratch").value_or(false);
  s.prompt = jsonString(value, "prompt").value_or("");
  if (auto it = value.find("messages"); it != value.end() && it->is_array()) {
    s.messages = chatMessagesFromJson(normalizeMessages(*it));
  }
  if (auto it = value.find("agentState"); it != value.end() && it->is_object()) s.agentState = *it;
  s.runId = optionalText(value, "runId");
  s.model = optionalText(value, "model");
  s.reasoning = optionalText(value, "reasoning");
  s.gatewayId = optionalText(value, "gatewayId");
  if (auto it = value.find("gatewayProviderAliases"); it != value.end() && it->is_object())
    s.gatewayProviderAliases = *it;
  s.approvalPolicy = optionalText(value, "approvalPolicy");
  s.id = optionalText(value, "id");
  return s;
}

RunnerDeployment runnerDeploymentFromJson(const Json& value) {
  RunnerDeployment d;
  if (!value.is_object()) return d;
  d.url = jsonString(value, "url").value_or("");
  d.password = jsonString(value, "password").value_or("");
  // Compatibility is kept unless it is absent or null.
  if (auto it = value.find("compatibility"); it != value.end() && !it->is_null()) d.compatibility = *it;
  return d;
}

Json toJson(const LocalSessionResult& result) {
  Json messages = Json::array();
  for (const auto& m : result.messages) messages.push_back(toJson(m));
  // A stopped result carries only its messages, and its outcome is not serialized.
  if (result.stopped) return {{"type", "stopped"}, {"messages", std::move(messages)}};
  Json out = toJson(result.outcome);
  out["messages"] = std::move(messages);
  return out;
}

std::string localApprovalPolicy(const LocalSession& session) {
  if (session.approvalPolicy == "supervised" || session.approvalPolicy == "auto") return *session.approvalPolicy;
  // Any other value, such as "manual", falls back: a fresh project gets "auto".
  return session.fromScratch ? "auto" : "supervised";
}

OrderedJson restoreLocalRun(const std::string& rootId, const std::string& runId, LocalFiles* files) {
  LocalAgentDeps deps;
  deps.files = files;
  // With a null files pointer, the process command registry is used.
  return withDefaults(std::move(deps)).files->call("fs_restore_local_run", {{"rootId", rootId}, {"runId", runId}});
}

// The folder name is inserted verbatim inside quotes. fromScratch changes the project description
// and adds a scaffolding hint to step 1.
std::string localSystemPrompt(const std::string& folderName, bool fromScratch) {
  std::string prompt =
      "You are Tavrine, an autonomous coding agent running locally on the user's Mac. You are working inside the "
      "folder \"" +
      folderName + "\" (" + (fromScratch ? "a brand-new, empty project" : "an existing project") + ").\n";
  prompt += "\n";
  prompt += "Environment (Local mode):\n";
  prompt +=
      "- Your hands are the local filesystem tools: list_files, read_file, write_file, delete_file. All paths are "
      "relative to the folder root.\n";
  prompt += "- There is no shell. You cannot run commands, installers, or tests. Write correct, complete code.\n";
  prompt += "- You cannot escape this folder \u2014 paths with \"..\" or absolute paths are rejected.\n";
  prompt +=
      "- You can use search_index when AI Search instances are configured. fetch_url, fetch_url_rendered, and "
      "crawl_site are restricted to the runner's egress allowlist.\n";
  prompt += "\n";
  prompt += "Workflow:\n";
  prompt += "1. Explore first: call list_files, then read_file on everything relevant. Understand before editing.";
  if (fromScratch) prompt += " (A fresh project will be empty \u2014 scaffold it from the task.)";
  prompt += "\n";
  prompt += "2. Make focused changes with write_file (always write COMPLETE file contents) and delete_file.\n";
  prompt += "3. Keep diffs minimal and on-task. No drive-by refactors.\n";
  prompt +=
      "4. Your final message must clearly summarize what you created/changed and list anything the user still needs "
      "to do (e.g. install deps, run the app).\n";
  prompt += "\n";
  prompt += "Work to completion autonomously and leave a clean, runnable project.";
  return prompt;
}

// The file tools call the shell commands with the root id; write and delete also pass the run id,
// which the snapshot status and restore commands are later asked about. The file tools capture the
// files pointer, which must stay valid while the tools run.
std::vector<ToolDefinition> localTools(const LocalToolsConfig& config) {
  LocalFiles* files = config.files;
  const std::string rootId = config.rootId;
  const std::string runId = config.runId;
  std::vector<ToolDefinition> tools;

  ToolDefinition list;
  list.name = "list_files";
  list.description =
      "List every file in the working folder (recursively), as paths relative to the folder root. Call this first to "
      "understand the project.";
  list.parameters = schema(Json::object(), {});
  list.execute = [files, rootId](const Json&, const ToolContext& context) -> Task<Json> {
    co_return listingText(fileCommand(*files, context, "fs_list", {{"rootId", rootId}}));
  };
  tools.push_back(std::move(list));

  ToolDefinition read;
  read.name = "read_file";
  read.description = "Read a UTF-8 text file from the working folder.";
  read.parameters = schema({{"path", stringParam(PATH_DESCRIPTION)}}, {"path"});
  read.execute = [files, rootId](const Json& args, const ToolContext& context) -> Task<Json> {
    OrderedJson text = fileCommand(*files, context, "fs_read", {{"rootId", rootId}, {"path", asText(args, "path")}});
    co_return text.is_string() ? text.get<std::string>() : toJsonText(text);
  };
  tools.push_back(std::move(read));

  ToolDefinition write;
  write.name = "write_file";
  write.description =
      "Create or overwrite a file with the COMPLETE new contents. Parent folders are created automatically.";
  write.parameters = schema({{"path", stringParam(PATH_DESCRIPTION)}, {"contents", stringParam("Full file contents.")}},
                            {"path", "contents"});
  write.mutates = true;
  write.execute = [files, rootId, runId](const Json& args, const ToolContext& context) -> Task<Json> {
    const std::string path = asText(args, "path");
    auto contents = args.find("contents");
    // Missing or null contents write an empty file; any other value is converted to text.
    const std::string text = contents == args.end() || contents->is_null() ? "" : jsString(*contents);
    fileCommand(*files, context, "fs_write",
                {{"rootId", rootId}, {"runId", runId}, {"path", path}, {"contents", text}});
    co_return "Wrote " + path + ".";
  };
  tools.push_back(std::move(write));

  ToolDefinition remove;
  remove.name = "delete_file";
  remove.description = "Delete a file (or folder) from the working folder.";
  remove.parameters = schema({{"path", stringParam(PATH_DESCRIPTION)}}, {"path"});
  remove.mutates = true;
  // Only deleting a directory needs approval. The fs_inspect command therefore runs before any
  // approval is asked.
  remove.requiresApprovalPredicate = [files, rootId](const Json& args, const ToolContext& context) -> Task<bool> {
    OrderedJson kind = fileCommand(*files, context, "fs_inspect", {{"rootId", rootId}, {"path", asText(args, "path")}});
    co_return kind.value("kind", "") == "directory";
  };
  remove.execute = [files, rootId, runId](const Json& args, const ToolContext& context) -> Task<Json> {
    const std::string path = asText(args, "path");
    fileCommand(
        *files, context, "fs_delete",
        {{"rootId", rootId}, {"runId", runId}, {"path", path}, {"recursiveApproved", context.approved == true}});
    co_return "Deleted " + path + ".";
  };
  tools.push_back(std::move(remove));

  tools.push_back(webToolDefinition(
      config, "search_index",
      "Search configured Cloudflare AI Search indexes. Use this for current research over indexed docs, websites, "
      "files, or knowledge bases.",
      schema({{"query", stringParam("Natural-language search query")},
              {"max_results", numberParam("Number of chunks, 1-10")}},
             {"query"}),
      "/api/search-index"));
  tools.push_back(
      webToolDefinition(config, "fetch_url_rendered",
                        "Fetch an allowed HTTPS URL through Cloudflare Browser Run and return rendered Markdown.",
                        schema({{"url", stringParam()}}, {"url"}), "/api/fetch-url-rendered"));
  tools.push_back(webToolDefinition(
      config, "crawl_site",
      "Crawl a small set of same-site allowed HTTPS links through Cloudflare Browser Run and return Markdown "
      "excerpts.",
      schema({{"url", stringParam()}, {"limit", numberParam("Maximum pages, 1-8")}}, {"url"}), "/api/crawl-site"));
  tools.push_back(webToolDefinition(
      config, "fetch_url",
      "Fetch an HTTPS URL through the Tavrine runner. Egress is restricted by the runner's EGRESS_ALLOWLIST.",
      schema({{"url", stringParam()}}, {"url"}), "/api/fetch-url"));
  return tools;
}

Task<LocalSessionResult> runLocalSession(const LocalSession& session, RunnerDeployment deployment,
                                         LocalEventHandler onEvent, AbortSignalPtr signal, LocalAgentDeps deps) {
  // The Run lives in this coroutine's frame until the run finishes; missing dependencies are
  // filled before the run starts.
  Run run(session, std::move(onEvent), std::move(signal));
  co_return co_await run.run(std::move(deployment), withDefaults(std::move(deps)));
}

}  // namespace tavrine::app
