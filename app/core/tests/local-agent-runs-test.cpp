/*
 * Tests the local-agent command layer as the page uses it. The LocalRunCommands fixture replaces
 * the platform event sink with PageEvents, builds a LocalRunManager over the fixture's
 * dependencies, and registers its commands into a registry that tests invoke and wait on. A run is
 * started with "local-agent.start", observed through page events (waitFor blocks until a kind
 * shows up) and finished through the manager's wait, which returns the end payload. Covers event
 * numbering, approvals decided or cancelled by id, one run per workspace folder, error payloads,
 * approval policy rules, recording runs into stored chats, and start-up recovery of restore
 * points.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/core/chat-store.h"
#include "app/core/local-agent-runs.h"
#include "app/core/local-storage.h"
#include "app/core/run-recorder.h"
#include "app/core/tests/local-agent-test-util.h"
#include "shell/platform/platform.h"

namespace tavrine::app {
namespace {

using shell::testing::write_file;
using testing::LocalRunTest;
using testing::textAnswer;
using testing::toolCallAnswer;
namespace stdfs = std::filesystem;

// Collects what the commands push to the page.
class PageEvents : public shell::platform::EventSink {
 public:
  // Every event must arrive under the single name "local-agent.event". Payloads are kept in
  // arrival order, and notify_all wakes any waitFor call.
  void emit(const std::string& name, const std::string& payloadJson) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(name, "local-agent.event");
    events_.push_back(Json::parse(payloadJson));
    cv_.notify_all();
  }
  // Waits for the first event of that kind.
  Json waitFor(const std::string& kind) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json found;
    cv_.wait(lock, [&] {
      for (const auto& e : events_)
        if (e["kind"] == kind) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the run is still
  // emitting.
  std::vector<Json> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

class LocalRunCommands : public LocalRunTest {
 protected:
  // Order matters: the base fixture must be set up before deps() is used, and the sink must be
  // swapped in before the manager exists so that none of its events are missed. The old sink is
  // kept for TearDown.
  void SetUp() override {
    LocalRunTest::SetUp();
    saved_ = shell::platform::services().events;
    shell::platform::services().events = &page_;
    manager_ = std::make_unique<LocalRunManager>(deps());
    registerLocalAgentCommands(commands_, *manager_);
  }
  // The manager is destroyed while page_ is still the sink, so any event emitted during shutdown
  // reaches a live object.
  void TearDown() override {
    manager_.reset();
    shell::platform::services().events = saved_;
    LocalRunTest::TearDown();
  }

  // The result value is dumped and parsed back so tests compare plain Json; a failed command is
  // reported with its error text.
  Json call(const std::string& name, const Json& args) {
    shell::CommandResult r = commands_.invokeAndWait(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return Json::parse(r.value.dump());
  }
  std::string error(const std::string& name, const Json& args) {
    shell::CommandResult r = commands_.invokeAndWait(name, args);
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  // Starts an "auto" run in the fixture's folder and returns the run id that the command hands
  // back.
  std::string start() {
    Json session = {{"rootId", rootId_}, {"folderName", "proj"}, {"prompt", "go"}, {"approvalPolicy", "auto"}};
    return call("local-agent.start", {{"session", session}, {"deployment", {{"url", "https://runner.example"}}}})["id"];
  }

  PageEvents page_;
  shell::platform::EventSink* saved_ = nullptr;
  std::unique_ptr<LocalRunManager> manager_;
  shell::CommandRegistry commands_;
};

// Every event carries the run id and a seq that counts up from 0 with no gaps. Because a file was
// written, "restore" comes just before "end", and the end payload equals what wait() returns.
TEST_F(LocalRunCommands, EventsArriveInSequenceAndEndWithTheResult) {
  runner_.add(toolCallAnswer("write_file", {{"path", "a.txt"}, {"contents", "a"}}, "c1"));
  runner_.add(textAnswer("Done"));
  std::string id = start();
  Json end = manager_->wait(id);
  EXPECT_EQ(end["result"]["type"], "done");
  EXPECT_EQ(end["result"]["message"], "Done");
  std::vector<Json> events = page_.all();
  ASSERT_GT(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], id);
    EXPECT_EQ(events[i]["seq"], i);
  }
  EXPECT_EQ(events.front()["kind"], "local_state");
  EXPECT_EQ(events[events.size() - 2]["kind"], "restore");
  EXPECT_EQ(events.back()["kind"], "end");
  EXPECT_EQ(events.back()["payload"], end);
}

// Both cases delete a folder, which asks for approval even under "auto". A decision other than the
// accepted words, or one for an unknown call id, is rejected while the call is still pending, and
// once the run has ended any decision is rejected. Denying ends in "done" and cancelling ends in
// "stopped", and the folder survives both.
TEST_F(LocalRunCommands, PendingApprovalIsDecidedOrCancelledById) {
  struct Case {
    bool cancel;
    std::string endType;
  } cases[] = {{false, "done"}, {true, "stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endType);
    write_file(ws_ / "dir/x.txt", "x");
    runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c1"));
    runner_.add(textAnswer("Done"));
    // Clears the previous case's events so waitFor cannot match its old approval.
    page_.clear();
    std::string id = start();
    Json approval = page_.waitFor("approval");
    EXPECT_EQ(approval["payload"],
              Json({{"id", "c1"}, {"name", "delete_file"}, {"arguments", R"({"path":"dir"})"}, {"local", true}}));
    EXPECT_EQ(error("local-agent.decide", {{"id", id}, {"callId", "c1"}, {"decision", "yes"}}),
              "Invalid approval decision");
    EXPECT_EQ(error("local-agent.decide", {{"id", id}, {"callId", "other"}, {"decision", "approved"}}),
              "This approval is no longer pending");
    if (c.cancel)
      call("local-agent.cancel", {{"id", id}});
    else
      call("local-agent.decide", {{"id", id}, {"callId", "c1"}, {"decision", "denied"}});
    EXPECT_EQ(manager_->wait(id)["result"]["type"], c.endType);
    EXPECT_EQ(error("local-agent.decide", {{"id", id}, {"callId", "c1"}, {"decision", "approved"}}),
              "This approval is no longer pending");
    EXPECT_TRUE(stdfs::exists(ws_ / "dir/x.txt"));
  }
  EXPECT_EQ(error("local-agent.cancel", {{"id", "nope"}}), "No local run with id nope");
}

// The refusal happens while the first run is paused on approval, even though the second request
// names a different chat. Once the first run ends, the folder is free again.
TEST_F(LocalRunCommands, ASecondRunInTheSameFolderIsRefusedWhileTheFirstRuns) {
  write_file(ws_ / "dir/x.txt", "x");
  runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c1"));
  runner_.add(textAnswer("Done"));
  std::string first = start();
  page_.waitFor("approval");
  EXPECT_EQ(error("local-agent.start", {{"session", {{"rootId", rootId_}, {"id", "another-chat"}, {"prompt", "go"}}},
                                        {"deployment", {{"url", "https://runner.example"}}}}),
            "Another chat is already running in this workspace.");
  call("local-agent.decide", {{"id", first}, {"callId", "c1"}, {"decision", "denied"}});
  EXPECT_EQ(manager_->wait(first)["result"]["type"], "done");
  // Free again once the first run has ended.
  runner_.add(textAnswer("Again"));
  EXPECT_EQ(manager_->wait(start())["result"]["type"], "done");
}

// The end payload keeps the error text, the error's type name and its suggested action, so the
// page can offer that action.
TEST_F(LocalRunCommands, FailedRunEndsWithTheErrorAndItsName) {
  checkFailure_ = std::make_exception_ptr(RunnerCompatibilityError("Update the desktop", "update-desktop"));
  std::string id = start();
  EXPECT_EQ(
      manager_->wait(id),
      Json({{"error", "Update the desktop"}, {"name", "RunnerCompatibilityError"}, {"action", "update-desktop"}}));
}

// An explicit "auto" or "supervised" wins, fromScratch without a policy gives "auto", and an empty
// session or an unknown value falls back to "supervised".
TEST_F(LocalRunCommands, ApprovalPolicyCommand) {
  struct Case {
    Json session;
    std::string policy;
  } cases[] = {
      {Json::object(), "supervised"},
      {{{"fromScratch", true}}, "auto"},
      {{{"fromScratch", true}, {"approvalPolicy", "supervised"}}, "supervised"},
      {{{"approvalPolicy", "auto"}}, "auto"},
      {{{"approvalPolicy", "other"}}, "supervised"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("local-agent.localApprovalPolicy", {{"session", c.session}}), c.policy) << c.session;
}

}  // namespace
// Builds its own manager backed by storage; page events still reach page_ because SetUp swapped
// the sink. The chat is read right after the approval event arrives and already shows
// "awaiting_approval", so the record is written before the page is notified.
TEST_F(LocalRunCommands, APageRunIsRecordedInItsChatBeforeThePageHearsAndListedWhileItWaits) {
  testing::TempDir dir;
  LocalStorage storage(dir.path() / "store");
  LocalRunManager manager(deps(), &storage);
  shell::CommandRegistry commands;
  registerLocalAgentCommands(commands, manager);
  const Json created = createChat(storage, "go", ComposerDraft{});
  const std::string chatId = created["id"];
  write_file(ws_ / "dir/x.txt", "x");
  runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c1"));
  runner_.add(textAnswer("Done"));
  const Json session = {{"id", chatId},
                        {"rootId", rootId_},
                        {"folderName", "proj"},
                        {"prompt", "go"},
                        {"approvalPolicy", "supervised"},
                        {"messages", {{{"role", "user"}, {"content", "go"}}}}};
  shell::CommandResult started = commands.invokeAndWait(
      "local-agent.start", {{"session", session}, {"turn", true}, {"deployment", {{"url", "https://runner.example"}}}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string id = started.value["id"];

  page_.waitFor("approval");
  Json chat = *storedChat(storage, chatId);
  EXPECT_EQ(chat["localRun"]["status"], "awaiting_approval");
  EXPECT_EQ(chat["localRun"]["pendingApproval"]["id"], "c1");
  EXPECT_EQ(chat["target"], "local");
  // The runs listing exposes the waiting run with its chat id and the pending call.
  const Json runs = Json::parse(commands.invokeAndWait("local-agent.runs", Json::object()).value.dump());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], id);
  EXPECT_EQ(runs[0]["chatId"], chatId);
  EXPECT_EQ(runs[0]["pendingApproval"]["id"], "c1");

  manager.decide(id, "c1", "approved");
  EXPECT_EQ(manager.wait(id)["result"]["type"], "done");
  chat = *storedChat(storage, chatId);
  EXPECT_EQ(chat["localRun"]["status"], "done");
  EXPECT_EQ(chat["messages"].back()["content"], "Done");
  // The restore point names the deleted folder. updatedAt is only required not to go backwards,
  // since both writes can fall within the same clock tick.
  EXPECT_EQ(chat["localSnapshot"]["affected"], Json({"dir"}));
  EXPECT_GE(chat["updatedAt"].get<std::int64_t>(), created["updatedAt"].get<std::int64_t>());
  // Once the run ends it is no longer listed, and resume finds nothing for the chat.
  EXPECT_TRUE(commands.invokeAndWait("local-agent.runs", Json::object()).value.empty());
  // Nothing left to pick up.
  EXPECT_TRUE(commands
                  .invokeAndWait("local-agent.resume",
                                 {{"chatId", chatId}, {"deployment", {{"url", "https://runner.example"}}}})
                  .value.is_null());
}

// At start-up every chat's restore point is taken from the snapshots on
// disk: one the run left is stored, a stale one removed, and a chat whose
// folder cannot be asked about (or that has no run) is left alone.
TEST_F(LocalRunCommands, RecoveryAtStartUpRefreshesEveryChatsRestorePoint) {
  LocalStorage& storage = localStorage();
  // Writes through the files service under run "r-a", so a snapshot for that run exists on disk
  // with "a.txt" affected.
  deps().files->call("fs_write", {{"rootId", rootId_}, {"runId", "r-a"}, {"path", "a.txt"}, {"contents", "a"}});
  // Run "r-b" never wrote anything, so no snapshot for it exists and recovery should drop this
  // record.
  const Json stale{{"rootId", rootId_}, {"runId", "r-b"}, {"affected", {"gone.txt"}}};
  // This root id names no registered folder, so its snapshot cannot be checked and must be left as
  // it is.
  const Json unreachable{{"rootId", "0123abcd"}, {"runId", "r-c"}, {"affected", {"kept.txt"}}};
  // Each case's fields are merged into a freshly created chat. snapshotAfter is the localSnapshot
  // expected after recovery, where nullptr means removed.
  struct Chat {
    Json fields;
    Json snapshotAfter;
  } chats[] = {
      {{{"rootId", rootId_}, {"localRun", {{"runId", "r-a"}, {"status", "done"}}}},
       {{"rootId", rootId_}, {"runId", "r-a"}, {"affected", {"a.txt"}}}},
      {{{"rootId", rootId_}, {"localRun", {{"runId", "r-b"}, {"status", "done"}}}, {"localSnapshot", stale}}, nullptr},
      {{{"rootId", "0123abcd"}, {"localRun", {{"runId", "r-c"}, {"status", "done"}}}, {"localSnapshot", unreachable}},
       unreachable},
      {{{"rootId", rootId_}, {"localSnapshot", stale}}, stale},
  };
  std::vector<std::string> ids;
  for (const Chat& c : chats) {
    ids.push_back(createChat(storage, "go", ComposerDraft{})["id"]);
    changeChat(storage, ids.back(), [&c](Json& chat) {
      chat.update(c.fields);
      return ChatSave::InPlace;
    });
  }
  // In the store's order, which lists the newest chat first.
  EXPECT_EQ(call("local-agent.recoverPersistedLocalRuns", Json::object()), Json({{"changed", {ids[1], ids[0]}}}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json chat = *storedChat(storage, ids[i]);
    EXPECT_EQ(chat.value("localSnapshot", Json()), chats[i].snapshotAfter) << i;
    // The run's own copy follows where the record changed.
    if (i < 2) EXPECT_EQ(chat["localRun"].value("snapshot", Json()), chats[i].snapshotAfter) << i;
  }
  // Nothing new on disk: nothing is written again.
  EXPECT_EQ(call("local-agent.recoverPersistedLocalRuns", Json::object()), Json({{"changed", Json::array()}}));
}

// An explicit policy is used as stored. A non-explicit "auto" on an existing folder becomes
// "supervised" only for the local target, while a scratch chat keeps "auto". Without the explicit
// flag, a stored "supervised" is kept, and a chat with no policy at all gets "supervised".
TEST(LocalRunChats, TheApprovalPolicyOfAStoredChat) {
  struct Case {
    Json chat;
    const char* target;
    const char* policy;
  } cases[] = {
      {{{"approvalPolicy", "auto"}, {"approvalPolicyExplicit", true}, {"mode", "existing"}}, "local", "auto"},
      {{{"approvalPolicy", "supervised"}, {"approvalPolicyExplicit", true}}, "cloud", "supervised"},
      {{{"approvalPolicy", "auto"}, {"approvalPolicyExplicit", false}, {"mode", "existing"}}, "local", "supervised"},
      {{{"approvalPolicy", "auto"}, {"approvalPolicyExplicit", false}, {"mode", "existing"}}, "cloud", "auto"},
      {{{"approvalPolicy", "auto"}, {"approvalPolicyExplicit", false}, {"mode", "scratch"}}, "local", "auto"},
      // Older chats without the field: a supervised choice was the user's.
      {{{"approvalPolicy", "supervised"}, {"mode", "scratch"}}, "local", "supervised"},
      {{{"mode", "existing"}}, "local", "supervised"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(approvalPolicyForChat(c.chat, c.target), c.policy) << c.chat.dump() << " " << c.target;
}

}  // namespace tavrine::app
