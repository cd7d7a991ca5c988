#include "app/core/cloud-runs.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "app/core/chat-store.h"
#include "app/core/local-agent-runs.h"
#include "app/core/local-storage.h"
#include "app/core/run-locks.h"
#include "app/core/run-table.h"
#include "app/core/run-utils.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {

struct CloudRunManager::Entry : RunEntry {
  RunnerDeployment deployment;
  // Under stateMutex:
  std::string sessionId;      // the remote session, once known
  std::string pendingCallId;  // the approval last surfaced
};

CloudRunManager::~CloudRunManager() {
  // Closing the app leaves the remote sessions running; the chats pick them
  // up again.
  runs_.stopAll(std::make_exception_ptr(CloudDetachedError()));
}

std::shared_ptr<CloudRunManager::Entry> CloudRunManager::find(const std::string& id) { return runs_.find(id); }

std::string CloudRunManager::start(CloudSession session, RunnerDeployment deployment, EventSink sink) {
  auto entry = std::make_shared<Entry>();
  entry->id = randomUuid();
  entry->sink = std::move(sink);
  entry->deployment = deployment;
  entry->sessionId = jsonString(session.cloud, "sessionId").value_or("");
  entry->slot.emplace(session.id && !session.id->empty() ? *session.id : "run:" + entry->id, session.rootId);
  runs_.start(entry, [this, entry, session = std::move(session), deployment = std::move(deployment)]() mutable {
    execute(entry, session, std::move(deployment));
  });
  return entry->id;
}

void CloudRunManager::execute(const std::shared_ptr<Entry>& entry, const CloudSession& session,
                              RunnerDeployment deployment) {
  Entry* run = entry.get();
  LocalStorage& storage = storage_ ? *storage_ : localStorage();
  const std::string chatId = session.id.value_or("");
  CloudEventHandler onEvent = [run](const std::string& kind, const Json& payload) {
    if (kind == "approval") {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId = jsonString(payload, "id").value_or("");
    } else if (kind == "approval_cancelled") {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId.clear();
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
  run->finish(std::move(end));
}

void CloudRunManager::cancel(const std::string& id) { find(id)->controller.abort(); }

void CloudRunManager::detach(const std::string& id) {
  find(id)->controller.abort(std::make_exception_ptr(CloudDetachedError()));
}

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
  syncWait(resolveCloudApproval(entry->deployment, sessionId, callId, decision, deps_));
}

Json CloudRunManager::wait(const std::string& id) { return runs_.wait(id); }

CloudRunManager& cloudRunManager() {
  static CloudRunManager manager;
  return manager;
}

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

void registerCloudCommands(shell::CommandRegistry& registry, CloudRunManager& manager) {
  registry.addSync("cloud-workspace.start", [&manager](const Json& args) -> OrderedJson {
    CloudSession session = cloudSessionFromJson(shell::argValue(args, "session"));
    RunnerDeployment deployment = runnerDeploymentFromJson(args.value("deployment", Json::object()));
    std::string id = manager.start(std::move(session), std::move(deployment), [](const Json& event) {
      if (auto* events = shell::platform::services().events) events->emit("cloud-workspace.event", toJsonText(event));
    });
    return {{"id", id}};
  });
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
  registry.addBlocking("cloud-workspace.resolveApproval", [](const Json& args) -> OrderedJson {
    const std::string decision = shell::argString(args, "decision");
    if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
    syncWait(resolveCloudApproval(runnerDeploymentFromJson(args.value("deployment", Json::object())),
                                  shell::argString(args, "sessionId"), shell::argString(args, "toolCallId"), decision));
    return nullptr;
  });
  registry.addBlocking("cloud-workspace.deleteRun", [](const Json& args) -> OrderedJson {
    Json result = syncWait(deleteCloudWorkspaceRun(args.value("cloud", Json()),
                                                   runnerDeploymentFromJson(args.value("deployment", Json::object()))));
    return OrderedJson::parse(result.dump());
  });
}

}  // namespace tavrine::app
