// What every run of the desktop (local or cloud) holds while it runs, and
// the table of runs a manager keeps: each run on its own thread, its events
// to the page in order, its end waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/core/folder-lock.h"
#include "base/abort.h"
#include "base/errors.h"
#include "base/json.h"

namespace tavrine::app {

// A run's hold on its chat and folder: the chat's entry in this process's
// active runs and the folder's lock across processes, so that the window
// and a terminal never run agents in the same folder at once. Released by
// release() or the destructor, the folder first.
class RunSlot {
 public:
  // Throws WORKSPACE_BUSY_MESSAGE when the chat already runs in this process
  // or another holder has the folder.
  RunSlot(std::string chatKey, const std::string& rootId);
  ~RunSlot() { release(); }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  void release();

 private:
  std::string chatKey_;
  std::optional<FolderLock> folderLock_;
  bool held_ = false;
};

class LocalStorage;

// What both managers' resume() and retry() share. resumeChat: when the
// stored chat `chatId` has a run to pick up (`recoverable`), answers what
// `start` answers for it; nullopt when it has none or `start` finds its
// folder busy (WORKSPACE_BUSY_MESSAGE). chatToRetry: the stored chat, with
// `model` (when given) stored in it first; throws "No chat with id <id>".
std::optional<std::string> resumeChat(LocalStorage& storage, const std::string& chatId,
                                      bool (*recoverable)(const Json& chat),
                                      const std::function<std::string(const Json& chat)>& start);
Json chatToRetry(LocalStorage& storage, const std::string& chatId, const std::string& model);

// Receives a run's events, {id, seq, kind, payload}, on the run's thread,
// each its own to keep (a run's state is handed over, not copied).
using RunEventSink = std::function<void(Json event)>;

// What a manager stores in the run's chat (the session's chat id) before
// each event goes out. Events: what the events report (the run's state,
// transcript, snapshot or cloud record, and at the end its transcript,
// touching the chat). NewTurn: also, once the folder is claimed and before
// the run starts, the records a new turn begins with.
enum class RunRecording { None, Events, NewTurn };

// What a manager's run entries share.
struct RunEntry {
  std::string id;
  std::string chatId;  // empty when the run names no chat
  std::string rootId;
  AbortController controller;
  std::thread thread;

  std::mutex emitMutex;  // one event at a time, in sequence
  RunEventSink sink;
  std::int64_t seq = 0;

  std::optional<RunSlot> slot;  // the chat and folder, until the run ends

  std::mutex stateMutex;
  std::condition_variable endedCv;
  bool ended = false;
  Json end;
  // Under stateMutex, kept by emit(): the approval the run waits on (null
  // when none) and the answer text streamed since the step began, so a page
  // that opens while the run goes on can show both.
  Json pendingApproval;
  std::string streamed;

  void emit(const std::string& kind, Json payload);
  // Forgets the pending approval once it was answered.
  void answered(const std::string& callId);
  // {id, chatId, rootId, pendingApproval, streamed}.
  Json describe();
  // The run's last act on its thread: frees the chat and folder (before
  // anyone hears that the run ended), sends "end" with `endPayload`, drops
  // the sink and wakes the waiters. `whileEnding` runs under the state lock
  // just before the run counts as ended.
  void finish(Json endPayload, const std::function<void()>& whileEnding = {});
};

// The runs of one manager by id. `Entry` derives from RunEntry.
template <class Entry>
class RunTable {
 public:
  // `kind` names the runs in "No <kind> run with id <id>".
  explicit RunTable(std::string kind) : kind_(std::move(kind)) {}

  // Registers the entry and runs `body` on its thread. Threads of runs that
  // ended are joined first, which frees them at once.
  template <class Body>
  void start(const std::shared_ptr<Entry>& entry, Body&& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, run] : runs_) {
      bool ended = false;
      {
        std::lock_guard<std::mutex> state(run->stateMutex);
        ended = run->ended;
      }
      if (ended && run->thread.joinable()) run->thread.join();
    }
    runs_.emplace(entry->id, entry);
    entry->thread = std::thread(std::forward<Body>(body));
  }

  std::shared_ptr<Entry> find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) throw Error("No " + kind_ + " run with id " + id);
    return it->second;
  }

  // Waits for the run's end and answers the payload of its "end" event.
  Json wait(const std::string& id) {
    auto entry = find(id);
    Json end;
    {
      std::unique_lock<std::mutex> lock(entry->stateMutex);
      entry->endedCv.wait(lock, [&] { return entry->ended; });
      end = entry->end;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry->thread.joinable() && entry->thread.get_id() != std::this_thread::get_id()) entry->thread.join();
    return end;
  }

  // The runs that have not ended, described.
  Json list() {
    std::map<std::string, std::shared_ptr<Entry>> runs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs = runs_;
    }
    Json out = Json::array();
    for (auto& [id, entry] : runs) {
      Json described = entry->describe();
      if (!described.is_null()) out.push_back(std::move(described));
    }
    return out;
  }

  // Aborts every run with `reason` (null: a plain abort) and waits for
  // their threads.
  void stopAll(const std::exception_ptr& reason = nullptr) {
    std::map<std::string, std::shared_ptr<Entry>> runs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs = runs_;
    }
    for (auto& [id, entry] : runs) entry->controller.abort(reason);
    for (auto& [id, entry] : runs)
      if (entry->thread.joinable()) entry->thread.join();
  }

 private:
  std::string kind_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> runs_;
};

}  // namespace tavrine::app
