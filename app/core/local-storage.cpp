#include "app/core/local-storage.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace tavrine::app {

namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;
// Log pages after which the log is copied back (SQLite's own default for
// its automatic checkpoints).
constexpr int CHECKPOINT_PAGES = 1000;

std::atomic<std::uint64_t> nextHandle{1};

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Resets a kept statement when its use ends, however it ends: a statement
// left stepped would hold its read open, and its bindings point at the
// caller's text.
struct ResetOnExit {
  sqlite3_stmt* statement;
  ~ResetOnExit() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Copies the log back into the database on a thread of its own, through a
// connection of its own, whenever a commit finds the log grown past
// CHECKPOINT_PAGES. A passive checkpoint waits for no reader or writer: the
// handle's writers go on appending meanwhile, and the log starts over once a
// copy has caught up with it.
class LocalStorage::Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path path) : path_(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started for it.
  bool due() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      ++due_;
    }
    wake_.notify_all();
    return true;
  }

  void settle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !thread_.joinable() || copied_ == due_ || stopped_; });
  }

 private:
  // A connection of its own. It reads first: a connection learns that the
  // database keeps a log only once it has read it, and until then has no
  // log to copy.
  sqlite3* open() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
      return db;
    sqlite3_close(db);
    return nullptr;
  }

  void loop() {
    sqlite3* db = nullptr;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || copied_ != due_; });
      if (stop_) break;
      const std::uint64_t upTo = due_;
      lock.unlock();
      // A failure leaves the log as it is; the next commit asks again, and
      // closing the last connection copies it in any case.
      if (!db) db = open();
      if (db) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      copied_ = upTo;
      done_.notify_all();
    }
    stopped_ = true;
    done_.notify_all();
    lock.unlock();
    sqlite3_close(db);
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::uint64_t due_ = 0, copied_ = 0;
  bool stop_ = false, stopped_ = false;
  std::thread thread_;
};

std::filesystem::path LocalStorage::defaultPath() {
  if (auto dir = envOr("TAVRINE_DATA_DIR"); !dir.empty()) return std::filesystem::path(dir) / "local-storage.sqlite3";
  std::filesystem::path base = envOr("XDG_DATA_HOME");
  if (base.empty() || !base.is_absolute()) base = std::filesystem::path(envOr("HOME")) / ".local" / "share";
  return base / "dev.tavrine.desktop" / "local-storage.sqlite3";
}

LocalStorage::LocalStorage(const std::filesystem::path& path)
    : path_(path), handle_(nextHandle++), checkpointer_(std::make_unique<Checkpointer>(path)) {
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
    if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK)
      fail("PRAGMA data_version");
  } catch (...) {
    sqlite3_finalize(dataVersion_);
    sqlite3_close(db_);
    throw;
  }
  // Replaces SQLite's automatic checkpoints, which would run in the
  // committing thread.
  sqlite3_wal_hook(db_, &LocalStorage::onCommit, this);
}

LocalStorage::~LocalStorage() {
  // The log copier first: closing the last connection copies what is left.
  checkpointer_.reset();
  for (sqlite3_stmt* s : {read_, write_, remove_}) sqlite3_finalize(s);
  sqlite3_finalize(dataVersion_);
  sqlite3_close(db_);
}

int LocalStorage::onCommit(void* self, sqlite3* db, const char* name, int pages) {
  // Without a thread the commit copies the log itself, as SQLite's own
  // automatic checkpoint would.
  if (pages >= CHECKPOINT_PAGES && !static_cast<LocalStorage*>(self)->checkpointer_->due())
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void LocalStorage::settleCheckpoints() { checkpointer_->settle(); }

LocalStorage::Version LocalStorage::version() {
  std::lock_guard lock(mutex_);
  std::int64_t others = 0;
  int rc = sqlite3_step(dataVersion_);
  if (rc == SQLITE_ROW) others = sqlite3_column_int64(dataVersion_, 0);
  sqlite3_reset(dataVersion_);
  if (rc != SQLITE_ROW) fail("PRAGMA data_version");
  return {handle_, writes_, others};
}

void LocalStorage::rollback() {
  ++writes_;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void LocalStorage::fail(std::string_view what) {
  throw StorageError("local storage: " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

void LocalStorage::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

sqlite3_stmt* LocalStorage::prepared(sqlite3_stmt*& slot, const char* sql, std::string_view what) {
  if (!slot && sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr) != SQLITE_OK) {
    sqlite3_finalize(slot);
    slot = nullptr;
    fail(what);
  }
  return slot;
}

std::optional<std::string> LocalStorage::getItem(std::string_view key) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt* raw = prepared(read_, "SELECT value FROM items WHERE key = ?1", "read");
  ResetOnExit reset{raw};
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("read");
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
}

void LocalStorage::setItem(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (writeLimit_ && value.size() > *writeLimit_) throw StorageError("local storage: quota exceeded");
  sqlite3_stmt* raw = prepared(write_, "INSERT OR REPLACE INTO items (key, value) VALUES (?1, ?2)", "write");
  ResetOnExit reset{raw};
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_text64(raw, 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (sqlite3_step(raw) == SQLITE_DONE) return;
  std::string text = std::string("local storage: write: ") + sqlite3_errmsg(db_);
  sqlite3_reset(raw);
  // A full disk or an I/O error may roll the whole transaction back; open
  // a fresh one so the caller's remaining steps (a smaller write) still
  // commit together.
  if (depth_ > 0 && sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  throw StorageError(text);
}

void LocalStorage::removeItem(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++writes_;
  sqlite3_stmt* raw = prepared(remove_, "DELETE FROM items WHERE key = ?1", "remove");
  ResetOnExit reset{raw};
  sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_DONE) fail("remove");
}

void LocalStorage::removeItemsWithPrefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  ++writes_;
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
    rollback();
    throw;
  }
  depth_ = 0;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = std::string("local storage: commit: ") + sqlite3_errmsg(db_);
    rollback();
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
