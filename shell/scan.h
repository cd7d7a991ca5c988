// The workspace walker and the read-only file operations built on it:
// listing, manifest hashing, reading for the agent and reading for upload.
//
// Everything here works on a root folder path; the command layer maps root
// ids to folders. Errors are tavrine::Error with the user-facing text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::shell {

namespace stdfs = std::filesystem;

inline constexpr size_t MAX_SCAN_FILES = 4000;
inline constexpr std::uint64_t MAX_READ_BYTES = 524288;
inline constexpr std::uint64_t MAX_SYNC_BYTES = 2097152;
inline constexpr size_t BINARY_SAMPLE_BYTES = 8192;

struct ScannedFile {
  stdfs::path path;
  std::string rel;
};

struct ExclusionSummary {
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> reasons;  // ordered by byte order
};

struct ScanResult {
  std::vector<ScannedFile> files;  // sorted by rel
  ExclusionSummary excluded;
  bool complete = true;
};

enum class EntryKind { File, Directory, Symlink, Other };

// Entries the walker never yields nor descends into: ".DS_Store", the
// temporary files of atomic writes, and build and dependency folders.
bool is_default_ignored_entry(std::string_view name, bool is_dir);

struct WalkEntry {
  const stdfs::path& path;
  const std::string& rel;  // "/" separators, raw bytes
  EntryKind kind;
};

// Walks the workspace depth-first in directory order, honouring ".gitignore"
// and ".tavrineignore" files at every level, pruning default-ignored and
// ignored entries, not following links. `on_entry` returns false to stop the
// walk; `on_error` is called for each folder or ignore file that cannot be
// read. The root itself is not reported.
void walk_workspace(const stdfs::path& root, const std::function<bool(const WalkEntry&)>& on_entry,
                    const std::function<void()>& on_error);

// Whether the walk would meet `target` (a path below root, or root itself),
// decided from the ignore files along the target's own path without walking
// the tree.
bool is_visible_in_workspace(const stdfs::path& root, const stdfs::path& target);

// The scan: visible regular files up to `limit`, sensitive files counted and
// hidden. Reaching the limit stops the walk and marks the result incomplete;
// so does a file whose path is not UTF-8 or holds a "\" (such a file cannot
// be named by a relative path, and is left out).
ScanResult scan_workspace(const stdfs::path& root, size_t limit = MAX_SCAN_FILES);

// Binary test on the first 8 KiB: a zero byte or invalid UTF-8. `more` says
// the content continues past the sample (a character cut by the sample's
// end is then allowed).
bool is_binary_sample(std::string_view sample, bool more);
bool is_binary(std::string_view bytes);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

struct ManifestFile {
  std::string path;
  std::string sha256;  // empty above MAX_SYNC_BYTES
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool binary = false;
};

struct ManifestResult {
  std::vector<ManifestFile> files;
  bool complete = true;
  ExclusionSummary excluded;
};

// Scans and hashes the files on `threads` worker threads, streaming each
// file through a fixed buffer.
ManifestResult workspace_manifest(const stdfs::path& root, unsigned threads = 2);

// The read operations with their checks, on a root folder. `path` is the
// caller's relative path (quoted verbatim in messages).
std::string read_workspace_file(const stdfs::path& root, const std::string& path);
std::string read_upload_file(const stdfs::path& root, const std::string& path);
// "directory", "file", "symlink" or "other".
std::string inspect_workspace_path(const stdfs::path& root, const std::string& path);

}  // namespace tavrine::shell
