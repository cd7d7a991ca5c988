#include "runner/owner-usage.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

// 2026-03-10T12:00:00Z
constexpr std::int64_t NOON = 1773144000000;

class OwnerUsage : public ::testing::Test {
 protected:
  testing::FakeSql sql;
  std::int64_t now = NOON;
  OwnerUsageStore store{sql, [this] { return now; }};
};

TEST(UtcDay, CalendarDates) {
  EXPECT_EQ(utcDay(0), "1970-01-01");
  EXPECT_EQ(utcDay(NOON), "2026-03-10");
  EXPECT_EQ(utcDay(951782400000), "2000-02-29");
  EXPECT_EQ(utcDay(1767225599999), "2025-12-31");
  EXPECT_EQ(utcDay(1767225600000), "2026-01-01");
}

TEST(UsageLimitsFromEnv, FallbacksAndZero) {
  testing::FakeEnv env;
  EXPECT_EQ(usageLimitsFromEnv(env).concurrentModel, 3);
  for (auto [value, expected] : std::vector<std::pair<const char*, std::int64_t>>{
           {"abc", 3}, {"-1", 3}, {"1.5", 3}, {"", 3}, {" 7 ", 7}, {"0", 0}, {"99999999999999999", 3}}) {
    env.vars["TAVRINE_MAX_CONCURRENT_COMPLETIONS"] = value;
    EXPECT_EQ(usageLimitsFromEnv(env).concurrentModel, expected) << value;
  }
  EXPECT_EQ(modelResponseLimits(env).streamBytes, 8388608);
  EXPECT_EQ(modelBillingKind(" @cf/meta/llama"), "workers-ai");
  EXPECT_EQ(modelBillingKind("workers-ai/@cf/x"), "workers-ai");
  EXPECT_EQ(modelBillingKind("openai/gpt-5"), "ai-gateway");
}

TEST_F(OwnerUsage, SessionReservationLifecycle) {
  auto a = store.reserveResource("session", "s1", 2);
  ASSERT_TRUE(a["ok"]);
  EXPECT_FALSE(a["existing"]);
  std::string token = a["token"];
  // Another attempt on the same id while the first is in progress.
  EXPECT_EQ(store.reserveResource("session", "s1", 2),
            Json({{"ok", false}, {"reason", "capacity"}, {"retryAfter", 1}}));
  EXPECT_TRUE(store.reserveResource("session", "s2", 2)["ok"]);
  EXPECT_EQ(store.reserveResource("session", "s3", 2),
            Json({{"ok", false}, {"reason", "capacity"}, {"retryAfter", 30}}));
  EXPECT_FALSE(store.confirmResource("session", "s1", "wrong"));
  EXPECT_TRUE(store.confirmResource("session", "s1", token));
  EXPECT_TRUE(store.confirmResource("session", "s1", "anything"));  // already active
  EXPECT_EQ(store.reserveResource("session", "s1", 2), Json({{"ok", true}, {"existing", true}}));
  // Releasing needs the reservation's own token; active rows are not released.
  store.releaseResourceReservation("session", "s1", token);
  EXPECT_EQ(store.countResources("session"), 2);
  store.unregisterResource("session", "s1");
  EXPECT_EQ(store.countResources("session"), 1);
}

TEST_F(OwnerUsage, UnconfirmedReservationExpires) {
  std::string token = store.reserveResource("session", "s1", 1)["token"];
  now += RESOURCE_RESERVATION_MS - 1;
  EXPECT_FALSE(store.reserveResource("session", "s2", 1)["ok"]);
  now += 1;
  EXPECT_FALSE(store.confirmResource("session", "s1", token));
  EXPECT_TRUE(store.reserveResource("session", "s2", 1)["ok"]);
}

TEST_F(OwnerUsage, WorkspaceLimitIsABudget) {
  EXPECT_TRUE(store.reserveResource("workspace", "w1", 1)["ok"]);
  EXPECT_EQ(store.reserveResource("workspace", "w2", 1), Json({{"ok", false}, {"reason", "budget"}}));
  EXPECT_EQ(store.reserveResource("workspace", "w2", 0)["reason"], "budget");
}

TEST_F(OwnerUsage, ReconcileCountsLostSessionsAgain) {
  // A session that lost its row (a leaked slot) is counted again; a stale
  // reservation is swept.
  store.reserveResource("session", "stale", 4);
  now += RESOURCE_RESERVATION_MS;
  store.reconcileResources({"a", "b"}, {"w"});
  EXPECT_EQ(store.countResources("session"), 2);
  EXPECT_EQ(store.countResources("workspace"), 1);
  EXPECT_EQ(store.reserveResource("session", "a", 4), Json({{"ok", true}, {"existing", true}}));
  EXPECT_EQ(store.reserveResource("session", "c", 2)["reason"], "capacity");
}

TEST_F(OwnerUsage, RequestConcurrencyAndDailyBudget) {
  UsageLimits limits;
  limits.concurrentModel = 3;
  limits.dailyModel = 5;
  std::vector<std::string> leases;
  leases.reserve(3);
  for (int i = 0; i < 3; ++i) leases.push_back(store.reserveRequest("model", limits)["leaseId"]);
  EXPECT_EQ(store.reserveRequest("model", limits), Json({{"ok", false}, {"reason", "concurrency"}, {"retryAfter", 1}}));
  EXPECT_TRUE(store.reserveRequest("browser", limits)["ok"]);  // kinds count apart
  store.releaseRequest(leases[0]);
  store.releaseRequest(leases[0]);  // twice is harmless
  leases[0] = store.reserveRequest("model", limits)["leaseId"];
  for (auto& l : leases) store.releaseRequest(l);
  EXPECT_TRUE(store.reserveRequest("model", limits)["ok"]);
  EXPECT_EQ(store.dailyCount("model"), 5);
  EXPECT_EQ(store.reserveRequest("model", limits), Json({{"ok", false}, {"reason", "budget"}}));
  // The count starts again at midnight UTC.
  now = NOON + 12 * 3600000;
  EXPECT_TRUE(store.reserveRequest("model", limits)["ok"]);
  limits.dailyBrowser = 0;
  EXPECT_EQ(store.reserveRequest("browser", limits)["reason"], "budget");
}

TEST_F(OwnerUsage, LeakedRequestLeaseStopsCountingAfterItsLease) {
  UsageLimits limits;
  limits.concurrentModel = 1;
  EXPECT_TRUE(store.reserveRequest("model", limits)["ok"]);
  now += REQUEST_LEASE_MS - 1;
  EXPECT_EQ(store.reserveRequest("model", limits)["reason"], "concurrency");
  now += 1;
  EXPECT_TRUE(store.reserveRequest("model", limits)["ok"]);
}

TEST_F(OwnerUsage, StorageReservations) {
  const std::int64_t MiB = 1 << 20;
  const std::int64_t limit = 512 * MiB;
  store.trackStorageObjects(Json::array({{{"r2Key", "old"}, {"workspaceId", "w"}, {"size", 511 * MiB}}}));
  EXPECT_EQ(store.reserveStorage("w", "new", 2 * MiB, limit), Json({{"ok", false}, {"reason", "budget"}}));
  auto small = store.reserveStorage("w", "k", MiB / 2, limit);
  ASSERT_TRUE(small["ok"]);
  // Two reservations for one key share one lease; a counted key needs none.
  EXPECT_EQ(store.reserveStorage("w", "k", MiB / 2, limit)["leaseId"], small["leaseId"]);
  store.commitStorage(small["leaseId"], "w", "k", MiB / 2);
  EXPECT_EQ(store.reserveStorage("w", "k", MiB / 2, limit), Json({{"ok", true}, {"leaseId", ""}}));
  EXPECT_THROW(store.commitStorage(small["leaseId"], "w", "k2", 1), Error);
  store.releaseStorageObjects({"old"});
  auto big = store.reserveStorage("w", "new", 2 * MiB, limit);
  ASSERT_TRUE(big["ok"]);
  now += STORAGE_LEASE_MS;
  EXPECT_THROW_TYPED_TEXT(Error, store.commitStorage(big["leaseId"], "w", "new", 2 * MiB),
                          "storage reservation expired");
  store.clearWorkspace("w");
  EXPECT_TRUE(store.reserveStorage("w2", "huge", limit, limit)["ok"]);
}

TEST_F(OwnerUsage, IdempotencyRecords) {
  auto first = store.beginIdempotency("create-session", "key-0001", "fp", std::nullopt);
  EXPECT_EQ(first["state"], "execute");
  std::string resource = first["resourceId"];
  EXPECT_EQ(store.beginIdempotency("create-session", "key-0001", "other", std::nullopt)["state"], "conflict");
  EXPECT_EQ(store.beginIdempotency("create-session", "key-0001", "fp", std::nullopt),
            Json({{"state", "pending"}, {"resourceId", resource}}));
  EXPECT_EQ(store.getIdempotency("create-session", "key-0001", "fp")["state"], "pending");
  EXPECT_EQ(store.getIdempotency("create-session", "missing", "fp")["state"], "conflict");
  EXPECT_FALSE(store.completeIdempotency("create-session", "key-0001", "fp", "bad-token", 201, "{}"));
  EXPECT_TRUE(store.completeIdempotency("create-session", "key-0001", "fp", first["token"], 201, R"({"id":1})"));
  EXPECT_EQ(store.beginIdempotency("create-session", "key-0001", "fp", std::nullopt),
            Json({{"state", "complete"}, {"resourceId", resource}, {"status", 201}, {"response", R"({"id":1})"}}));
  // Completing twice is refused: the row is no longer pending.
  EXPECT_FALSE(store.completeIdempotency("create-session", "key-0001", "fp", first["token"], 500, "{}"));
}

// Remote calls reach their method by name with named arguments; methods
// without a result answer null.
TEST_F(OwnerUsage, CallsByName) {
  Json reserved = store.call("reserveResource", {{"kind", "session"}, {"id", "s1"}, {"limit", 1}});
  ASSERT_TRUE(reserved["ok"]);
  EXPECT_EQ(store.call("confirmResource", {{"kind", "session"}, {"id", "s1"}, {"token", reserved["token"]}}), true);
  EXPECT_EQ(store.call("trackResource", {{"kind", "workspace"}, {"id", "w1"}}), nullptr);
  Json lease = store.call("reserveRequest", {{"kind", "model"}, {"limits", {{"concurrentModel", 1}}}});
  ASSERT_TRUE(lease["ok"]);
  EXPECT_EQ(store.call("usageSnapshot", Json::object()), Json({{"sessions", 1},
                                                               {"workspaces", 1},
                                                               {"modelInFlight", 1},
                                                               {"browserInFlight", 0},
                                                               {"modelToday", 1},
                                                               {"browserToday", 0}}));
  EXPECT_EQ(store.call("releaseRequest", {{"leaseId", lease["leaseId"]}}), nullptr);
  EXPECT_EQ(store.call("unregisterResource", {{"kind", "session"}, {"id", "s1"}}), nullptr);
  EXPECT_EQ(store.call("usageSnapshot", nullptr)["modelInFlight"], 0);
  EXPECT_EQ(store.call("usageSnapshot", nullptr)["sessions"], 0);
  EXPECT_THROW_TYPED_TEXT(Error, store.call("usagesnapshot", nullptr), "unknown method usagesnapshot");
  EXPECT_THROW_TYPED_TEXT(Error, store.call("", nullptr), "unknown method ");
}

TEST_F(OwnerUsage, LapsedExecutorIsTakenOverAndItsCompletionIsStale) {
  auto a = store.beginIdempotency("upload:w:a.txt", "key-0002", "fp", std::string("upload-1"));
  EXPECT_EQ(a["resourceId"], "upload-1");
  now += IDEMPOTENCY_LEASE_MS;
  auto b = store.beginIdempotency("upload:w:a.txt", "key-0002", "fp", std::string("upload-2"));
  EXPECT_EQ(b["state"], "execute");
  EXPECT_EQ(b["resourceId"], "upload-1");  // fixed when the record was first written
  EXPECT_NE(a["token"], b["token"]);
  EXPECT_FALSE(store.completeIdempotency("upload:w:a.txt", "key-0002", "fp", a["token"], 200, R"({"by":"a"})"));
  EXPECT_TRUE(store.completeIdempotency("upload:w:a.txt", "key-0002", "fp", b["token"], 200, R"({"by":"b"})"));
  EXPECT_EQ(store.getIdempotency("upload:w:a.txt", "key-0002", "fp")["response"], R"({"by":"b"})");
}

TEST_F(OwnerUsage, AbortAndRetention) {
  auto a = store.beginIdempotency("cancel-session:s", "key-0003", "fp", std::nullopt);
  store.abortIdempotency("cancel-session:s", "key-0003", "other-token");
  EXPECT_EQ(store.getIdempotency("cancel-session:s", "key-0003", "fp")["state"], "pending");
  store.abortIdempotency("cancel-session:s", "key-0003", a["token"]);
  EXPECT_EQ(store.beginIdempotency("cancel-session:s", "key-0003", "fp", std::nullopt)["state"], "execute");

  for (const char* scope : {"commit-upload:w", "create-workspace"}) {
    auto op = store.beginIdempotency(scope, "key-0004", "fp", std::nullopt);
    store.completeIdempotency(scope, "key-0004", "fp", op["token"], 200, "{}");
  }
  now += IDEMPOTENCY_RETENTION_MS + 1;
  store.beginIdempotency("other", "key-0005", "fp", std::nullopt);  // sweeps
  EXPECT_EQ(store.getIdempotency("commit-upload:w", "key-0004", "fp")["state"], "conflict");
  EXPECT_EQ(store.getIdempotency("create-workspace", "key-0004", "fp")["state"], "complete");
}

}  // namespace
}  // namespace tavrine::runner

namespace tavrine::runner {
namespace {

TEST(OwnerUsageMigration, OlderResourcesTableGainsColumns) {
  testing::FakeSql sql;
  sql.run(
      "CREATE TABLE resources (kind TEXT NOT NULL, id TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "PRIMARY KEY (kind, id))");
  sql.run("INSERT INTO resources (kind, id, created_at) VALUES ('session', 'old', 1)");
  OwnerUsageStore store(sql, [] { return NOON; });
  EXPECT_EQ(store.reserveResource("session", "old", 4), Json({{"ok", true}, {"existing", true}}));
  EXPECT_TRUE(store.reserveResource("session", "new", 4)["ok"]);
  EXPECT_EQ(store.countResources("session"), 2);
}

}  // namespace
}  // namespace tavrine::runner
