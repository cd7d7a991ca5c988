#include "app/core/local-agent-runs.h"

#include <optional>
#include <thread>

#include "app/core/run-table.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {

struct LocalRunManager::Entry : RunEntry {
  std::string pendingCallId;  // under stateMutex
  DecideFn pendingDecide;
};

LocalRunManager::~LocalRunManager() { runs_.stopAll(); }

std::shared_ptr<LocalRunManager::Entry> LocalRunManager::find(const std::string& id) { return runs_.find(id); }

std::string LocalRunManager::start(LocalSession session, RunnerDeployment deployment, EventSink sink) {
  auto entry = std::make_shared<Entry>();
  entry->id = randomUuid();
  entry->sink = std::move(sink);
  entry->slot.emplace(session.id && !session.id->empty() ? *session.id : "run:" + entry->id, session.rootId);
  runs_.start(entry, [this, entry, session = std::move(session), deployment = std::move(deployment)]() mutable {
    execute(entry, session, std::move(deployment));
  });
  return entry->id;
}

void LocalRunManager::execute(const std::shared_ptr<Entry>& entry, const LocalSession& session,
                              RunnerDeployment deployment) {
  Entry* run = entry.get();
  LocalEventHandler onEvent = [run](const std::string& kind, const Json& payload, const DecideFn& decide) {
    {
      std::lock_guard<std::mutex> lock(run->stateMutex);
      run->pendingCallId = kind == "approval" ? payload.value("id", "") : "";
      run->pendingDecide = kind == "approval" ? decide : DecideFn();
    }
    run->emit(kind, payload);
  };
  Json end;
  try {
    LocalSessionResult result =
        syncWait(runLocalSession(session, std::move(deployment), onEvent, run->controller.signal(), deps_));
    end = {{"result", toJson(result)}};
  } catch (...) {
    end = runEndError(std::current_exception());
  }
  run->finish(std::move(end), [run] { run->pendingDecide = nullptr; });
}

void LocalRunManager::cancel(const std::string& id) { find(id)->controller.abort(); }

void LocalRunManager::decide(const std::string& id, const std::string& callId, const std::string& decision) {
  auto entry = find(id);
  if (decision != "approved" && decision != "denied") throw Error("Invalid approval decision");
  DecideFn decide;
  {
    std::lock_guard<std::mutex> lock(entry->stateMutex);
    if (entry->pendingCallId != callId || !entry->pendingDecide) throw Error("This approval is no longer pending");
    decide = entry->pendingDecide;
  }
  decide(decision);
}

Json LocalRunManager::wait(const std::string& id) { return runs_.wait(id); }

LocalRunManager& localRunManager() {
  static LocalRunManager manager;
  return manager;
}

Json runEndError(const std::exception_ptr& error) {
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
    return {{"error", errorText(error)}, {"name", "Error"}};
  }
}

void registerLocalAgentCommands(shell::CommandRegistry& registry) {
  registerLocalAgentCommands(registry, localRunManager());
}

void registerLocalAgentCommands(shell::CommandRegistry& registry, LocalRunManager& manager) {
  registry.addSync("local-agent.start", [&manager](const Json& args) -> OrderedJson {
    LocalSession session = localSessionFromJson(shell::argValue(args, "session"));
    RunnerDeployment deployment = runnerDeploymentFromJson(args.value("deployment", Json::object()));
    std::string id = manager.start(std::move(session), std::move(deployment), [](const Json& event) {
      if (auto* events = shell::platform::services().events) events->emit("local-agent.event", toJsonText(event));
    });
    return {{"id", id}};
  });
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
  registry.addSync("local-agent.localApprovalPolicy", [](const Json& args) -> OrderedJson {
    return localApprovalPolicy(localSessionFromJson(args.value("session", Json::object())));
  });
}

}  // namespace tavrine::app
