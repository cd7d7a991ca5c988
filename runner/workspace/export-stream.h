// The workspace export: one self-describing stream of a manifest line and
// every live file's bytes, each file checked against its recorded size and
// SHA-256 while it streams. The workspace stays under an exclusive "export"
// operation for the whole stream, renewed by the stream (before a file or a
// read, once its last renewal is renewIntervalMs old) and by a heartbeat; the
// operation itself belongs to the workspace object, reached through
// ExportControl.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

inline constexpr std::int64_t EXPORT_LEASE_HEARTBEAT_MS = 30000;
inline constexpr std::int64_t EXPORT_LEASE_RETRY_MS = 5000;
// Each renewal is a write in the workspace object: one per file and per
// 64 KiB read cost more than the export's own reading. Renewing at most once a
// second keeps the operation far from going stale and still notices a lost
// operation within a second of streaming.
inline constexpr std::int64_t EXPORT_RENEW_INTERVAL_MS = 1000;

struct ExportFile {
  std::string path;
  std::string r2Key;
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::int64_t> mtime;
  std::optional<std::string> contentType;
};

// What the object's beginExport answers: the operation's id, the workspace
// {id, name, version} and its live file records.
struct ExportSnapshot {
  std::string operationId;
  Json workspace;
  std::vector<ExportFile> files;
};
ExportSnapshot exportSnapshotFromJson(const Json& snapshot);

struct ExportControl {
  // Renews the export operation; throws the refusal ("workspace export
  // expired") when it is no longer current.
  std::function<Task<void>()> renew;
  // Ends the export operation; called exactly once, however the stream ends.
  std::function<Task<void>()> finish;
  std::int64_t heartbeatMs = EXPORT_LEASE_HEARTBEAT_MS;
  std::int64_t retryMs = EXPORT_LEASE_RETRY_MS;
  // The stream renews before a file or a read only when its last renewal is
  // at least this old (0: before every one); its first renewal comes before
  // the first file.
  std::int64_t renewIntervalMs = EXPORT_RENEW_INTERVAL_MS;
};

// The manifest line's object, fields in their documented order.
OrderedJson workspaceExportManifest(const ExportSnapshot& snapshot, std::int64_t exportedAt);

// 200 with the export stream, or 413 when the preamble is over
// MAX_WORKSPACE_EXPORT_MANIFEST_BYTES (the export is finished first). An
// error after the first byte aborts the stream.
Task<Response> workspaceExportResponse(R2Bucket& bucket, ExportSnapshot snapshot, ExportControl control,
                                       std::int64_t exportedAt);

}  // namespace tavrine::runner
