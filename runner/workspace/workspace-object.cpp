/*
 * Dispatches the workspace object's remote methods to WorkspaceStore and adds the steps that must
 * await outside a storage transaction. Lease acquisition and exclusive operations first run a
 * store check. When a stored lease is older than the grace period, the holding session is asked
 * for its lease state, the lease is dropped if that session no longer holds it, and the store
 * checks again. Mutating methods re-arm the collector alarm afterward. The alarm takes a deletion
 * batch from the store, removes those R2 keys, releases their owner accounting and reports the
 * outcome back, while destroy removes every object under the workspace prefix before wiping
 * storage.
 */
#include "runner/workspace/workspace-object.h"

#include <map>

#include "base/errors.h"
#include "runner/registry.h"
#include "runner/usage.h"
#include "runner/workspace/paths.h"

namespace tavrine::runner {

namespace {

std::string argStr(const Json& a, const char* name) { return jsonString(a, name).value_or(""); }

// An empty string counts as an absent argument, so a caller sending "" for an optional session or
// lease id gets nullopt.
std::optional<std::string> argOpt(const Json& a, const char* name) {
  auto v = jsonString(a, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Missing keys and non-object arguments both yield JSON null, which the store receives as it is.
Json argValue(const Json& a, const char* name) { return a.is_object() && a.contains(name) ? a[name] : Json(nullptr); }

Json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

WorkspaceDO::WorkspaceDO(DurableObjectState& state, Env& env, WorkspaceStore::Clock now)
    : DurableObject(state, env), store_(state.sql(), std::move(now)) {}

// The binding is looked up on each use; a missing one throws, which inside alarm's try becomes a
// recorded deletion failure.
R2Bucket& WorkspaceDO::bucket() {
  auto* b = env().r2("WORKSPACES");
  if (!b) throw Error("WORKSPACES binding is not configured");
  return *b;
}

// Errors are caught and logged, so a failed alarm update cannot turn a mutation that already
// committed into a failed call.
Task<void> WorkspaceDO::scheduleCollector() {
  try {
    auto next = store_.nextCollectorTime();
    if (next)
      co_await state().setAlarm(*next);
    else
      co_await state().deleteAlarm();
  } catch (...) {
    logJson({{"event", "workspace_gc_schedule_failed"}, {"error", errorText(std::current_exception())}}, true);
  }
}

Task<std::optional<std::string>> WorkspaceDO::reconcileLease() {
  auto lease = store_.storedLease();
  if (!lease) co_return std::nullopt;
  // A lease younger than SESSION_LEASE_GRACE_MS is kept without asking its session: acquired at
  // 100000 with now at 120000 gives 20000 < 30000, so nullopt returns and the caller's re-check
  // still sees the lease.
  if (store_.now() - jsonInt(*lease, "acquiredAt").value_or(0) < SESSION_LEASE_GRACE_MS) co_return std::nullopt;
  const std::string sessionId = argStr(*lease, "sessionId");
  Json state;
  try {
    auto* sessions = env().durableObjects("SESSION");
    if (!sessions) throw Error("SESSION binding is not configured");
    state = co_await sessions->call(sessionId, "getWorkspaceLeaseState", Json::object());
  } catch (...) {
    // Any failure reaching the session, a missing binding included, leaves the lease in place and
    // reports busy instead of dropping a lease that may still be held.
    co_return std::string(WORKSPACE_BUSY);
  }
  // Other calls could run during the await; if the stored lease changed meanwhile, the session's
  // answer concerns a different lease, so nothing is dropped.
  if (store_.storedLease() != lease) co_return std::string(WORKSPACE_BUSY);
  // Held only when the session still has a config, names this workspace and this lease id, and
  // reports an active status; any mismatch drops the lease.
  const bool held = jsonBool(state, "configExists").value_or(false) &&
                    jsonString(state, "workspaceId") == store_.id() &&
                    jsonString(state, "workspaceLeaseId") == jsonString(*lease, "leaseId") &&
                    isActiveSessionStatus(jsonString(state, "status").value_or(""));
  if (!held) store_.dropLeaseIf(*lease);
  co_return std::nullopt;
}

Task<Json> WorkspaceDO::acquireSessionLease(const std::string& sessionId,
                                            const std::optional<std::string>& replaceLeaseId) {
  // The first pass does not await; the session is consulted only when the store asks for
  // reconciling, and the second pass, with afterReconcile true, refuses a lease that is still
  // stored.
  Json step = store_.acquireLeaseStep(sessionId, replaceLeaseId, false);
  if (!step.contains("reconcile")) co_return step;
  if (auto error = co_await reconcileLease()) co_return failure(*error);
  co_return store_.acquireLeaseStep(sessionId, replaceLeaseId, true);
}

Task<std::optional<std::string>> WorkspaceDO::prepareExclusive() {
  // Store refusals come first, so no session call is made for an unavailable workspace, one
  // already in an operation or one with a live reservation.
  if (auto refusal = store_.exclusivePrecheck()) co_return refusal;
  if (auto error = co_await reconcileLease()) co_return error;
  // A lease that survives reconciling, young or still held by its session, blocks the exclusive
  // operation.
  if (store_.storedLease()) co_return std::string(WORKSPACE_BUSY);
  co_return std::nullopt;
}

Task<Json> WorkspaceDO::beginExclusiveOperation(const std::string& type) {
  if (auto refusal = co_await prepareExclusive()) co_return failure(*refusal);
  try {
    // beginOperation repeats every check in its own transaction because state may have changed
    // during the awaits; its thrown refusal becomes {ok: false, error}.
    co_return Json{{"ok", true}, {"operation", store_.beginOperation(type)}};
  } catch (const Error& e) {
    co_return failure(e.what());
  }
}

Task<std::string> WorkspaceDO::Host::beginOperation(const std::string& type) {
  Json begun = co_await object_.beginExclusiveOperation(type);
  // Checkpoint code gets a thrown Error, with WORKSPACE_BUSY when no message is present, and
  // receives only the operation id.
  if (!jsonBool(begun, "ok").value_or(false)) throw Error(jsonString(begun, "error").value_or(WORKSPACE_BUSY));
  co_return jsonString(begun["operation"], "id").value_or("");
}

Task<void> WorkspaceDO::backfillUsage() {
  auto id = store_.id();
  if (!id || store_.destroying()) co_return;
  if (!store_.usageBackfilled()) {
    std::string cursor;
    while (true) {
      Json options{{"prefix", workspaceR2Prefix(*id)}};
      if (!cursor.empty()) options["cursor"] = cursor;
      auto page = co_await bucket().list(options);
      Json objects = Json::array();
      for (const auto& o : page.objects) objects.push_back({{"r2Key", o.key}, {"workspaceId", *id}, {"size", o.size}});
      if (!objects.empty()) co_await ownerUsageCall(env(), "trackStorageObjects", {{"objects", objects}});
      // Stops on the last page, and also on a truncated page without a cursor, which would
      // otherwise list the first page again.
      if (!page.truncated || page.cursor.empty()) break;
      cursor = page.cursor;
    }
    // Because the listing awaited, the flag is set only if this is still the same workspace and it
    // is not being destroyed; otherwise a later backfill repeats the scan.
    if (store_.id() == id && !store_.destroying()) store_.setUsageBackfilled();
  }
  // Runs on every call, whether or not the backfill flag was already set.
  co_await ownerUsageCall(env(), "trackResource", {{"kind", "workspace"}, {"id", *id}});
}

Task<Json> WorkspaceDO::destroy() {
  auto id = store_.id();
  // An uninitialized object counts as already destroyed.
  if (!id) co_return Json{{"ok", true}};
  // Once marked destroying, a repeated destroy skips the checks and resumes deleting, so an
  // interrupted destroy can be retried.
  if (!store_.destroying()) {
    if (auto refusal = co_await prepareExclusive()) co_return failure(*refusal);
    try {
      store_.markDestroying();
    } catch (const Error& e) {
      co_return failure(e.what());
    }
  }
  co_await state().deleteAlarm();
  std::string cursor;
  while (true) {
    Json options{{"prefix", workspaceR2Prefix(*id)}};
    if (!cursor.empty()) options["cursor"] = cursor;
    auto page = co_await bucket().list(options);
    std::vector<std::string> keys;
    for (const auto& o : page.objects) keys.push_back(o.key);
    if (!keys.empty()) {
      co_await bucket().remove(keys);
      // Owner accounting for a page is released only after that page's removal succeeded.
      co_await ownerUsageCall(env(), "releaseStorageObjects", {{"keys", keys}});
    }
    if (!page.truncated || page.cursor.empty()) break;
    cursor = page.cursor;
  }
  co_await ownerUsageCall(env(), "clearWorkspace", {{"workspaceId", *id}});
  // Storage is wiped only after every page and the owner's workspace record are cleared; an
  // earlier exception leaves the destroying mark, so a retry lists again from the start.
  store_.resetAll();
  co_return Json{{"ok", true}};
}

Task<void> WorkspaceDO::alarm(int) {
  auto batch = store_.prepareGc();
  // An empty workspace id in the batch means there is nothing to collect.
  if (batch.workspaceId.empty()) co_return;
  // Re-armed before the awaits, so the collector keeps its next due time even if this run stops
  // early.
  co_await scheduleCollector();
  // Checked again after the awaits: if destroy or a reset ran meanwhile, the batch is abandoned
  // without reporting.
  auto same = [&] { return store_.id() == batch.workspaceId && !store_.destroying(); };
  if (!same() || batch.keys.empty()) co_return;
  std::optional<std::string> error;
  try {
    co_await bucket().remove(batch.keys);
    co_await ownerUsageCall(env(), "releaseStorageObjects", {{"keys", batch.keys}});
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!same()) co_return;
  // deleted is true only when both the R2 removal and the usage release succeeded; the error text
  // goes with a failure.
  store_.finishGc(batch, !error, error.value_or(""));
  if (error) logJson({{"event", "workspace_gc_failed"}, {"keys", batch.keys}, {"error", *error}}, true);
  co_await scheduleCollector();
}

Task<Json> WorkspaceDO::call(const std::string& method, const Json& a) {
  // On the first call of this instance, the alarm is set from stored state when none is set or the
  // set one is later than the collector's due time; an earlier alarm is kept.
  if (!scheduled_) {
    scheduled_ = true;
    auto next = store_.nextCollectorTime();
    if (next) {
      auto current = co_await state().getAlarm();
      if (!current || *current > *next) co_await state().setAlarm(*next);
    }
  }
  // Mutations re-schedule the collector after their transaction.
  auto mutated = [this](Json result) -> Task<Json> {
    co_await scheduleCollector();
    co_return result;
  };
  if (method == "init") co_return store_.init(argStr(a, "id"), argOpt(a, "name"));
  if (method == "exists") co_return store_.exists();
  if (method == "backfillUsage") {
    co_await backfillUsage();
    co_return nullptr;
  }
  if (method == "acquireSessionLease")
    co_return co_await acquireSessionLease(argStr(a, "sessionId"), argOpt(a, "replaceLeaseId"));
  if (method == "validateSessionLease") co_return store_.validateLease(argStr(a, "sessionId"), argStr(a, "leaseId"));
  if (method == "releaseSessionLease") co_return store_.releaseLease(argStr(a, "sessionId"), argStr(a, "leaseId"));
  if (method == "reserveR2Upload")
    co_return co_await mutated(
        store_.reserveUpload(argStr(a, "r2Key"), argStr(a, "kind"), argOpt(a, "sessionId"), argOpt(a, "leaseId")));
  if (method == "queueUnreferencedR2Key") co_return co_await mutated(store_.queueUnreferenced(argStr(a, "r2Key")));
  if (method == "diffManifest") {
    std::optional<Json> present;
    // presentPaths is passed only when it is an array; any other value counts as absent.
    if (a.is_object() && a.contains("presentPaths") && a["presentPaths"].is_array()) present = a["presentPaths"];
    co_return store_.diffManifest(argValue(a, "files"), jsonBool(a, "complete").value_or(false), present);
  }
  // These two answer refusals as {ok: false, error} instead of throwing, and the collector is
  // rescheduled on both outcomes.
  if (method == "tryRecordUpload" || method == "tryCommitUpload") {
    Json result;
    try {
      if (method == "tryRecordUpload")
        result = {{"ok", true}, {"file", store_.recordUpload(fileWriteFromJson(a))}};
      else
        result = {
            {"ok", true},
            {"result", store_.commitUpload(jsonBool(a, "complete").value_or(false), argValue(a, "presentPaths"))}};
    } catch (const Error& e) {
      result = failure(e.what());
    }
    co_return co_await mutated(std::move(result));
  }
  if (method == "recordAgentWrite") co_return co_await mutated(store_.recordAgentWrite(fileWriteFromJson(a)));
  if (method == "recordDelete")
    co_return co_await mutated(store_.recordDelete(argStr(a, "path"), argOpt(a, "sessionId"), argOpt(a, "leaseId")));
  if (method == "getFile") co_return store_.getFile(argStr(a, "path"));
  if (method == "listFiles") co_return store_.listFiles();
  if (method == "listChanges") co_return store_.listChanges(jsonInt(a, "sinceVersion").value_or(0));
  if (method == "markSynced") co_return co_await mutated(store_.markSynced(argValue(a, "files")));
  if (method == "recoveryStatus") co_return store_.recoveryStatus();
  if (method == "destroy") co_return co_await destroy();
  if (method == "beginExport") {
    Json begun = co_await beginExclusiveOperation("export");
    if (!jsonBool(begun, "ok").value_or(false)) co_return begun;
    co_return Json{{"ok", true},
                   {"snapshot",
                    {{"operationId", begun["operation"]["id"]},
                     {"workspace", store_.recoveryStatus()},
                     {"files", store_.listFiles()}}}};
  }
  // Renewal succeeds only while the operation is still this export; once it has gone stale and
  // been deleted, the caller gets "workspace export expired".
  if (method == "renewExport")
    co_return store_.renewOperation(argStr(a, "operationId"), "export", "workspace export expired");
  if (method == "finishExport") {
    store_.clearOperationById(argStr(a, "operationId"));
    co_return nullptr;
  }
  if (method == "listCheckpoints") co_return listCheckpoints(store_.sql(), argOpt(a, "sessionId"));
  if (method == "previousCheckpointId") {
    auto previous = previousCheckpointId(store_.sql(), argStr(a, "id"));
    // A missing previous checkpoint is answered as JSON null.
    co_return previous ? Json(*previous) : Json(nullptr);
  }
  if (method == "diffCheckpoints") co_return diffCheckpoints(store_.sql(), argOpt(a, "from"), argStr(a, "to"));
  if (method == "revertToCheckpoint") co_return co_await revertToCheckpoint(store_.sql(), host_, argStr(a, "id"));
  if (method == "captureCheckpoint") {
    CaptureCheckpointInput input;
    input.sessionId = argStr(a, "sessionId");
    input.leaseId = argOpt(a, "leaseId");
    input.turn = jsonInt(a, "turn").value_or(0);
    input.label = argOpt(a, "label");
    auto record = co_await captureCheckpoint(
        store_.sql(), host_, input, maxCheckpointsPerWorkspace(env().var("TAVRINE_MAX_CHECKPOINTS_PER_WORKSPACE")));
    co_return record ? *record : Json(nullptr);
  }
  if (method == "deleteSessionCheckpoints")
    co_return co_await deleteSessionCheckpoints(store_.sql(), host_, argStr(a, "sessionId"));
  // Unknown names throw instead of answering, so a misspelled method is not mistaken for a null
  // result.
  throw Error("unknown method " + method);
}

}  // namespace tavrine::runner
