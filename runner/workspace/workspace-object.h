// WorkspaceDO: one cloud workspace per object, named by the workspace id.
// The storage decisions are WorkspaceStore's; this class adds the awaits
// around them (the holding session's lease state, the owner's storage
// accounting, R2 listing and deletion, the collector's alarm) and the remote
// method dispatch.
#pragma once

#include <optional>
#include <string>

#include "runner/platform/platform.h"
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

  WorkspaceStore store_;
  bool scheduled_ = false;
};

}  // namespace tavrine::runner
