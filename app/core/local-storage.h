// The desktop's local storage: string keys and string values in a SQLite
// file in the user's data folder. The window and the terminal front-end are
// separate processes that may share the file, so every read-modify-write
// runs inside transaction(), one BEGIN IMMEDIATE transaction that the other
// process waits for (busy timeout, WAL journal).
//
// A commit appends to the write-ahead log and returns without syncing (a
// killed process still leaves every returned commit whole). Copying the log
// back into the database, with its syncs, is left to a thread of the
// handle's own once the log has grown, so writers never wait for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrine::app {

// A failed storage operation. Writers treat any of them as a full quota.
class StorageError : public Error {
 public:
  using Error::Error;
};

class LocalStorage {
 public:
  // Opens (creating when missing) the database at `path` and its folder.
  explicit LocalStorage(const std::filesystem::path& path);
  ~LocalStorage();
  LocalStorage(const LocalStorage&) = delete;
  LocalStorage& operator=(const LocalStorage&) = delete;

  // $TAVRINE_DATA_DIR/local-storage.sqlite3 when that variable is set, else
  // dev.tavrine.desktop/local-storage.sqlite3 under $XDG_DATA_HOME (or
  // ~/.local/share).
  static std::filesystem::path defaultPath();

  std::optional<std::string> getItem(std::string_view key);
  // Throws StorageError when the value cannot be written.
  void setItem(std::string_view key, std::string_view value);
  void removeItem(std::string_view key);
  // Removes every key that begins with `prefix` (ASCII).
  void removeItemsWithPrefix(std::string_view prefix);

  // Runs `fn` as one transaction: committed when it returns, rolled back
  // when it throws (the exception goes on). Calls made from inside `fn` on
  // the same thread (a nested transaction() among them) join it; other
  // threads wait for it.
  void transaction(const std::function<void()>& fn);

  // What the database holds as this handle sees it, as a token: two equal
  // versions mean that nothing was written in between, through this handle
  // (a rolled back transaction counts as a write) or any other connection.
  // Read inside a transaction, it holds until the transaction ends.
  struct Version {
    std::uint64_t handle = 0;
    std::uint64_t writes = 0;
    std::int64_t others = 0;
    bool operator==(const Version&) const = default;
  };
  Version version();

  // Test hook: a setItem whose value is longer than `bytes` fails as a full
  // storage would. nullopt lifts the limit.
  void setWriteLimit(std::optional<std::size_t> bytes);
  // Test hook: waits until the log copies due so far are done.
  void settleCheckpoints();

  const std::filesystem::path& path() const { return path_; }

 private:
  class Checkpointer;

  void exec(const char* sql);
  // The statement for `sql`, prepared on first use and kept in `slot` until
  // the handle closes (each use resets it).
  sqlite3_stmt* prepared(sqlite3_stmt*& slot, const char* sql, std::string_view what);
  [[noreturn]] void fail(std::string_view what);
  void rollback();
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* dataVersion_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::recursive_mutex mutex_;
  int depth_ = 0;  // nesting of transaction() on the owning thread
  std::optional<std::size_t> writeLimit_;
  std::uint64_t handle_ = 0;
  std::uint64_t writes_ = 0;  // writes tried through this handle, and rollbacks
  std::unique_ptr<Checkpointer> checkpointer_;
};

// The process's storage at LocalStorage::defaultPath(), opened on first use.
LocalStorage& localStorage();

}  // namespace tavrine::app
