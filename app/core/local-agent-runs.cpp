/*
 * Runs local agent sessions on threads of their own through a RunTable, storing each event in the
 * chat's record before handing it to the sink, and offers them to the page as commands. start and
 * retry both go through launch, which claims the chat-or-run slot, lets retry write its run record
 * once that claim holds, begins a new turn when asked, and hands execute to the table. execute
 * drives runLocalSession to completion, keeps the pending approval's call id and answer function
 * for decide(), and ends every run with an "end" event. The free functions rebuild sessions from
 * stored chats, pick the approval policy, word end errors and refresh restore points at start-up.
 */
#include "app/core/local-agent-runs.h"

#include <optional>
#include <thread>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/connection-commands.h"
#include "app/core/local-storage.h"
#include "app/core/run-recorder.h"
#include "app/core/run-table.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {

// The approval waiting for an answer: set by execute's event handler and read by decide(), both
// under stateMutex.
struct LocalRunManager::Entry : RunEntry {
  std::string pendingCallId;  // under stateMutex
  DecideFn pendingDecide;
};

LocalRunManager::~LocalRunManager() { runs_.stopAll(); }

std::shared_ptr<LocalRunManager::Entry> LocalRunManager::find(const std::string& id) { return runs_.find(id); }

// A null storage_ means the process's local storage; every record, chat read and chat write here
// goes through this.
LocalStorage& LocalRunManager::storage() { return storage_ ? *storage_ : localStorage(); }

std::string LocalRunManager::start(LocalSession session, RunnerDeployment deployment, EventSink sink,
                                   RunRecording recording) {
  return launch(std::move(session), std::move(deployment), std::move(sink), recording, {});
}

std::string LocalRunManager::launch(LocalSession session, RunnerDeployment deployment, EventSink sink,
                                    RunRecording recording, const std::function<void(LocalSession&)>& prepare) {
  auto entry = std::make_shared<Entry>();
  entry->id = randomUuid();
  entry->sink = std::move(sink);
  entry->chatId = session.id.value_or("");
  entry->rootId = session.rootId;
  // The slot is keyed by the chat id, or by "run:" plus the run id for a run without a chat (id
  // "abc" gives "run:abc"), together with the run's folder.
  entry->slot.emplace(!entry->chatId.empty() ? entry->chatId : "run:" + entry->id, session.rootId);
  // A run without a chat has nowhere to be recorded, so any requested recording is dropped.
  if (entry->chatId.empty()) recording = RunRecording::None;
  // Claimed: now the chat may be changed for this run.
  if (prepare) prepare(session);
  if (recording == RunRecording::NewTurn) {
    // The run id is settled before beginLocalTurn so the stored turn and the running session carry
    // the same id.
    if (!session.runId || session.runId->empty()) session.runId = randomId();
    Json messages = Json::array();
    for (const ChatMessage& m : session.messages) messages.push_back(toJson(m));
    beginLocalTurn(storage(), entry->chatId, messages, *session.runId, session.rootId,
                   session.agentState.value_or(Json()));
  }
  // The session and deployment move into the thread's closure; the shared entry stays alive for as
  // long as the table holds it.
  runs_.start(entry,
              [this, entry, recording, session = std::move(session), deployment = std::move(deployment)]() mutable {
                execute(entry, session, std::move(deployment), recording);
              });
  return entry->id;
}

void LocalRunManager::execute(const std::shared_ptr<Entry>& entry, const LocalSession& session,
                              RunnerDeployment deployment, RunRecording recording) {
  Entry* run = entry.get();
  std::optional<LocalRunRecorder> recorder;
  if (recording != RunRecording::None) recorder.emplace(storage(), run->chatId);
  // Stored before it is sent: what a page shows, a restarted app finds.
  auto record = [&recorder](const std::string& kind, const Json& payload) {
    if (!recorder) return;
    try {
      recorder->record(kind, payload);
    } catch (const std::exception&) {
      // A store that refuses the write costs the record, not the run.
    }
  };
  // Any event other than an approval clears the pending approval, so an approval the run has moved
  // past can no longer be answered.
  LocalEventHandler onEvent = [run, &record](const std::string& kind, Json payload, const DecideFn& decide) {
    {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId = kind == "approval" ? payload.value("id", "") : "";
      run->pendingDecide = kind == "approval" ? decide : DecideFn();
    }
    record(kind, payload);
    run->emit(kind, std::move(payload));
  };
  Json end;
  // Every failure, an abort included, becomes the end payload through runEndError instead of
  // leaving the thread.
  try {
    LocalSessionResult result =
        syncWait(runLocalSession(session, std::move(deployment), onEvent, run->controller.signal(), deps_));
    end = {{"result", toJson(result)}};
  } catch (...) {
    end = runEndError(std::current_exception());
  }
  record("end", end);
  // Only a recorded run that ended in an error touches its chat; a failure there is swallowed like
  // a failed record.
  if (recorder && !end.contains("result")) {
    try {
      touchChat(storage(), run->chatId);
    } catch (const std::exception&) {
    }
  }
  // Clearing pendingDecide at the end makes a late decide() fail with "no longer pending".
  run->finish(std::move(end), [run] { run->pendingDecide = nullptr; });
}

bool LocalRunManager::resumable(const std::string& chatId) {
  std::optional<Json> chat = storedChat(storage(), chatId);
  return chat && isRecoverableLocalChat(*chat);
}

std::optional<std::string> LocalRunManager::resume(const std::string& chatId, RunnerDeployment deployment,
                                                   EventSink sink) {
  return resumeChat(storage(), chatId, isRecoverableLocalChat, [&](const Json& chat) {
    // Resumed runs record Events, not NewTurn, so the stored turn is continued rather than begun
    // again.
    return start(localResumeSession(chat), std::move(deployment), std::move(sink), RunRecording::Events);
  });
}

std::string LocalRunManager::retry(const std::string& chatId, RunnerDeployment deployment, EventSink sink,
                                   const std::string& model) {
  const Json chat = chatToRetry(storage(), chatId, model);
  LocalSession session = localResumeSession(chat);
  const Json run = chat.value("localRun", Json());
  const Json state = run.is_object() ? run.value("agentState", Json()) : Json();
  if (!state.is_object()) {
    // Without a persisted state the turn runs again from the transcript.
    session.agentState.reset();
    // The transcript loses any unfinished tool tail, so the turn is not rebuilt around a tool call
    // that never got its answer.
    session.messages = localSessionFromJson(Json{{"messages", trimIncompleteToolTail(chatMessages(chat))}}).messages;
  }
  const bool hadRunId = session.runId && !session.runId->empty();
  // The last argument to setChatLocalRun tells it whether this run id was just made.
  if (!hadRunId) session.runId = randomId();
  return launch(std::move(session), std::move(deployment), std::move(sink), RunRecording::Events,
                [this, &state, hadRunId](LocalSession& s) {
                  setChatLocalRun(
                      storage(), *s.id,
                      Json{{"runId", *s.runId}, {"rootId", s.rootId}, {"status", "running"}, {"agentState", state}},
                      !hadRunId);
                });
}

void LocalRunManager::cancel(const std::string& id) { find(id)->controller.abort(); }

void LocalRunManager::decide(const std::string& id, const std::string& callId, const std::string& decision) {
  auto entry = find(id);
  // The decision is checked before the pending call, so a bad word fails the same way whether or
  // not anything is pending.
  if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
  DecideFn decide;
  {
    std::lock_guard<std::mutex> lock(entry->stateMutex);
    if (entry->pendingCallId != callId || !entry->pendingDecide) throw Error("This approval is no longer pending");
    decide = entry->pendingDecide;
  }
  entry->answered(callId);
  // The answer function runs after the lock is released; onEvent takes the same mutex.
  decide(decision);
}

Json LocalRunManager::wait(const std::string& id) { return runs_.wait(id); }

Json LocalRunManager::list() { return runs_.list(); }

std::vector<std::string> LocalRunManager::recoverPersistedLocalRuns() {
  return app::recoverPersistedLocalRuns(storage(), deps_.files);
}

LocalRunManager& localRunManager() {
  static LocalRunManager manager;
  return manager;
}

namespace {

// A key that is missing or not a string reads as "".
std::string text(const Json& object, const char* key) { return jsonString(object, key).value_or(""); }

LocalFiles& filesOr(LocalFiles* files) {
  if (files) return *files;
  // Built on first use and shared by every caller that passes no file commands.
  static RegistryLocalFiles processFiles(shell::commandRegistry());
  return processFiles;
}

}  // namespace

// With no approvalPolicyExplicit, a "supervised" policy counts as chosen and stays supervised.
// Explicit false with policy "supervised" falls to the default: "supervised" only for target
// "local" with mode "existing", else "auto".
std::string approvalPolicyForChat(const Json& chat, const std::string& target) {
  const std::string policy = text(chat, "approvalPolicy");
  const Json explicitChoice = chat.value("approvalPolicyExplicit", Json());
  const bool chosen = explicitChoice.is_boolean() ? explicitChoice.get<bool>() : policy == "supervised";
  if (chosen) return policy == "supervised" ? "supervised" : "auto";
  return target == "local" && text(chat, "mode") == "existing" ? "supervised" : "auto";
}

// Two passes: the file commands are asked for every chat first, then each result is written in its
// own changeChat.
std::vector<std::string> recoverPersistedLocalRuns(LocalStorage& storage, LocalFiles* files) {
  struct Found {
    std::string chatId, rootId, runId;
    Json snapshot;  // null: the run left none
  };
  std::vector<Found> found;
  const Json chats = loadChats(storage);
  // A stored value that is not an array counts as no chats.
  for (const Json& chat : chats.is_array() ? chats : Json::array()) {
    const Json run = chat.is_object() ? chat.value("localRun", Json()) : Json();
    if (!run.is_object()) continue;
    Found f{text(chat, "id"), text(chat, "rootId"), text(run, "runId"), Json()};
    // The chat's own rootId wins; the run's is the fallback.
    if (f.rootId.empty()) f.rootId = text(run, "rootId");
    if (f.chatId.empty() || f.rootId.empty() || f.runId.empty()) continue;
    // The file commands answer outside the store's transaction.
    try {
      const Json status = Json::parse(
          filesOr(files).call("fs_local_snapshot_status", {{"rootId", f.rootId}, {"runId", f.runId}}).dump());
      if (status.value("available", false) == true)
        f.snapshot = {{"rootId", f.rootId}, {"runId", f.runId}, {"affected", status.value("affected", Json::array())}};
    } catch (const std::exception&) {
      // A failed query skips the chat entirely. An unavailable snapshot instead leaves `snapshot`
      // null, which removes the stored one.
      continue;
    }
    found.push_back(std::move(f));
  }
  std::vector<std::string> changed;
  for (const Found& f : found) {
    const bool saved = changeChat(storage, f.chatId, [&f](Json& chat) {
      const Json run = chat.value("localRun", Json());
      // Rechecked inside the change, since the chat's run may have been replaced after the query.
      if (!run.is_object() || text(run, "runId") != f.runId) return ChatSave::Nothing;
      const Json stored = chat.value("localSnapshot", Json());
      // Nothing is saved when the chat's localSnapshot and its run's snapshot already equal the
      // answer.
      if (stored == f.snapshot && run.value("snapshot", Json()) == f.snapshot) return ChatSave::Nothing;
      applyChatLocalSnapshot(chat, f.snapshot);
      return ChatSave::InPlace;
    });
    if (saved) changed.push_back(f.chatId);
  }
  return changed;
}

LocalSession localResumeSession(const Json& chat) {
  const Json run = chat.value("localRun", Json());
  const Json state = run.is_object() ? run.value("agentState", Json()) : Json();
  // The agent state's transcript wins only when it is an array; otherwise the chat's own messages
  // are used.
  const Json messages = state.is_object() && state.contains("messages") && state["messages"].is_array()
                            ? state["messages"]
                            : chatMessages(chat);
  std::string prompt = text(chat, "prompt");
  // An empty stored prompt falls back to the transcript's last user prompt.
  if (prompt.empty()) prompt = lastUserPrompt(chatMessages(chat));
  std::string folderName = text(chat, "folderName");
  if (folderName.empty()) folderName = folderNameFromPath(text(chat, "root"));
  Json session = {{"id", text(chat, "id")},
                  {"prompt", prompt},
                  {"messages", messages},
                  {"rootId", text(chat, "rootId")},
                  {"folderName", folderName},
                  {"fromScratch", text(chat, "mode") == "scratch"},
                  {"approvalPolicy", approvalPolicyForChat(chat, "local")}};
  // A run record without a runId still sets runId, as "".
  if (run.is_object()) session["runId"] = text(run, "runId");
  if (state.is_object()) session["agentState"] = state;
  if (!text(chat, "model").empty()) session["model"] = text(chat, "model");
  if (!text(chat, "reasoning").empty()) session["reasoning"] = text(chat, "reasoning");
  return localSessionFromJson(session);
}

Json runEndError(const std::exception_ptr& error) {
  // The catch order matters: the named error types must come before std::exception, which would
  // otherwise catch them as a plain "Error".
  try {
    std::rethrow_exception(error);
  } catch (const RunnerCompatibilityError& e) {
    return {{"error", e.what()}, {"name", RunnerCompatibilityError::name}, {"action", e.action}};
  } catch (const QuotaExhaustedError& e) {
    return {{"error", e.what()}, {"name", QuotaExhaustedError::name}};
  } catch (const AbortError& e) {
    return {{"error", e.what()}, {"name", "AbortError"}};
  } catch (const std::exception& e) {
    return {{"error", e.what()}, {"name", "Error"}};
  } catch (...) {
    // Exceptions that are not std::exception are worded by errorText.
    return {{"error", errorText(error)}, {"name", "Error"}};
  }
}

void registerLocalAgentCommands(shell::CommandRegistry& registry) {
  registerLocalAgentCommands(registry, localRunManager());
}

namespace {

void pageSink(const Json& event) {
  // Without a platform events service, page events are dropped.
  if (auto* events = shell::platform::services().events) events->emit("local-agent.event", toJsonText(event));
}

}  // namespace

void registerLocalAgentCommands(shell::CommandRegistry& registry, LocalRunManager& manager) {
  // Blocking: the saved runner is read from the keychain and the chat is
  // written before the answer.
  registry.addBlocking("local-agent.start", [&manager](const Json& args) -> OrderedJson {
    LocalSession session = localSessionFromJson(shell::argValue(args, "session"));
    const RunRecording recording =
        jsonBool(args, "turn").value_or(false) ? RunRecording::NewTurn : RunRecording::Events;
    std::string id = manager.start(std::move(session), runDeploymentArg(args), pageSink, recording);
    return {{"id", id}};
  });
  registry.addBlocking("local-agent.resume", [&manager](const Json& args) -> OrderedJson {
    // A chat with nothing to pick up needs no runner.
    if (!manager.resumable(shell::argString(args, "chatId"))) return nullptr;
    std::optional<std::string> id = manager.resume(shell::argString(args, "chatId"), runDeploymentArg(args), pageSink);
    return id ? OrderedJson{{"id", *id}} : OrderedJson(nullptr);
  });
  registry.addBlocking("local-agent.retry", [&manager](const Json& args) -> OrderedJson {
    return {{"id", manager.retry(shell::argString(args, "chatId"), runDeploymentArg(args), pageSink,
                                 jsonString(args, "model").value_or(""))}};
  });
  registry.addSync("local-agent.runs",
                   [&manager](const Json&) -> OrderedJson { return OrderedJson::parse(manager.list().dump()); });
  registry.addSync("local-agent.cancel", [&manager](const Json& args) -> OrderedJson {
    manager.cancel(shell::argString(args, "id"));
    return nullptr;
  });
  registry.addSync("local-agent.decide", [&manager](const Json& args) -> OrderedJson {
    manager.decide(shell::argString(args, "id"), shell::argString(args, "callId"), shell::argString(args, "decision"));
    return nullptr;
  });
  registry.addBlocking("local-agent.restoreLocalRun", [&manager](const Json& args) -> OrderedJson {
    return restoreLocalRun(shell::argString(args, "rootId"), shell::argString(args, "runId"), manager.deps().files);
  });
  registry.addBlocking("local-agent.recoverPersistedLocalRuns", [&manager](const Json&) -> OrderedJson {
    return {{"changed", manager.recoverPersistedLocalRuns()}};
  });
  registry.addSync("local-agent.localApprovalPolicy", [](const Json& args) -> OrderedJson {
    // A missing session is read as an empty object.
    return localApprovalPolicy(localSessionFromJson(args.value("session", Json::object())));
  });
}

}  // namespace tavrine::app
