// The run recorder: what it stores equals the events recorded one by one,
// however they are batched; a step costs one write; and a run killed at any
// moment leaves a chat that agrees with itself and can be resumed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/local-storage.h"
#include "app/core/run-recorder.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"

namespace tavrine::app {
namespace {

// Roles alternate starting with user. For example, transcript(2, "x") gives user "x0" and then
// assistant "x1".
Json transcript(int n, const std::string& tag = "") {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", tag + std::to_string(i)}});
  return list;
}

Json event(const std::string& kind, Json payload = Json::object()) {
  return {{"kind", kind}, {"payload", std::move(payload)}};
}

// Builds a local_state event whose agent state holds a transcript of the given length.
// pendingApproval is set only when pending is not null.
Json state(const std::string& status, int messages, Json pending = nullptr, const std::string& runId = "r1") {
  Json payload = {{"runId", runId},
                  {"rootId", "root"},
                  {"status", status},
                  {"state", {{"messages", transcript(messages)}, {"pendingToolCalls", Json::array()}, {"turns", 1}}}};
  if (!pending.is_null()) payload["pendingApproval"] = pending;
  return event("local_state", std::move(payload));
}

Json messages(int n, const std::string& tag = "") { return event("messages", {{"messages", transcript(n, tag)}}); }

// A step as the run reports it: its state, what it showed, its transcript.
std::vector<Json> step(int messageCount) {
  return {state("running", messageCount), event("tool_call", {{"name", "read_file"}, {"args", "{}"}}),
          event("tool_result", {{"name", "read_file"}, {"text", "x"}}), messages(messageCount)};
}

std::vector<Json> concat(std::initializer_list<std::vector<Json>> parts) {
  std::vector<Json> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Json CALL = {{"id", "call_1"}, {"name", "write_file"}, {"arguments", "{}"}};

struct Sequence {
  const char* name;
  std::vector<Json> events;
};

// Each sequence is one run's event stream: a normal finish, an approval, a stop with a pending
// call, states from another run id, a transcript that differs from the state, and a failure before
// any state.
std::vector<Sequence> sequences() {
  return {
      {"steps to the end", concat({{state("starting", 2)},
                                   step(3),
                                   step(5),
                                   {state("done", 5), event("done", {{"text", "ok"}}),
                                    event("restore", {{"rootId", "root"}, {"runId", "r1"}, {"affected", {"a.txt"}}}),
                                    event("end", {{"result", {{"type", "done"}, {"messages", transcript(5)}}}})}})},
      {"an approval", concat({{state("starting", 2), state("awaiting_approval", 3, CALL), messages(3),
                               event("approval", CALL), state("running", 3, CALL)},
                              step(4)})},
      {"a stop with a call pending",
       concat({{state("starting", 2)},
               step(3),
               {state("stopped", 3, CALL), event("stopped"),
                event("end", {{"result", {{"type", "stopped"}, {"messages", transcript(3)}}}})}})},
      {"a state of another run", concat({{state("starting", 2), state("running", 3, nullptr, "r2"), messages(3)},
                                         step(4),
                                         {state("running", 5, nullptr, "r2"), messages(5)}})},
      {"a transcript unlike the state's", {state("starting", 2), state("running", 3), messages(3, "other")}},
      {"a run that failed before its state",
       {event("local_state", {{"runId", nullptr}, {"rootId", "root"}, {"status", "error"}, {"state", nullptr}}),
        event("end", {{"error", "unreachable"}})}},
  };
}

// Every way to hand the events over used here: all at once, one by one, and
// in two parts cut at each place.
std::vector<std::vector<std::deque<Json>>> batchings(const std::vector<Json>& events) {
  // For n events this gives 1 + n batchings. For three events: [e0][e1][e2], then ([], [e0 e1
  // e2]), ([e0], [e1 e2]) and ([e0 e1], [e2]). The cut at 0 hands over an empty batch first.
  std::vector<std::vector<std::deque<Json>>> out;
  std::vector<std::deque<Json>> single;
  for (const auto& e : events) single.push_back({e});
  out.push_back(single);
  for (std::size_t cut = 0; cut < events.size(); ++cut)
    out.push_back({std::deque<Json>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut)),
                   std::deque<Json>(events.begin() + static_cast<std::ptrdiff_t>(cut), events.end())});
  return out;
}

const std::string ID = "run";

// A store holding the run's chat after a newer one, as a front-end leaves it
// before the run starts (the run's end touches its chat and so reorders
// them).
void prepare(LocalStorage& storage) {
  // The newer chat has updatedAt 200 and the run's chat 100, so any write that touches the run's
  // chat changes their order.
  Json chats = Json::array();
  chats.push_back({{"id", "newer"}, {"target", "local"}, {"messages", Json::array()}, {"updatedAt", 200}});
  chats.push_back({{"id", ID},
                   {"target", "local"},
                   {"root", "/w/app"},
                   {"rootId", "root"},
                   {"messages", transcript(1)},
                   {"updatedAt", 100},
                   {"localRun", {{"runId", "r1"}, {"rootId", "root"}, {"status", "starting"}}}});
  // An ASSERT inside a void helper only returns from the helper; the calling test carries on.
  ASSERT_TRUE(saveChats(storage, chats));
}

// Gives JSON null when no stored chat has the run's id.
Json storedChat(LocalStorage& storage) {
  for (const auto& chat : loadChats(storage))
    if (chat["id"] == ID) return chat;
  return nullptr;
}

// The stored chats without the times of the writes.
Json stored(LocalStorage& storage) {
  // Write times are removed from each chat and its localRun, so two stores fed the same events
  // compare equal.
  Json chats = loadChats(storage);
  for (auto& chat : chats) {
    chat.erase("updatedAt");
    if (chat.contains("localRun")) chat["localRun"].erase("updatedAt");
  }
  return chats;
}

// The reference store is fed each event by itself; an end carrying a result goes to
// setChatMessages instead. Every batching through the recorder must then produce the same stored
// chats. The file counter gives each store its own file.
TEST(RunRecorder, StoresWhatTheEventsOneByOneStore) {
  testing::TempDir dir;
  int file = 0;
  for (const auto& sequence : sequences()) {
    LocalStorage reference(dir.path() / ("s" + std::to_string(file++)));
    prepare(reference);
    for (const auto& e : sequence.events) {
      const Json& payload = e["payload"];
      if (e["kind"] == "end" && payload.contains("result"))
        setChatMessages(reference, ID, payload["result"]["messages"], true);
      else
        recordLocalRunEvent(reference, ID, e["kind"].get<std::string>(), payload);
    }
    const Json expected = stored(reference);

    for (const auto& batches : batchings(sequence.events)) {
      LocalStorage storage(dir.path() / ("s" + std::to_string(file++)));
      prepare(storage);
      LocalRunRecorder recorder(storage, ID);
      std::string shape;
      for (const auto& batch : batches) {
        recorder.record(batch);
        shape += std::to_string(batch.size()) + " ";
      }
      EXPECT_EQ(stored(storage), expected) << sequence.name << ", batches of " << shape;
    }
  }
}

// The step's four events are split four different ways. After every batch, the chat's messages
// must equal the run state's messages. Whatever the split, the count is four writes: one for the
// starting state and one for each of the steps of length 3, 4 and 5.
TEST(RunRecorder, AStepIsOneWriteAndEachWriteAgrees) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // batch sizes of the step's four events
  };
  const std::vector<Case> cases = {
      {"together", {4}}, {"state apart", {1, 3}}, {"one by one", {1, 1, 1, 1}}, {"transcript apart", {3, 1}}};
  int file = 0;
  for (const auto& c : cases) {
    LocalStorage storage(dir.path() / ("w" + std::to_string(file++)));
    prepare(storage);
    LocalRunRecorder recorder(storage, ID);
    recorder.record({state("starting", 2)});
    for (int n = 3; n <= 5; ++n) {
      std::vector<Json> events = step(n);
      std::size_t at = 0;
      for (std::size_t size : c.cuts) {
        recorder.record(std::deque<Json>(events.begin() + static_cast<std::ptrdiff_t>(at),
                                         events.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
        const Json chat = storedChat(storage);
        EXPECT_EQ(chat["messages"], chat["localRun"]["agentState"]["messages"]) << c.name << ", step " << n;
      }
    }
    EXPECT_EQ(recorder.writes(), 4u) << c.name;
  }
}

// Child: resumes the stored run and records step after step, each step's
// state and transcript handed over apart, writing each stored step's
// transcript length to `ackFd`. Never returns.
[[noreturn]] void recordSteps(const std::filesystem::path& file, int ackFd) {
  LocalStorage storage(file);
  // Starting from the stored transcript length lets each new child continue where the previous
  // killed child stopped.
  int n = static_cast<int>(storedChat(storage)["localRun"]["agentState"]["messages"].size());
  LocalRunRecorder recorder(storage, ID);
  recorder.record({state("running", n)});
  // Each pass records a step one message longer than the last, until MAX_CHAT_MESSAGES is reached.
  while (++n < MAX_CHAT_MESSAGES) {
    std::vector<Json> events = step(n);
    recorder.record({events[0]});
    recorder.record({events[1], events[2], events[3]});
    // The acknowledgement is sent only after both records have returned. A failed pipe write ends
    // the child with status 4.
    if (write(ackFd, &n, sizeof n) != sizeof n) _exit(4);
  }
  // After the cap, the child closes the pipe and then waits forever. The parent's SIGKILL
  // therefore always finds it alive, which the WIFSIGNALED check relies on.
  close(ackFd);
  for (;;) pause();
}

// The store starts with a two-message state and transcript, so acked starts at 2. Each of the six
// rounds resumes the run in a child, kills it at a random point and checks what was left.
TEST(RunRecorder, AKilledRunLeavesAResumableChatThatAgrees) {
  testing::TempDir dir;
  auto file = dir.path() / "local-storage.sqlite3";
  {
    LocalStorage storage(file);
    prepare(storage);
    LocalRunRecorder(storage, ID).record({state("starting", 2), messages(2)});
  }
  std::mt19937 random(std::random_device{}());
  int acked = 2;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child branch never returns, so only the parent runs the code below it.
    if (child == 0) {
      close(fds[0]);
      recordSteps(file, fds[1]);
    }
    // The parent closes its write end, so its reads hit end-of-file once the child is dead.
    close(fds[1]);
    // The parent waits for between 1 and 15 acknowledgements, then sleeps under 2 ms before the
    // kill, so the kill lands at varied moments.
    int steps = static_cast<int>(random() % 15) + 1;
    for (int i = 0, n = 0; i < steps && read(fds[0], &n, sizeof n) == sizeof n; ++i) acked = n;
    usleep(static_cast<useconds_t>(random() % 2000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder stopped by itself: " << status;
    // Drains acknowledgements written before the kill; the loop ends at end-of-file.
    for (int n = 0; read(fds[0], &n, sizeof n) == sizeof n;) acked = n;
    close(fds[0]);

    LocalStorage storage(file);
    const Json chat = storedChat(storage);
    EXPECT_TRUE(isRecoverableLocalChat(chat)) << chat["localRun"].dump();
    const Json& runMessages = chat["localRun"]["agentState"]["messages"];
    EXPECT_EQ(chat["messages"], runMessages) << "round " << round;
    // The step after the last acknowledged one may have been stored before
    // its acknowledgement was written.
    const auto length = static_cast<int>(runMessages.size());
    EXPECT_TRUE(length == acked || length == acked + 1) << length << " vs " << acked;
    // The next round counts from what was actually stored.
    acked = length;
  }
}

}  // namespace
// The expected record keeps only the workspace id and a list of previous session ids. The current
// session is appended, duplicates keep their first place and empty ids are dropped. Only the last
// twenty remain: s0 to s24 plus s25 make 26 ids, and s6 to s25 are kept.
TEST(RunRecorder, AFollowUpCloudTurnListsTheEarlierSessionsOnceAndKeepsTheWorkspace) {
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back("s" + std::to_string(i));
  struct Case {
    const char* name;
    Json cloud;
    Json expected;
  } cases[] = {
      {"no record", nullptr, Json::object()},
      {"a first turn's record",
       {{"workspaceId", "w1"}, {"sessionId", "s1"}, {"status", "done"}, {"appliedAt", 5}},
       {{"previousSessionIds", {"s1"}}, {"workspaceId", "w1"}}},
      {"a repeated id once",
       {{"workspaceId", "w1"}, {"sessionId", "s2"}, {"previousSessionIds", {"s1", "s2", "s1", ""}}},
       {{"previousSessionIds", {"s1", "s2"}}, {"workspaceId", "w1"}}},
      {"the last twenty",
       {{"sessionId", "s25"}, {"previousSessionIds", many}},
       {{"previousSessionIds",
         [&] {
           Json kept = Json::array();
           for (int i = 6; i <= 25; ++i) kept.push_back("s" + std::to_string(i));
           return kept;
         }()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(continuedCloudRecord(c.cloud), c.expected) << c.name;
}

// Only cloud chats with a workspace, or a workspace operation under way, count. They must be
// running, or done but not yet applied.
TEST(RunRecorder, ACloudChatIsRecoverableWhileItsRunIsUnfinished) {
  auto chat = [](Json cloud, const char* target = "cloud") {
    return Json{{"id", "c"}, {"root", "/w"}, {"target", target}, {"cloud", std::move(cloud)}};
  };
  struct Case {
    const char* name;
    Json chat;
    bool recoverable;
  } cases[] = {
      {"running", chat({{"workspaceId", "w"}, {"status", "running"}}), true},
      {"uploading, workspace on its way", chat({{"workspaceOperationId", "op"}}), true},
      {"done, not yet applied", chat({{"workspaceId", "w"}, {"status", "done"}}), true},
      {"done and applied", chat({{"workspaceId", "w"}, {"status", "done"}, {"appliedAt", 1}}), false},
      {"cancelled", chat({{"workspaceId", "w"}, {"status", "cancelled"}}), false},
      {"failed", chat({{"workspaceId", "w"}, {"status", "failed"}}), false},
      {"paused for credits", chat({{"workspaceId", "w"}, {"status", "awaiting_credits"}}), false},
      {"no workspace yet", chat({{"status", "running"}}), false},
      {"a local chat", chat({{"workspaceId", "w"}, {"status", "running"}}, "local"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRecoverableCloudChat(c.chat), c.recoverable) << c.name;
}

// The test expects one beginLocalTurn call to switch the chat to local, drop its cloud record and
// local snapshot, and start a fresh localRun at "starting" with a null agent state. The chat's
// updatedAt must stay unchanged.
TEST(RunRecorder, ANewLocalTurnStartsFromItsOwnRecordsInOneWrite) {
  testing::TempDir dir;
  LocalStorage storage(dir.path() / "store");
  ComposerDraft draft;
  draft.target = "cloud";
  const std::string id = createChat(storage, "go", draft)["id"];
  setChatCloud(storage, id, {{"workspaceId", "w"}});
  setChatLocalSnapshot(storage, id, {{"rootId", "root"}, {"runId", "old"}, {"affected", {"a"}}});
  setChatLocalRun(storage, id, {{"runId", "old"}, {"rootId", "root"}, {"status", "done"}}, true);
  const Json before = *storedChat(storage, id);

  beginLocalTurn(storage, id, transcript(1), "r2", "root", nullptr);
  const Json chat = *storedChat(storage, id);
  EXPECT_EQ(chat["messages"], transcript(1));
  EXPECT_EQ(chat["target"], "local");
  EXPECT_FALSE(chat.contains("cloud"));
  EXPECT_FALSE(chat.contains("localSnapshot"));
  Json run = chat["localRun"];
  run.erase("updatedAt");
  EXPECT_EQ(run, Json({{"runId", "r2"}, {"rootId", "root"}, {"status", "starting"}, {"agentState", nullptr}}));
  EXPECT_EQ(chat["updatedAt"], before["updatedAt"]);
}

}  // namespace tavrine::app
