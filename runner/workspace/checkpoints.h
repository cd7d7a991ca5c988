// Workspace checkpoints: snapshots of a workspace's live manifest taken by a
// session (baseline, after mutating steps, final), their diffs, and the
// rollback to one of them. A checkpoint copies keys, never content: its rows
// pin the blobs they name, and the workspace's collector keeps every blob a
// checkpoint row still refers to.
//
// These functions run over the workspace object's storage; what belongs to
// the object itself (availability, the lease and operation rules, the
// version counter, fencing and queueing blobs, the collector's alarm) is
// reached through CheckpointHost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

inline constexpr std::int64_t MAX_CHECKPOINTS_PER_SESSION = 20;
inline constexpr std::int64_t DEFAULT_MAX_CHECKPOINTS_PER_WORKSPACE = 50;
inline constexpr std::int64_t MAX_CONFIGURED_CHECKPOINTS_PER_WORKSPACE = 200;
inline constexpr std::int64_t MAX_LISTED_CHECKPOINTS = 200;

class CheckpointHost {
 public:
  virtual ~CheckpointHost() = default;

  // Called inside the caller's storage transaction:
  // whether the workspace exists and is not being destroyed;
  virtual bool available() = 0;
  // throws "workspace is busy" while an exclusive operation runs;
  virtual void requireNoOperation() = 0;
  // the lease rule of agent mutations; throws "workspace lease mismatch";
  virtual void requireAgentLease(const std::string& sessionId, const std::optional<std::string>& leaseId) = 0;
  // the workspace version, and the next one (stored, then answered);
  virtual std::int64_t version() = 0;
  virtual std::int64_t bumpVersion() = 0;
  // throws "workspace object is being collected" when a key is being deleted;
  virtual void fenceR2References(const std::vector<std::string>& keys) = 0;
  virtual void enqueueR2GcCandidate(const std::string& key, const std::string& keptKey) = 0;

  // Called outside transactions:
  // re-schedules the collector's alarm; best effort, never throws;
  virtual Task<void> scheduleCollector() = 0;
  // begins an exclusive operation of that type and answers its id; throws
  // the refusal ("workspace is busy", "workspace not found");
  virtual Task<std::string> beginOperation(const std::string& type) = 0;
  // clears the operation if it is still this one.
  virtual void clearOperation(const std::string& operationId) = 0;
  virtual std::int64_t now();
};

// Creates the checkpoint tables and indexes when missing, and adds columns
// that older tables lack. Call once when the object sets up its schema.
void ensureCheckpointSchema(SqlStorage& sql);

// The workspace retention from its setting: a safe integer above 0, capped.
std::int64_t maxCheckpointsPerWorkspace(const std::optional<std::string>& configured);

struct CaptureCheckpointInput {
  std::string sessionId;
  std::optional<std::string> leaseId;
  std::int64_t turn = 0;
  std::optional<std::string> label;  // "baseline", "final" or none
};

// The new checkpoint's record, or nullopt when the session's newest
// checkpoint already has the current version. Throws the workspace's refusals.
Task<std::optional<Json>> captureCheckpoint(SqlStorage& sql, CheckpointHost& host, const CaptureCheckpointInput& input,
                                            std::int64_t maxPerWorkspace = DEFAULT_MAX_CHECKPOINTS_PER_WORKSPACE);

// Up to 200 records, newest first, of one session or of all.
Json listCheckpoints(SqlStorage& sql, const std::optional<std::string>& sessionId = std::nullopt);

// The same session's checkpoint taken just before this one.
std::optional<std::string> previousCheckpointId(SqlStorage& sql, const std::string& id);

// {ok: true, changes} from a checkpoint (or nothing) to another checkpoint
// or "live"; {ok: false, error} for an unknown checkpoint.
Json diffCheckpoints(SqlStorage& sql, const std::optional<std::string>& fromId, const std::string& toId);

// Rolls the live files back to the checkpoint as agent changes (dirty rows
// the client pulls): {ok: true, version, changed} or {ok: false, error}.
Task<Json> revertToCheckpoint(SqlStorage& sql, CheckpointHost& host, const std::string& id);

// Removes a deleted session's checkpoints: {ok: true, removed} or
// {ok: false, error}.
Task<Json> deleteSessionCheckpoints(SqlStorage& sql, CheckpointHost& host, const std::string& sessionId);

// For the collector, inside its transaction: forgets the deletion
// candidates whose blobs a checkpoint still refers to.
void dropCheckpointReferencedGcCandidates(SqlStorage& sql);

}  // namespace tavrine::runner
