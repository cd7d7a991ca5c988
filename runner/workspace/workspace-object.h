// WorkspaceDO: one cloud workspace per object, named by the workspace id.
// The storage decisions are WorkspaceStore's; this class adds the awaits
// around them (the holding session's lease state, the owner's storage
// accounting, R2 listing and deletion, the collector's alarm) and the remote
// method dispatch.
#pragma once

#include <optional>
#include <string>

#include "runner/platform/platform.h"
#include "runner/workspace/checkpoints.h"
#include "runner/workspace/store.h"

namespace tavrine::runner {

class WorkspaceDO final : public DurableObject {
 public:
  WorkspaceDO(DurableObjectState& state, Env& env, WorkspaceStore::Clock now = nullptr);
  Task<Json> call(const std::string& method, const Json& args) override;
  Task<void> alarm(int retryCount) override;

  WorkspaceStore& store() { return store_; }

  Task<Json> acquireSessionLease(const std::string& sessionId, const std::optional<std::string>& replaceLeaseId);
  // Starts an exclusive operation ("revert" or "export") once the lease is
  // reconciled away: {ok: true, operation} or {ok: false, error}.
  Task<Json> beginExclusiveOperation(const std::string& type);
  Task<void> backfillUsage();
  Task<Json> destroy();
  // Sets the alarm to the collector's next due time (deleted when none);
  // failures are logged.
  Task<void> scheduleCollector();

 private:
  // Drops a stale lease whose session no longer holds it; the error that
  // keeps the workspace busy otherwise.
  Task<std::optional<std::string>> reconcileLease();
  Task<std::optional<std::string>> prepareExclusive();
  R2Bucket& bucket();

  // The object's rules as the checkpoint functions see them.
  class Host final : public CheckpointHost {
   public:
    explicit Host(WorkspaceDO& object) : object_(object) {}
    bool available() override { return object_.store_.exists(); }
    void requireNoOperation() override { object_.store_.requireNoOperation(); }
    void requireAgentLease(const std::string& sessionId, const std::optional<std::string>& leaseId) override {
      object_.store_.requireAgentLease(sessionId, leaseId);
    }
    std::int64_t version() override { return object_.store_.version(); }
    std::int64_t bumpVersion() override { return object_.store_.bumpVersion(); }
    void fenceR2References(const std::vector<std::string>& keys) override { object_.store_.fenceR2References(keys); }
    void enqueueR2GcCandidate(const std::string& key, const std::string& keptKey) override {
      object_.store_.enqueueR2GcCandidate(key, keptKey);
    }
    Task<void> scheduleCollector() override { return object_.scheduleCollector(); }
    Task<std::string> beginOperation(const std::string& type) override;
    void clearOperation(const std::string& operationId) override { object_.store_.clearOperationById(operationId); }
    std::int64_t now() override { return object_.store_.now(); }

   private:
    WorkspaceDO& object_;
  };

  WorkspaceStore store_;
  Host host_{*this};
  bool scheduled_ = false;
};

}  // namespace tavrine::runner
