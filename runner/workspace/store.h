// The workspace object's storage: the manifest of files, the session lease,
// the exclusive operation, upload reservations and the blob deletion queue.
// Every decision that reads and changes state is one synchronous storage
// transaction here; the object (workspace-object.h) adds what awaits: the
// session's lease state, the owner's storage accounting, R2 and the alarm.
// Refusals are thrown as Error with the message callers classify.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/platform/platform.h"

namespace tavrine::runner {

inline constexpr std::int64_t SESSION_LEASE_GRACE_MS = 30000;
inline constexpr std::int64_t OPERATION_STALE_MS = 600000;
inline constexpr std::int64_t R2_GC_GRACE_MS = 60000;
inline constexpr std::int64_t R2_GC_DELETE_LEASE_MS = 30000;
inline constexpr std::int64_t R2_GC_RETRY_BASE_MS = 5000;
inline constexpr std::int64_t R2_GC_RETRY_MAX_MS = 300000;
inline constexpr std::int64_t R2_GC_BATCH_SIZE = 100;
inline constexpr std::int64_t R2_UPLOAD_RESERVATION_MS = 600000;
inline constexpr const char* R2_GC_FENCE_ERROR = "workspace object is being collected";
inline constexpr const char* WORKSPACE_NOT_FOUND = "workspace not found";
inline constexpr const char* WORKSPACE_BUSY = "workspace is busy";
inline constexpr const char* WORKSPACE_LEASE_MISMATCH = "workspace lease mismatch";
inline constexpr std::size_t MAX_WORKSPACE_NAME_CHARS = 120;

// Delay before retrying a failed deletion after `attempts` failures.
std::int64_t r2GcRetryDelay(std::int64_t attempts);

// A recorded blob: what recordUpload and recordAgentWrite take.
struct FileWrite {
  std::string workspaceId;
  std::string path;  // as given; normalized by the store
  std::string r2Key;
  std::optional<std::string> uploadId;
  std::string sha256;
  std::optional<std::string> baseSha256;  // client uploads only
  Json size;                              // checked: a non-negative safe integer
  std::optional<std::int64_t> mtime;
  std::optional<std::string> contentType;
  std::optional<std::string> sessionId;  // agent writes
  std::optional<std::string> leaseId;    // agent writes
};
FileWrite fileWriteFromJson(const Json& input);

class WorkspaceStore {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit WorkspaceStore(SqlStorage& sql, Clock now = nullptr);

  // Creates every table and index that is missing (also after a reset).
  void ensureSchema();
  SqlStorage& sql() { return sql_; }
  std::int64_t now() const { return now_(); }

  std::optional<std::string> meta(const std::string& key);
  std::optional<std::string> id() { return meta("id"); }
  // Set and not being destroyed.
  bool exists();
  std::int64_t version();

  Json init(const std::string& id, const std::optional<std::string>& name);
  Json recoveryStatus();  // {id, name, version} or null
  bool usageBackfilled();
  void setUsageBackfilled();

  // ---- session lease
  std::optional<Json> storedLease();
  // One pass of acquiring: {ok, leaseId}, {ok: false, error}, or
  // {reconcile: true} when an old lease of another holder must be checked
  // with its session first. After reconciling, a lease still stored refuses.
  Json acquireLeaseStep(const std::string& sessionId, const std::optional<std::string>& replaceLeaseId,
                        bool afterReconcile);
  // Drops the lease when it is still exactly `lease`.
  void dropLeaseIf(const Json& lease);
  Json validateLease(const std::string& sessionId, const std::string& leaseId);
  Json releaseLease(const std::string& sessionId, const std::string& leaseId);

  // ---- exclusive operations
  // The operation in progress (a stale one is deleted and absent).
  std::optional<Json> operation();
  bool hasLiveReservation();
  // The refusal of an exclusive operation before the lease is reconciled
  // (availability, operation, reservation), or nullopt.
  std::optional<std::string> exclusivePrecheck();
  // Re-checks everything (the lease included) and stores a new operation.
  Json beginOperation(const std::string& type);
  void clearOperation(const Json& operation);
  void clearOperationById(const std::string& operationId);
  // Restarts the age of the operation when it is still this one of this
  // type: {ok: true} or {ok: false, error: refusal}.
  Json renewOperation(const std::string& operationId, const std::string& type, const std::string& refusal);
  // Re-checks like beginOperation and marks the workspace as destroying.
  void markDestroying();
  bool destroying();

  // ---- guards, for every mutation inside its transaction
  void requireAvailable(const std::optional<std::string>& workspaceId = std::nullopt);
  void requireNoOperation();
  void requireNoLease();
  void requireAgentLease(const std::optional<std::string>& sessionId, const std::optional<std::string>& leaseId);
  void requireSizeAndCount(const std::string& path, const Json& size, std::int64_t* sizeOut);

  // ---- blobs
  Json reserveUpload(const std::string& r2Key, const std::string& kind, const std::optional<std::string>& sessionId,
                     const std::optional<std::string>& leaseId);
  Json queueUnreferenced(const std::string& r2Key);
  void fenceR2References(const std::vector<std::string>& keys);
  void enqueueR2GcCandidate(const std::string& key, const std::string& keptKey = {});

  // ---- manifest
  Json diffManifest(const Json& files, bool complete, const std::optional<Json>& presentPaths);
  Json recordUpload(const FileWrite& write);
  Json commitUpload(bool complete, const Json& presentPaths);
  Json recordAgentWrite(const FileWrite& write);
  Json recordDelete(const std::string& path, const std::optional<std::string>& sessionId,
                    const std::optional<std::string>& leaseId);
  Json getFile(const std::string& path);
  Json listFiles();
  Json listChanges(std::int64_t sinceVersion);
  Json markSynced(const Json& files);

  // ---- collector
  struct GcBatch {
    std::string workspaceId;
    std::string token;
    std::vector<std::string> keys;
  };
  GcBatch prepareGc();
  void finishGc(const GcBatch& batch, bool deleted, const std::string& error);
  // Earliest due deletion or reservation expiry.
  std::optional<std::int64_t> nextCollectorTime();

  // Wipes every table and recreates the empty schema.
  void resetAll();

  static Json fileRecord(const Json& row);
  // Stores and answers the next workspace version.
  std::int64_t bumpVersion();

 private:
  template <typename F>
  auto tx(F&& body) -> decltype(body());
  std::optional<Json> row(const std::string& path);
  void checkRecordKey(const FileWrite& write, const std::string& path);

  SqlStorage& sql_;
  Clock now_;
};

}  // namespace tavrine::runner
