#include "app/core/local-storage.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace tavrine::app {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::filesystem::path LocalStorage::defaultPath() {
  if (auto dir = envOr("TAVRINE_DATA_DIR"); !dir.empty()) return std::filesystem::path(dir) / "local-storage.sqlite3";
  std::filesystem::path base = envOr("XDG_DATA_HOME");
  if (base.empty() || !base.is_absolute()) base = std::filesystem::path(envOr("HOME")) / ".local" / "share";
  return base / "dev.tavrine.desktop" / "local-storage.sqlite3";
}

LocalStorage::LocalStorage(const std::filesystem::path& path) : path_(path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw StorageError("cannot create " + path.parent_path().string() + ": " + ec.message());
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("cannot open " + path.string() + ": " + text);
  }
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
  try {
    // WAL: readers never block the writer, and a killed process leaves the
    // last committed transaction whole. NORMAL sync keeps that guarantee for
    // a process crash (only a power loss can undo the latest commit).
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("CREATE TABLE IF NOT EXISTS items (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

LocalStorage::~LocalStorage() { sqlite3_close(db_); }

void LocalStorage::fail(std::string_view what) {
  throw StorageError("local storage: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

void LocalStorage::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

std::optional<std::string> LocalStorage::getItem(std::string_view key) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM items WHERE key = ?1", -1, &raw, nullptr) != SQLITE_OK) fail("read");
  Statement stmt(raw);
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("read");
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
}

void LocalStorage::setItem(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (writeLimit_ && value.size() > *writeLimit_) throw StorageError("local storage: quota exceeded");
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO items (key, value) VALUES (?1, ?2)", -1, &raw, nullptr) !=
      SQLITE_OK)
    fail("write");
  Statement stmt(raw);
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text64(raw, 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (sqlite3_step(raw) == SQLITE_DONE) return;
  std::string text = std::string("local storage: write: ") + sqlite3_errmsg(db_);
  // A full disk or an I/O error may roll the whole transaction back; open
  // a fresh one so the caller's remaining steps (a smaller write) still
  // commit together.
  if (depth_ > 0 && sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  throw StorageError(text);
}

void LocalStorage::removeItem(std::string_view key) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM items WHERE key = ?1", -1, &raw, nullptr) != SQLITE_OK) fail("remove");
  Statement stmt(raw);
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_DONE) fail("remove");
}

void LocalStorage::removeItemsWithPrefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "DELETE FROM items WHERE substr(key, 1, ?2) = ?1", -1, &raw, nullptr) != SQLITE_OK) {
    fail("remove");
  }
  Statement stmt(raw);
  sqlite3_bind_text(raw, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
  sqlite3_bind_int(raw, 2, static_cast<int>(prefix.size()));
  if (sqlite3_step(raw) != SQLITE_DONE) fail("remove");
}

void LocalStorage::transaction(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  if (depth_ > 0) {
    ++depth_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    fn();
    return;
  }
  exec("BEGIN IMMEDIATE");
  depth_ = 1;
  try {
    fn();
  } catch (...) {
    depth_ = 0;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  depth_ = 0;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = std::string("local storage: commit: ") + sqlite3_errmsg(db_);
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw StorageError(text);
  }
}

void LocalStorage::setWriteLimit(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mutex_);
  writeLimit_ = bytes;
}

LocalStorage& localStorage() {
  static LocalStorage storage(LocalStorage::defaultPath());
  return storage;
}

}  // namespace tavrine::app
