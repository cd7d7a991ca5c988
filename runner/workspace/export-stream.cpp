/*
 * Streams a workspace export as an HTTP response: files are sorted by path, the manifest is
 * encoded into a preamble and size-checked, and a shared ExportState then carries the bucket,
 * snapshot, control callbacks and a stop signal into the producer. The producer starts a heartbeat
 * that renews the export operation every heartbeatMs with one retry, writes the preamble, then
 * streams each blob while checking size and SHA-256 and renewing at most once per renewIntervalMs.
 * A heartbeat failure is stored under a mutex and thrown by the producer at its next check.
 * However production ends, close stops the heartbeat, waits for it and calls finish once.
 */
#include "runner/workspace/export-stream.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>

#include "base/abort.h"
#include "base/errors.h"
#include "base/lock.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/timer.h"
#include "contracts/export-format.h"

namespace tavrine::runner {
namespace {

// State shared by the stream's producer and its heartbeat. The heartbeat may
// run on another thread natively (timers), so what both touch is locked.
class ExportState {
 public:
  ExportState(R2Bucket& bucket, ExportSnapshot snapshot, ExportControl control, std::string preamble)
      : bucket(bucket), snapshot(std::move(snapshot)), control(std::move(control)), preamble(std::move(preamble)) {}

  R2Bucket& bucket;
  ExportSnapshot snapshot;
  ExportControl control;
  std::string preamble;
  // Aborting it wakes the heartbeat's sleep, which is how close ends the heartbeat.
  AbortController stop;

  void startHeartbeat(const std::shared_ptr<ExportState>& self) {
    // The heartbeat holds its own shared_ptr, so the state outlives the producer while it runs;
    // its end callback resumes a waiting close.
    spawn(heartbeat(self), [self](std::exception_ptr) { self->heartbeatEnded(); });
  }

  // Throws the error that stopped the heartbeat, if it stopped.
  void checkHeartbeat() {
    LockGuard<Mutex> lock(mutex_);
    if (heartbeatError_) throw Error(*heartbeatError_);
  }

  // The stream's renewal before a file or a read, when one is due.
  Task<void> renewIfDue() {
    const auto now = std::chrono::steady_clock::now();
    // With no renewal yet the stream renews at once; otherwise only when renewIntervalMs have
    // passed since the last successful one.
    if (lastRenewal_ && now - *lastRenewal_ < std::chrono::milliseconds(control.renewIntervalMs)) co_return;
    co_await control.renew();
    // The time is taken before the renewal, so the interval counts from its start; a failed
    // renewal throws and leaves the time unchanged.
    lastRenewal_ = now;
  }

  // Stops the heartbeat, waits for it and finishes the export, once.
  Task<void> close() {
    // closed_ makes close idempotent, so finish is called at most once.
    if (closed_) co_return;
    closed_ = true;
    stop.abort("export closed");
    co_await HeartbeatJoin{this};
    try {
      // A failed finish is logged, not thrown, so the producer's own failure stays the one
      // rethrown.
      co_await control.finish();
    } catch (const std::exception& e) {
      logJson({{"event", "workspace_export_finish_failed"}, {"error", e.what()}}, true);
    }
  }

 private:
  static Task<bool> tryRenew(ExportState* s, std::string* error) {
    try {
      co_await s->control.renew();
      co_return true;
    } catch (const std::exception& e) {
      *error = e.what();
    }
    co_return false;
  }

  static Task<bool> pause(ExportState* s, std::int64_t ms) {
    try {
      // Any error from the sleep, the abort included, answers false and ends the heartbeat without
      // recording an error.
      co_await sleepFor(ms, s->stop.signal());
      co_return true;
    } catch (...) {
    }
    co_return false;
  }

  static Task<void> heartbeat(std::shared_ptr<ExportState> s) {
    std::string error;
    // Sleeps heartbeatMs, then renews; on failure waits min(heartbeatMs, retryMs), 5 s by default,
    // and retries once, and a second failure is stored for the producer.
    while (co_await pause(s.get(), s->control.heartbeatMs)) {
      if (co_await tryRenew(s.get(), &error)) continue;
      if (!co_await pause(s.get(), std::min(s->control.heartbeatMs, s->control.retryMs))) break;
      if (co_await tryRenew(s.get(), &error)) continue;
      LockGuard<Mutex> lock(s->mutex_);
      s->heartbeatError_ = error;
      break;
    }
  }

  void heartbeatEnded() {
    std::coroutine_handle<> waiter;
    {
      LockGuard<Mutex> lock(mutex_);
      heartbeatDone_ = true;
      waiter = std::exchange(waiter_, nullptr);
    }
    // The waiter is resumed after the lock is released, so the closer's continuation never runs
    // while holding the mutex.
    if (waiter) waiter.resume();
  }

  struct HeartbeatJoin {
    ExportState* s;
    bool await_ready() const noexcept { return false; }
    // Checking done and storing the handle under the same lock as heartbeatEnded means the join
    // either sees the heartbeat finished and continues, or is resumed by it; no wakeup is lost.
    bool await_suspend(std::coroutine_handle<> h) {
      LockGuard<Mutex> lock(s->mutex_);
      if (s->heartbeatDone_) return false;
      s->waiter_ = h;
      return true;
    }
    void await_resume() const noexcept {}
  };

  Mutex mutex_;
  std::optional<std::string> heartbeatError_;
  bool heartbeatDone_ = false;
  std::coroutine_handle<> waiter_;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRenewal_;
};

Task<void> streamFile(ExportState& s, StreamWriter& out, const ExportFile& file) {
  co_await s.renewIfDue();
  auto object = co_await s.bucket.get(file.r2Key);
  // A missing blob or a size that differs from the record fails before any of its bytes are
  // written.
  if (!object) throw Error("workspace export object missing for " + file.path);
  const std::string sizeMismatch = "workspace export size mismatch for " + file.path;
  if (object->meta.size != file.size) throw Error(sizeMismatch);
  // Cancels the blob's read when the file fails part-way.
  StreamCancelGuard cancelOnExit(*object->body);
  Sha256 digest;
  std::int64_t seen = 0;
  for (;;) {
    // Checked before every chunk, so a lost operation stops the stream within one read.
    s.checkHeartbeat();
    co_await s.renewIfDue();
    auto chunk = co_await object->body->read();
    if (!chunk) break;
    seen += static_cast<std::int64_t>(chunk->size());
    // Fails as soon as the bytes pass the recorded size, before the extra chunk is written.
    if (seen > file.size) throw Error(sizeMismatch);
    digest.update(*chunk);
    co_await out.write(std::move(*chunk));
  }
  if (seen != file.size) throw Error(sizeMismatch);
  // The recorded hash is lowered before it is compared with the digest's hex; a mismatch aborts
  // the stream after the bytes were sent.
  if (digest.finishHex() != asciiLower(file.sha256)) throw Error("workspace export SHA-256 mismatch for " + file.path);
}

Task<void> produce(std::shared_ptr<ExportState> s, StreamWriter& out) {
  s->startHeartbeat(s);
  std::exception_ptr failure;
  try {
    // A heartbeat failure before the first byte fails the stream before anything is written.
    s->checkHeartbeat();
    co_await out.write(s->preamble);
    // Frees the preamble once written.
    s->preamble = {};
    for (const auto& file : s->snapshot.files) co_await streamFile(*s, out, file);
  } catch (...) {
    failure = std::current_exception();
  }
  // close runs after success or failure, and before any failure is rethrown.
  co_await s->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

ExportSnapshot exportSnapshotFromJson(const Json& snapshot) {
  ExportSnapshot out;
  // at() makes operationId, workspace, files and each file's path, key, hash and size required;
  // mtime and contentType are kept only when they have the right type.
  out.operationId = snapshot.at("operationId").get<std::string>();
  out.workspace = snapshot.at("workspace");
  for (const auto& f : snapshot.at("files")) {
    ExportFile file{f.at("path").get<std::string>(),
                    f.at("r2Key").get<std::string>(),
                    f.at("sha256").get<std::string>(),
                    f.at("size").get<std::int64_t>(),
                    std::nullopt,
                    std::nullopt};
    if (f.contains("mtime") && f["mtime"].is_number()) file.mtime = f["mtime"].get<std::int64_t>();
    if (f.contains("contentType") && f["contentType"].is_string()) file.contentType = f["contentType"];
    out.files.push_back(std::move(file));
  }
  return out;
}

OrderedJson workspaceExportManifest(const ExportSnapshot& snapshot, std::int64_t exportedAt) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : snapshot.files) {
    OrderedJson entry = {{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}};
    if (f.mtime) entry["mtime"] = *f.mtime;
    if (f.contentType) entry["contentType"] = *f.contentType;
    files.push_back(std::move(entry));
  }
  const auto& w = snapshot.workspace;
  // Missing workspace fields become "" or 0; mtime and contentType appear only when set.
  return {{"format", "tavrine-workspace-export"},
          {"version", 1},
          {"exportedAt", exportedAt},
          {"workspace", {{"id", w.value("id", "")}, {"name", w.value("name", "")}, {"version", w.value("version", 0)}}},
          {"files", std::move(files)}};
}

Task<Response> workspaceExportResponse(R2Bucket& bucket, ExportSnapshot snapshot, ExportControl control,
                                       std::int64_t exportedAt) {
  // Sorts by byte order of path, so the manifest lists files in the order the stream sends them.
  std::sort(snapshot.files.begin(), snapshot.files.end(),
            [](const ExportFile& a, const ExportFile& b) { return a.path < b.path; });
  std::string preamble;
  std::exception_ptr failure;
  try {
    preamble = encodeWorkspaceExportPreamble(workspaceExportManifest(snapshot, exportedAt));
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed encoding or an oversize preamble still finishes the operation first, since no stream
  // will finish it.
  if (failure || preamble.size() > static_cast<std::size_t>(MAX_WORKSPACE_EXPORT_MANIFEST_BYTES)) {
    co_await control.finish();
    if (failure) std::rethrow_exception(failure);
    co_return Response::json(413, {{"error", "workspace export manifest is too large"}});
  }
  // Read before the snapshot is moved into the state.
  const auto workspaceId = snapshot.workspace.value("id", "");
  auto state = std::make_shared<ExportState>(bucket, std::move(snapshot), std::move(control), std::move(preamble));
  HttpHeaders headers{
      {"content-type", "application/vnd.tavrine.workspace-export"},
      {"content-disposition", "attachment; filename=\"tavrine-workspace-" + workspaceId + ".tve\""},
      {"content-encoding", "identity"},
      {"x-tavrine-export-version", "1"},
      {"x-content-type-options", "nosniff"},
  };
  // The heartbeat starts with the stream: a response that is never read
  // leaves an operation that goes stale by itself.
  co_return Response::stream(200, std::move(headers),
                             [state](StreamWriter& out) -> Task<void> { return produce(state, out); });
}

}  // namespace tavrine::runner
