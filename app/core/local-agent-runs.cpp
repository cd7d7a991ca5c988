#include "app/core/local-agent-runs.h"

#include <optional>
#include <thread>

#include "app/core/run-slot.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {

struct LocalRunManager::Entry {
  std::string id;
  AbortController controller;
  std::thread thread;

  std::mutex emitMutex;  // one event at a time, in sequence
  EventSink sink;
  std::int64_t seq = 0;

  // One run per chat and per folder, held until the run ends.
  std::optional<RunSlot> slot;

  std::mutex stateMutex;
  std::condition_variable endedCv;
  std::string pendingCallId;
  DecideFn pendingDecide;
  bool ended = false;
  Json end;

  void emit(const std::string& kind, const Json& payload) {
    std::lock_guard<std::mutex> lock(emitMutex);
    if (!sink) return;
    sink(Json{{"id", id}, {"seq", seq++}, {"kind", kind}, {"payload", payload}});
  }
};

LocalRunManager::~LocalRunManager() {
  std::map<std::string, std::shared_ptr<Entry>> runs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    runs = runs_;
  }
  for (auto& [id, entry] : runs) entry->controller.abort();
  for (auto& [id, entry] : runs)
    if (entry->thread.joinable()) entry->thread.join();
}

std::shared_ptr<LocalRunManager::Entry> LocalRunManager::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) throw Error("No local run with id " + id);
  return it->second;
}

std::string LocalRunManager::start(LocalSession session, RunnerDeployment deployment, EventSink sink) {
  auto entry = std::make_shared<Entry>();
  entry->id = randomUuid();
  entry->sink = std::move(sink);
  entry->slot.emplace(session.id && !session.id->empty() ? *session.id : "run:" + entry->id, session.rootId);
  std::lock_guard<std::mutex> lock(mutex_);
  joinEndedRuns(runs_);
  runs_.emplace(entry->id, entry);
  entry->thread =
      std::thread([this, entry, session = std::move(session), deployment = std::move(deployment)]() mutable {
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
  // The folder is free again before anyone hears that the run ended.
  run->slot.reset();
  run->emit("end", end);
  {
    std::lock_guard<std::mutex> lock(run->emitMutex);
    run->sink = nullptr;
  }
  std::lock_guard<std::mutex> lock(run->stateMutex);
  run->pendingDecide = nullptr;
  run->ended = true;
  run->end = std::move(end);
  run->endedCv.notify_all();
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

Json LocalRunManager::wait(const std::string& id) {
  auto entry = find(id);
  Json end;
  {
    std::unique_lock<std::mutex> lock(entry->stateMutex);
    entry->endedCv.wait(lock, [&] { return entry->ended; });
    end = entry->end;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry->thread.joinable() && entry->thread.get_id() != std::this_thread::get_id()) entry->thread.join();
  return end;
}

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
