/*
 * Runs cloud workspace sessions in the background and exposes them as shell commands. start
 * creates a run entry, writes a claimed turn into the stored chat when asked to, and hands execute
 * to the run table. execute drives runCloudWorkspaceSession to its end and records message and
 * cloud-state events into the chat as they arrive. The entry's stateMutex guards the session id
 * and the pending approval id, which decide reads to forward an approval to the runner. resume and
 * retry rebuild a CloudSession from the stored chat, and registerCloudCommands maps command names
 * onto these methods.
 */
#include "app/core/cloud-runs.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/connection-commands.h"
#include "app/core/local-agent-runs.h"
#include "app/core/local-storage.h"
#include "app/core/run-locks.h"
#include "app/core/run-recorder.h"
#include "app/core/run-table.h"
#include "app/core/run-utils.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {

// Adds the deployment that decide sends approvals to, and the two fields shared between the run
// and decide.
struct CloudRunManager::Entry : RunEntry {
  RunnerDeployment deployment;
  // Under stateMutex:
  std::string sessionId;      // the remote session, once known
  std::string pendingCallId;  // the approval last surfaced
};

namespace {

// True only for an object whose status is "cancellation_pending" and whose sessionId is non-empty.
bool awaitsCancellation(const Json& cloud) {
  return cloud.is_object() && jsonString(cloud, "status") == "cancellation_pending" &&
         !jsonString(cloud, "sessionId").value_or("").empty();
}

}  // namespace

CloudRunManager::~CloudRunManager() {
  // Closing the app leaves the remote sessions running; the chats pick them
  // up again.
  runs_.stopAll(std::make_exception_ptr(CloudDetachedError()));
}

std::shared_ptr<CloudRunManager::Entry> CloudRunManager::find(const std::string& id) { return runs_.find(id); }

// An injected store when one is set, otherwise the shared localStorage().
LocalStorage& CloudRunManager::storage() const { return storage_ ? *storage_ : localStorage(); }

std::string CloudRunManager::start(CloudSession session, RunnerDeployment deployment, EventSink sink,
                                   RunRecording recording) {
  auto entry = std::make_shared<Entry>();
  entry->id = randomUuid();
  entry->sink = std::move(sink);
  entry->deployment = deployment;
  entry->chatId = session.id.value_or("");
  entry->rootId = session.rootId;
  // Keyed by the chat id, or by "run:" plus the run id when the session has no chat.
  entry->slot.emplace(!entry->chatId.empty() ? entry->chatId : "run:" + entry->id, session.rootId);
  // Without a chat id nothing can be stored, so recording is turned off whatever was asked.
  if (entry->chatId.empty()) recording = RunRecording::None;
  if (recording == RunRecording::NewTurn) {
    // Claimed: the chat's transcript and its continued record go in first.
    std::optional<Json> chat = storedChat(storage(), entry->chatId);
    const Json stored = chat ? chat->value("cloud", Json()) : Json();
    // A cancellation that was never confirmed keeps its session, so the
    // turn confirms it first instead of leaving that session running.
    session.cloud = awaitsCancellation(stored) ? stored : continuedCloudRecord(stored);
    // The claimed turn is written before the run starts: its messages, target "cloud" and the
    // chosen cloud record.
    changeChat(storage(), entry->chatId, [&session](Json& chat) {
      applyChatMessages(chat, session.messages, false);
      chat["target"] = "cloud";
      chat["cloud"] = session.cloud;
      return ChatSave::InPlace;
    });
  }
  // Set before the run starts, so decide sees a session that is already known.
  entry->sessionId = jsonString(session.cloud, "sessionId").value_or("");
  runs_.start(entry,
              [this, entry, recording, session = std::move(session), deployment = std::move(deployment)]() mutable {
                execute(entry, session, std::move(deployment), recording);
              });
  return entry->id;
}

void CloudRunManager::execute(const std::shared_ptr<Entry>& entry, const CloudSession& session,
                              RunnerDeployment deployment, RunRecording recording) {
  Entry* run = entry.get();
  LocalStorage& storage = this->storage();
  const std::string chatId = session.id.value_or("");
  const bool recorded = recording != RunRecording::None && !chatId.empty();
  // Stored before it is sent; a store that refuses costs the record only.
  auto record = [&](const std::function<void()>& write) {
    if (!recorded) return;
    try {
      write();
    } catch (const std::exception&) {
    }
  };
  CloudEventHandler onEvent = [run, &record, &storage, chatId](const std::string& kind, const Json& payload) {
    // Approval state is updated under the lock before the event is emitted, so a decide that
    // follows the event finds its call id pending.
    if (kind == "approval") {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId = jsonString(payload, "id").value_or("");
    } else if (kind == "approval_cancelled") {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId.clear();
    } else if (kind == "messages" && payload.is_object() && payload.contains("messages")) {
      // Messages are written with the flag false during the run; the end of the run writes them
      // with true.
      record([&] { setChatMessages(storage, chatId, payload["messages"], false); });
    }
    run->emit(kind, payload);
  };
  CloudStateHandler onCloudState = [run, &storage, chatId](const Json& cloud) {
    // Stored before the request it prepares is sent.
    if (!chatId.empty()) setChatCloud(storage, chatId, cloud);
    {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->sessionId = jsonString(cloud, "sessionId").value_or("");
    }
    run->emit("cloud_state", {{"cloud", cloud}});
  };
  Json end;
  try {
    // syncWait blocks this run's work until the session ends or the controller's signal fires.
    Json result = syncWait(runCloudWorkspaceSession(session, std::move(deployment), onEvent, onCloudState,
                                                    run->controller.signal(), deps_));
    end = {{"result", std::move(result)}};
  } catch (const StoppedError&) {
    end = {{"result", {{"type", "stopped"}}}};
  } catch (const CloudDetachedError&) {
    end = {{"result", {{"type", "detached"}}}};
  } catch (...) {
    end = cloudRunEndError(std::current_exception());
  }
  // Final messages from the result replace the chat's messages; otherwise the chat is only
  // touched. A result status is copied into the cloud record.
  record([&] {
    const Json result = end.value("result", Json());
    const Json messages = result.is_object() ? result.value("messages", Json()) : Json();
    if (messages.is_array())
      setChatMessages(storage, chatId, messages, true);
    else
      touchChat(storage, chatId);
    if (auto status = result.is_object() ? jsonString(result, "status") : std::nullopt)
      updateChatCloud(storage, chatId, Json{{"status", *status}});
  });
  // The run ends only after the final record, so the stored chat is current when the end is
  // delivered.
  run->finish(std::move(end));
}

// Fallbacks: folderName from the root path, prompt from the last user message, reasoning "medium".
// interaction and approvalPolicy are set only for "plan" and "supervised", and a non-object cloud
// becomes {}.
CloudSession cloudChatSession(const Json& chat) {
  auto text = [&chat](const char* key) { return jsonString(chat, key).value_or(""); };
  CloudSession s;
  s.id = text("id");
  s.rootId = text("rootId");
  s.folderName = text("folderName");
  if (s.folderName.empty()) s.folderName = folderNameFromPath(text("root"));
  s.messages = chatMessages(chat);
  s.prompt = text("prompt");
  if (s.prompt.empty()) s.prompt = lastUserPrompt(s.messages);
  if (!text("model").empty()) s.model = text("model");
  s.reasoning = text("reasoning").empty() ? "medium" : text("reasoning");
  if (text("interaction") == "plan") s.interaction = "plan";
  if (approvalPolicyForChat(chat, "cloud") == "supervised") s.approvalPolicy = "supervised";
  const Json cloud = chat.value("cloud", Json());
  s.cloud = cloud.is_object() ? cloud : Json::object();
  return s;
}

bool CloudRunManager::resumable(const std::string& chatId) {
  std::optional<Json> chat = storedChat(storage(), chatId);
  return chat && isRecoverableCloudChat(*chat);
}

std::optional<std::string> CloudRunManager::resume(const std::string& chatId, RunnerDeployment deployment,
                                                   EventSink sink) {
  return resumeChat(storage(), chatId, isRecoverableCloudChat, [&](const Json& chat) {
    // Events recording, not NewTurn, so resuming does not rewrite the chat's transcript at start.
    return start(cloudChatSession(chat), std::move(deployment), std::move(sink), RunRecording::Events);
  });
}

std::string CloudRunManager::retry(const std::string& chatId, RunnerDeployment deployment, EventSink sink,
                                   const std::string& model) {
  CloudSession session = cloudChatSession(chatToRetry(storage(), chatId, model));
  // The trimmed messages become the session's start: initialMessageCount counts them, and resume
  // names workers-ai with the model when given.
  session.messages = trimIncompleteToolTail(session.messages);
  session.cloud["initialMessageCount"] = session.messages.size();
  session.resume = Json{{"provider", "workers-ai"}};
  if (!model.empty()) (*session.resume)["model"] = model;
  return start(std::move(session), std::move(deployment), std::move(sink), RunRecording::Events);
}

void CloudRunManager::cancel(const std::string& id) { find(id)->controller.abort(); }

void CloudRunManager::detach(const std::string& id) {
  find(id)->controller.abort(std::make_exception_ptr(CloudDetachedError()));
}

// The decision is checked before the lock, and a call id that is empty, stale or belongs to an
// ended run is refused.
void CloudRunManager::decide(const std::string& id, const std::string& callId, const std::string& decision) {
  auto entry = find(id);
  if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
  std::string sessionId;
  {
    std::lock_guard<std::mutex> lock(entry->stateMutex);
    if (entry->ended || entry->pendingCallId != callId || callId.empty())
      throw Error("This approval is no longer pending");
    sessionId = entry->sessionId;
  }
  // The session id is copied under the lock, but the runner call is made outside it, so events are
  // not blocked during the request.
  syncWait(resolveCloudApproval(entry->deployment, sessionId, callId, decision, deps_));
  entry->answered(callId);
}

Json CloudRunManager::wait(const std::string& id) { return runs_.wait(id); }

Json CloudRunManager::list() { return runs_.list(); }

CloudRunManager& cloudRunManager() {
  static CloudRunManager manager;
  return manager;
}

// A CloudRequestError keeps its kind, status and retryAfter for the page; any other error goes to
// runEndError.
Json cloudRunEndError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudRequestError& e) {
    Json out{{"error", e.what()}, {"name", CloudRequestError::name}, {"kind", e.kind}};
    if (e.status) out["status"] = *e.status;
    if (e.retryAfter) out["retryAfter"] = *e.retryAfter;
    return out;
  } catch (...) {
    return runEndError(error);
  }
}

void registerCloudCommands(shell::CommandRegistry& registry) { registerCloudCommands(registry, cloudRunManager()); }

namespace {

void cloudPageSink(const Json& event) {
  // Each event goes to the page on "cloud-workspace.event"; without an events service it is
  // dropped.
  if (auto* events = shell::platform::services().events) events->emit("cloud-workspace.event", toJsonText(event));
}

}  // namespace

void registerCloudCommands(shell::CommandRegistry& registry, CloudRunManager& manager) {
  // Blocking: the saved runner is read from the keychain and the chat is
  // written before the answer.
  registry.addBlocking("cloud-workspace.start", [&manager](const Json& args) -> OrderedJson {
    CloudSession session = cloudSessionFromJson(shell::argValue(args, "session"));
    const RunRecording recording =
        jsonBool(args, "turn").value_or(false) ? RunRecording::NewTurn : RunRecording::Events;
    std::string id = manager.start(std::move(session), runDeploymentArg(args), cloudPageSink, recording);
    return {{"id", id}};
  });
  registry.addBlocking("cloud-workspace.resume", [&manager](const Json& args) -> OrderedJson {
    // A chat with nothing to pick up needs no runner.
    if (!manager.resumable(shell::argString(args, "chatId"))) return nullptr;
    std::optional<std::string> id =
        manager.resume(shell::argString(args, "chatId"), runDeploymentArg(args), cloudPageSink);
    return id ? OrderedJson{{"id", *id}} : OrderedJson(nullptr);
  });
  registry.addBlocking("cloud-workspace.retry", [&manager](const Json& args) -> OrderedJson {
    return {{"id", manager.retry(shell::argString(args, "chatId"), runDeploymentArg(args), cloudPageSink,
                                 jsonString(args, "model").value_or(""))}};
  });
  registry.addSync("cloud-workspace.runs",
                   [&manager](const Json&) -> OrderedJson { return OrderedJson::parse(manager.list().dump()); });
  registry.addSync("cloud-workspace.cancel", [&manager](const Json& args) -> OrderedJson {
    manager.cancel(shell::argString(args, "id"));
    return nullptr;
  });
  registry.addSync("cloud-workspace.detach", [&manager](const Json& args) -> OrderedJson {
    manager.detach(shell::argString(args, "id"));
    return nullptr;
  });
  registry.addBlocking("cloud-workspace.decide", [&manager](const Json& args) -> OrderedJson {
    manager.decide(shell::argString(args, "id"), shell::argString(args, "callId"), shell::argString(args, "decision"));
    return nullptr;
  });
  // Not tied to a run: it checks the decision itself and takes the deployment from the
  // "deployment" argument.
  registry.addBlocking("cloud-workspace.resolveApproval", [](const Json& args) -> OrderedJson {
    const std::string decision = shell::argString(args, "decision");
    if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
    syncWait(resolveCloudApproval(runnerDeploymentFromJson(args.value("deployment", Json::object())),
                                  shell::argString(args, "sessionId"), shell::argString(args, "toolCallId"), decision));
    return nullptr;
  });
  registry.addBlocking("cloud-workspace.runnerJson", [](const Json& args) -> OrderedJson {
    std::optional<Json> body;
    // A missing or null body sends none; the method defaults to GET.
    if (auto it = args.find("body"); it != args.end() && !it->is_null()) body = *it;
    Json answer = syncWait(cloudRunnerJson(runDeploymentArg(args), jsonString(args, "method").value_or("GET"),
                                           shell::argString(args, "path"), body));
    return OrderedJson::parse(answer.dump());
  });
  registry.addBlocking("cloud-workspace.deleteRun", [](const Json& args) -> OrderedJson {
    Json result = syncWait(deleteCloudWorkspaceRun(args.value("cloud", Json()), runDeploymentArg(args)));
    return OrderedJson::parse(result.dump());
  });
}

}  // namespace tavrine::app
