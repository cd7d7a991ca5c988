// OwnerUsageDO: the one object ("main") that counts the owner's resources,
// in-flight and daily requests and stored bytes, and keeps the idempotency
// records of the API. Every check-and-write runs in one storage transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/platform/platform.h"
#include "runner/usage.h"

namespace tavrine::runner {

inline constexpr std::int64_t RESOURCE_RESERVATION_MS = 120000;
inline constexpr std::int64_t REQUEST_LEASE_MS = 900000;
inline constexpr std::int64_t STORAGE_LEASE_MS = 600000;
inline constexpr std::int64_t DAILY_USAGE_KEEP_DAYS = 3;
inline constexpr std::int64_t IDEMPOTENCY_LEASE_MS = 120000;
inline constexpr std::int64_t IDEMPOTENCY_RETENTION_MS = 2592000000;

// "YYYY-MM-DD" of the UTC calendar day of `epochMs`.
std::string utcDay(std::int64_t epochMs);

// The object's storage logic, over its SQL storage and a clock (tests move
// the clock).
class OwnerUsageStore {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit OwnerUsageStore(SqlStorage& sql, Clock now = nullptr);

  // Resources: sessions and workspaces.
  Json reserveResource(const std::string& kind, const std::string& id, std::int64_t limit);
  bool confirmResource(const std::string& kind, const std::string& id, const std::string& token);
  void releaseResourceReservation(const std::string& kind, const std::string& id, const std::string& token);
  void unregisterResource(const std::string& kind, const std::string& id);
  void trackResource(const std::string& kind, const std::string& id);
  void reconcileResources(const std::vector<std::string>& activeSessionIds,
                          const std::vector<std::string>& workspaceIds);

  // Model and browser requests.
  Json reserveRequest(const std::string& kind, const UsageLimits& limits);
  void releaseRequest(const std::string& leaseId);

  // Workspace blob storage.
  Json reserveStorage(const std::string& workspaceId, const std::string& r2Key, std::int64_t size, std::int64_t limit);
  void commitStorage(const std::string& leaseId, const std::string& workspaceId, const std::string& r2Key,
                     std::int64_t size);
  void releaseStorageLease(const std::string& leaseId);
  void releaseStorageObjects(const std::vector<std::string>& keys);
  void trackStorageObjects(const Json& objects);  // [{r2Key, workspaceId, size}]
  void clearWorkspace(const std::string& workspaceId);

  // Idempotency records.
  Json beginIdempotency(const std::string& scope, const std::string& key, const std::string& fingerprint,
                        const std::optional<std::string>& resourceId);
  Json getIdempotency(const std::string& scope, const std::string& key, const std::string& fingerprint);
  bool completeIdempotency(const std::string& scope, const std::string& key, const std::string& fingerprint,
                           const std::string& token, int status, const std::string& response);
  void abortIdempotency(const std::string& scope, const std::string& key, const std::string& token);

  // Remote calls by method name with the arguments object.
  Json call(const std::string& method, const Json& args);

  // Inspection for tests and diagnostics.
  std::int64_t countResources(const std::string& kind);
  std::int64_t countRequestLeases(const std::string& kind);
  std::int64_t dailyCount(const std::string& kind);

 private:
  void migrate();
  std::int64_t now() const { return now_(); }
  void expireReservations(std::int64_t now);
  template <typename F>
  auto tx(F&& body) -> decltype(body());

  SqlStorage& sql_;
  Clock now_;
};

class OwnerUsageDO final : public DurableObject {
 public:
  OwnerUsageDO(DurableObjectState& state, Env& env) : DurableObject(state, env), store_(state.sql()) {}
  Task<Json> call(const std::string& method, const Json& args) override;

 private:
  OwnerUsageStore store_;
};

}  // namespace tavrine::runner
