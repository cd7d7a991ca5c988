#include "shell/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "shell/ignore.h"
#include "shell/paths.h"

namespace tavrine::shell {
namespace {

constexpr std::string_view DEFAULT_IGNORED_FOLDERS[] = {".git",  "dist",   "build",       ".next",
                                                        ".venv", "target", "__pycache__", "node_modules"};

// Reads a whole ignore file. nullopt with *failed unset when there is none
// (absent, or a link, which is not followed); *failed when it exists but
// cannot be read.
std::optional<std::string> read_ignore_file(const std::string& path, bool* failed) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) *failed = true;
    return std::nullopt;
  }
  UniqueFd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *failed = true;
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) *failed = true;  // a folder named .gitignore is simply not a file
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *failed = true;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Loads the ignore files of one folder. `has_git`/`has_tavrine` say whether
// the listing holds such names (so absent files cost no system call).
IgnoreLevel load_level(const std::string& dir_abs, const std::string& dir_rel, bool has_git, bool has_tavrine,
                       bool* error) {
  IgnoreLevel level;
  level.dir_rel = dir_rel;
  bool malformed = false;
  if (has_git) {
    if (auto text = read_ignore_file(dir_abs + "/.gitignore", error))
      level.gitignore = IgnoreFile::parse(*text, &malformed);
  }
  if (has_tavrine) {
    if (auto text = read_ignore_file(dir_abs + "/.tavrineignore", error))
      level.tavrineignore = IgnoreFile::parse(*text, &malformed);
  }
  if (malformed) *error = true;
  return level;
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

struct RawEntry {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(const stdfs::path& root, const std::function<bool(const WalkEntry&)>& on_entry,
         const std::function<void()>& on_error)
      : root_(root), on_entry_(on_entry), on_error_(on_error) {}

  void run() { walk_dir(root_.native(), ""); }

 private:
  // Returns false when the walk must stop.
  bool walk_dir(const std::string& abs, const std::string& rel) {
    std::vector<RawEntry> entries;
    DIR* dir = ::opendir(abs.c_str());
    if (!dir) {
      on_error_();
      return true;
    }
    bool has_git = false, has_tavrine = false;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".gitignore") has_git = true;
      if (name == ".tavrineignore") has_tavrine = true;
      entries.push_back({std::string(name), d->d_type});
    }
    if (errno != 0) on_error_();
    ::closedir(dir);

    bool error = false;
    stack_.push(load_level(abs, rel, has_git, has_tavrine, &error));
    if (error) on_error_();
    bool go_on = true;
    for (const RawEntry& e : entries) {
      std::string child_abs = abs + "/" + e.name;
      std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      EntryKind kind;
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(child_abs.c_str(), &st) != 0) {
          on_error_();
          continue;
        }
        kind = kind_of_mode(st.st_mode);
      } else if (e.type == DT_REG) {
        kind = EntryKind::File;
      } else if (e.type == DT_DIR) {
        kind = EntryKind::Directory;
      } else if (e.type == DT_LNK) {
        kind = EntryKind::Symlink;
      } else {
        kind = EntryKind::Other;
      }
      bool is_dir = kind == EntryKind::Directory;
      if (is_default_ignored_entry(e.name, is_dir)) continue;
      if (stack_.is_ignored(child_rel, is_dir)) continue;
      stdfs::path child_path(child_abs);
      if (!on_entry_(WalkEntry{child_path, child_rel, kind})) {
        go_on = false;
        break;
      }
      if (is_dir && !walk_dir(child_abs, child_rel)) {
        go_on = false;
        break;
      }
    }
    stack_.pop();
    return go_on;
  }

  const stdfs::path& root_;
  const std::function<bool(const WalkEntry&)>& on_entry_;
  const std::function<void()>& on_error_;
  IgnoreStack stack_;
};

// Validates UTF-8 as Rust's from_utf8 does; `incomplete_tail` is set when
// the only fault is a sequence cut off by the end of the text.
bool utf8_valid(std::string_view s, bool* incomplete_tail) {
  *incomplete_tail = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= n) {
        *incomplete_tail = true;
        return false;
      }
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += need + 1;
  }
  return true;
}

std::string read_error(const std::string& path, int err) { return "could not read " + path + ": " + errnoText(err); }

// Reads at most `limit` bytes of an open file; returns false when it holds
// more. Throws the read error text.
bool read_bounded(int fd, std::uint64_t limit, std::string& out, const std::string& path) {
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(read_error(path, errno));
    }
    if (n == 0) return true;
    if (out.size() + size_t(n) > limit) return false;
    out.append(buf, size_t(n));
  }
}

std::int64_t mtime_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

// Hashes one file of the manifest with the caller's buffer. False when the
// file could not be inspected or read.
bool hash_file(const ScannedFile& file, std::vector<char>& buffer, ManifestFile& out) {
  out.path = file.rel;
  int fd = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  UniqueFd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.size = std::uint64_t(st.st_size);
  out.mtime = mtime_seconds(st);
  if (out.size > MAX_SYNC_BYTES) {
    out.binary = true;
    out.sha256.clear();
    return true;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  char sample[BINARY_SAMPLE_BYTES];
  size_t sampled = 0;
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (sampled < sizeof sample) {
      size_t take = std::min(sizeof sample - sampled, size_t(n));
      std::memcpy(sample + sampled, buffer.data(), take);
      sampled += take;
    }
    sha.update(buffer.data(), size_t(n));
    total += std::uint64_t(n);
    if (total > MAX_SYNC_BYTES) {
      // The file grew past the limit while it was read: listed as too large.
      out.size = std::max<std::uint64_t>(out.size, total);
      out.binary = true;
      out.sha256.clear();
      return true;
    }
  }
  out.binary = is_binary_sample(std::string_view(sample, sampled), total > sampled);
  out.sha256 = sha.finishHex();
  out.size = total;  // the size of the bytes the hash describes
  return true;
}

}  // namespace

bool is_default_ignored_entry(std::string_view name, bool is_dir) {
  if (name == ".DS_Store") return true;
  if (!name.empty() && name.front() == '.' && name.find(".tavrine-tmp") != std::string_view::npos) return true;
  if (is_dir)
    for (auto folder : DEFAULT_IGNORED_FOLDERS)
      if (name == folder) return true;
  return false;
}

void walk_workspace(const stdfs::path& root, const std::function<bool(const WalkEntry&)>& on_entry,
                    const std::function<void()>& on_error) {
  Walker(root, on_entry, on_error).run();
}

bool is_visible_in_workspace(const stdfs::path& root, const stdfs::path& target) {
  auto rest = strip_path_prefix(target, root);
  if (!rest) return false;
  std::vector<std::string> parts;
  for (const auto& part : *rest) parts.push_back(part.native());
  if (parts.empty()) return true;  // the walk starts at the root itself

  IgnoreStack stack;
  std::string abs = root.native();
  std::string rel;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The walk only meets entries of folders it can list.
    DIR* dir = ::opendir(abs.c_str());
    if (!dir) return false;
    ::closedir(dir);
    bool error = false;
    struct stat st;
    bool has_git = ::lstat((abs + "/.gitignore").c_str(), &st) == 0;
    bool has_tavrine = ::lstat((abs + "/.tavrineignore").c_str(), &st) == 0;
    stack.push(load_level(abs, rel, has_git, has_tavrine, &error));

    const std::string& name = parts[i];
    abs += "/" + name;
    if (!rel.empty()) rel += '/';
    rel += name;
    if (::lstat(abs.c_str(), &st) != 0) return false;
    bool is_dir = S_ISDIR(st.st_mode);
    bool last = i + 1 == parts.size();
    if (!last && !is_dir) return false;
    if (is_default_ignored_entry(name, is_dir)) return false;
    if (stack.is_ignored(rel, is_dir)) return false;
  }
  return true;
}

ScanResult scan_workspace(const stdfs::path& root, size_t limit) {
  ScanResult result;
  walk_workspace(
      root,
      [&](const WalkEntry& e) {
        switch (e.kind) {
          case EntryKind::Symlink:
          case EntryKind::Directory: return true;
          case EntryKind::Other: result.complete = false; return true;
          case EntryKind::File: break;
        }
        const std::string& rel = e.rel;
        // A name holding "\" has no relative path of its own: the path rules
        // read "\" as a separator, so "a\b.txt" would be listed as
        // "a/b.txt", a path that names another file (or none).
        if (!isValidUtf8(rel) || rel.find('\\') != std::string::npos) {
          result.complete = false;
          return true;
        }
        if (auto reason = sensitive_exclusion_reason(rel)) {
          result.excluded.count += 1;
          result.excluded.reasons[*reason] += 1;
          return true;
        }
        result.files.push_back({e.path, rel});
        if (result.files.size() >= limit) {
          result.complete = false;
          return false;
        }
        return true;
      },
      [&] { result.complete = false; });
  std::stable_sort(result.files.begin(), result.files.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return a.rel < b.rel; });
  return result;
}

bool is_binary_sample(std::string_view sample, bool more) {
  if (sample.size() > BINARY_SAMPLE_BYTES) {
    sample = sample.substr(0, BINARY_SAMPLE_BYTES);
    more = true;
  }
  if (sample.find('\0') != std::string_view::npos) return true;
  bool incomplete_tail;
  if (utf8_valid(sample, &incomplete_tail)) return false;
  return !(incomplete_tail && more);
}

bool is_binary(std::string_view bytes) { return is_binary_sample(bytes, bytes.size() > BINARY_SAMPLE_BYTES); }

std::string sha256_hex(std::string_view bytes) { return sha256Hex(bytes); }

ManifestResult workspace_manifest(const stdfs::path& root, unsigned threads) {
  ScanResult scan = scan_workspace(root);
  ManifestResult result;
  result.complete = scan.complete;
  result.excluded = std::move(scan.excluded);
  std::vector<ManifestFile> hashed(scan.files.size());
  std::vector<char> ok(scan.files.size(), 0);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    std::vector<char> buffer(256 * 1024);
    for (size_t i; (i = next.fetch_add(1)) < scan.files.size();) ok[i] = hash_file(scan.files[i], buffer, hashed[i]);
  };
  threads = std::max(1u, std::min<unsigned>(threads, unsigned(scan.files.size() / 4 + 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  for (size_t i = 0; i < hashed.size(); ++i) {
    if (ok[i])
      result.files.push_back(std::move(hashed[i]));
    else
      result.complete = false;
  }
  return result;
}

std::string read_workspace_file(const stdfs::path& root, const std::string& path) {
  stdfs::path target = safe_join(path_text(root), path);
  ensure_no_symlink_escape(root, target, true);
  std::string rel = normalized_relative_path(root, target);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw Error("file not found: " + path);
  if (sensitive_exclusion_reason(rel)) throw Error("path is excluded by workspace policy: " + rel);
  if (!is_visible_in_workspace(root, target)) throw Error("path is excluded by workspace policy: " + rel);
  auto too_large = [](std::uint64_t size) {
    return Error("file is too large to read (" + std::to_string(size / 1024) + " KiB)");
  };
  if (std::uint64_t(st.st_size) > MAX_READ_BYTES) throw too_large(std::uint64_t(st.st_size));
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw Error(read_error(path, errno));
  UniqueFd closer(fd);
  std::string text;
  if (!read_bounded(fd, MAX_READ_BYTES, text, path)) {
    ::fstat(fd, &st);
    throw too_large(std::max<std::uint64_t>(std::uint64_t(st.st_size), MAX_READ_BYTES + 1));
  }
  if (!isValidUtf8(text)) throw Error("could not read " + path + ": stream did not contain valid UTF-8");
  return text;
}

std::string read_upload_file(const stdfs::path& root, const std::string& path) {
  stdfs::path target = safe_join(path_text(root), path);
  ensure_no_symlink_escape(root, target, true);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw Error("file not found: " + path);
  auto too_large = [](std::uint64_t size) {
    return Error("file is too large to sync (" + std::to_string(size / 1024) + " KiB)");
  };
  if (std::uint64_t(st.st_size) > MAX_SYNC_BYTES) throw too_large(std::uint64_t(st.st_size));
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw Error(read_error(path, errno));
  UniqueFd closer(fd);
  std::string bytes;
  if (!read_bounded(fd, MAX_SYNC_BYTES, bytes, path)) {
    ::fstat(fd, &st);
    throw too_large(std::max<std::uint64_t>(std::uint64_t(st.st_size), MAX_SYNC_BYTES + 1));
  }
  if (is_binary(bytes)) throw Error("file is binary: " + path);
  if (!isValidUtf8(bytes)) throw Error("file is not valid UTF-8: " + path);
  return bytes;
}

std::string inspect_workspace_path(const stdfs::path& root, const std::string& path) {
  stdfs::path target = mutation_path(root, path);
  ensure_no_symlink_escape(root, target, false);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) throw Error("file not found: " + path);
  switch (kind_of_mode(st.st_mode)) {
    case EntryKind::Directory: return "directory";
    case EntryKind::File: return "file";
    case EntryKind::Symlink: return "symlink";
    default: return "other";
  }
}

}  // namespace tavrine::shell
