/*
 * Writes what a local run reports into its chat record in the chat store. recordLocalRunEvent
 * applies one event through its own store call. LocalRunRecorder turns a batch of events into a
 * list of changes, marks the changes that later ones in the batch overwrite, and applies the rest
 * inside one changeChat call. Its counters persist across batches, so it can spot the "messages"
 * event that repeats a transcript already stored with a step's state. The remaining functions read
 * stored chats, open a local turn, and build the cloud record a follow-up turn starts from.
 */
#include "app/core/run-recorder.h"

#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "app/core/chat-store.h"

namespace tavrine::app {
namespace {

// A missing key gives "" rather than an empty optional.
std::string text(const Json& object, const char* key) {
  auto v = jsonString(object, key);
  return v ? *v : std::string();
}

const Json& member(const Json& object, const char* key) {
  // One shared null stands for every missing member, so chains such as member(member(p, "state"),
  // "messages") never throw.
  static const Json NONE;
  if (!object.is_object()) return NONE;
  auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

// The chat's local run record a "local_state" payload stands for; without
// its agent state when `withState` is false.
Json runRecord(const Json& payload, bool withState = true) {
  // Absent fields are stored as null. pendingApproval is only added when present, so a record
  // without one carries no such key.
  Json run = {{"runId", payload.value("runId", Json())},
              {"rootId", payload.value("rootId", Json())},
              {"status", payload.value("status", Json())}};
  if (withState) run["agentState"] = payload.value("state", Json());
  const Json& pending = member(payload, "pendingApproval");
  if (!pending.is_null()) run["pendingApproval"] = pending;
  return run;
}

Json snapshotRecord(const Json& payload) {
  return {{"rootId", payload.value("rootId", Json())},
          {"runId", payload.value("runId", Json())},
          {"affected", payload.value("affected", Json::array())}};
}

// One change a batch makes to the chat record, in the batch's order.
struct Change {
  // Changes keep pointers into the caller's payloads, so they are only valid while the batch's
  // events live.
  enum class Kind { Run, Messages, Snapshot } kind;
  const Json* source = nullptr;  // Run: the payload; Messages: the transcript
  bool touch = false;            // Messages: the run's end
  Json record;                   // Run, Snapshot: the record to store
  bool skip = false;
  bool withState = false;  // Run: the payload's agent state is stored
};

}  // namespace

void recordLocalRunEvent(LocalStorage& storage, const std::string& chatId, const std::string& kind,
                         const Json& payload) {
  // Payloads that are not objects are dropped for every kind.
  if (!payload.is_object()) return;
  if (kind == "local_state") {
    setChatLocalRun(storage, chatId, runRecord(payload), false);
  } else if (kind == "messages") {
    if (payload.contains("messages")) setChatMessages(storage, chatId, payload["messages"], false);
  } else if (kind == "restore") {
    setChatLocalSnapshot(storage, chatId, snapshotRecord(payload));
  }
}

LocalRunRecorder::LocalRunRecorder(LocalStorage& storage, std::string chatId)
    : storage_(storage), chatId_(std::move(chatId)) {}

bool LocalRunRecorder::record(const std::deque<Json>& events) {
  std::vector<Event> list;
  list.reserve(events.size());
  // An event without a payload points at member's shared null, which record() then skips as a
  // non-object.
  for (const Json& event : events) list.push_back({text(event, "kind"), &member(event, "payload")});
  return record(list);
}

bool LocalRunRecorder::record(const std::string& kind, const Json& payload) {
  const Event event{kind, &payload};
  return record(std::span<const Event>(&event, 1));
}

bool LocalRunRecorder::record(std::span<const Event> events) {
  std::vector<Change> changes;
  for (const Event& event : events) {
    const std::string& kind = event.kind;
    const Json& payload = *event.payload;
    if (!payload.is_object()) continue;
    if (kind == "local_state") {
      // Any state clears the repeat marker. It is set again below only when this state is a
      // step's.
      storedLength_.reset();
      const Json& transcript = member(member(payload, "state"), "messages");
      const std::string status = text(payload, "status");
      // Example: reported_ is 4 and the state's transcript has 6 messages while "running", so this
      // is a step. The same 6 messages under "done", or the very first state (reported_ still
      // unset), are not steps.
      const bool stepped = reported_ && transcript.is_array() && transcript.size() > *reported_ &&
                           (status == "running" || status == "awaiting_approval");
      // The first state only sets the baseline length.
      if (!reported_ && transcript.is_array()) reported_ = transcript.size();
      changes.push_back({Change::Kind::Run, &payload});
      if (stepped) {
        changes.push_back({Change::Kind::Messages, &transcript});
        storedLength_ = transcript.size();
        // The length and the last message are what the step's following "messages" is matched
        // against.
        storedLast_ = transcript.back();
      }
    } else if (kind == "messages") {
      auto it = payload.find("messages");
      if (it == payload.end()) continue;
      // Example: the state stored 6 messages ending in X. A "messages" of 6 ending in X writes
      // nothing, while 7 messages or a different last message is stored.
      const bool repeated =
          storedLength_ && it->is_array() && it->size() == *storedLength_ && it->back() == storedLast_;
      // Only the first "messages" after the state can count as its repeat.
      storedLength_.reset();
      if (it->is_array()) reported_ = it->size();
      if (!repeated) changes.push_back({Change::Kind::Messages, &*it});
    } else if (kind == "restore") {
      storedLength_.reset();
      changes.push_back({Change::Kind::Snapshot, nullptr, false, snapshotRecord(payload)});
    } else if (kind == "end") {
      storedLength_.reset();
      const Json& result = member(payload, "result");
      // Only an end whose result carries a transcript changes the chat, and that change is marked
      // to touch the chat's time.
      auto it = result.is_object() ? result.find("messages") : result.end();
      if (result.is_object() && it != result.end()) changes.push_back({Change::Kind::Messages, &*it, true});
    }
  }
  if (changes.empty()) return false;

  // Only what outlives the batch is copied: a transcript replaced later in
  // it is not stored, and a state followed by a later one of the same run
  // gives only its other fields (the later one brings the agent state).
  bool laterMessages = false;
  std::vector<const Json*> laterRuns;
  // The list is walked from the end, so each change already knows what follows it in the batch.
  for (std::size_t i = changes.size(); i-- > 0;) {
    Change& c = changes[i];
    if (c.kind == Change::Kind::Messages) {
      // An earlier transcript is dropped when a later one replaces it. A touching one is kept so
      // the chat's time still moves.
      c.skip = laterMessages && !c.touch;
      laterMessages = true;
    } else if (c.kind == Change::Kind::Run) {
      const Json& runId = member(*c.source, "runId");
      bool replaced = false;
      // Run ids are compared as JSON, so two states that both lack a runId also replace each
      // other.
      for (const Json* later : laterRuns) replaced = replaced || *later == runId;
      // The agent state is not copied into the record: the stored one is
      // brought in line with it, the transcript it shares not copied again.
      c.record = runRecord(*c.source, false);
      // Only the last state of each run id in the batch copies its agent state. Earlier ones still
      // apply their status and approval.
      c.withState = !replaced;
      laterRuns.push_back(&runId);
    }
  }

  bool written = changeChat(storage_, chatId_, [&](Json& chat) {
    // The save level only rises: Run and Snapshot lift Nothing to InPlace, and a touching
    // transcript makes Sorted, which later changes keep.
    ChatSave save = ChatSave::Nothing;
    for (Change& c : changes) {
      if (c.skip) continue;
      switch (c.kind) {
        case Change::Kind::Run:
          // When the record is refused, its state is not copied and the save level stays where it
          // was.
          if (!applyChatLocalRun(chat, std::move(c.record), false)) break;
          if (c.withState) assignKeeping(chat["localRun"]["agentState"], member(*c.source, "state"));
          if (save == ChatSave::Nothing) save = ChatSave::InPlace;
          break;
        case Change::Kind::Messages:
          applyChatMessages(chat, *c.source, c.touch);
          save = c.touch || save == ChatSave::Sorted ? ChatSave::Sorted : ChatSave::InPlace;
          break;
        case Change::Kind::Snapshot:
          applyChatLocalSnapshot(chat, c.record);
          if (save == ChatSave::Nothing) save = ChatSave::InPlace;
          break;
      }
    }
    return save;
  });
  // Only batches that changeChat reports as written count.
  if (written) ++writes_;
  return written;
}

std::optional<Json> storedChat(LocalStorage& storage, const std::string& id) {
  // The whole store is loaded, and the first object entry whose id matches is returned.
  Json chats = loadChats(storage);
  if (chats.is_array())
    for (Json& chat : chats)
      if (chat.is_object() && text(chat, "id") == id) return std::move(chat);
  return std::nullopt;
}

void beginLocalTurn(LocalStorage& storage, const std::string& chatId, const Json& messages, const std::string& runId,
                    const std::string& rootId, const Json& agentState) {
  changeChat(storage, chatId, [&](Json& chat) {
    // The transcript is applied without touching, and the run record is applied with true, in the
    // same write as the target switch.
    applyChatMessages(chat, messages, false);
    chat["target"] = "local";
    chat.erase("cloud");
    chat.erase("localSnapshot");
    applyChatLocalRun(
        chat, Json{{"runId", runId}, {"rootId", rootId}, {"status", "starting"}, {"agentState", agentState}}, true);
    return ChatSave::InPlace;
  });
}

Json continuedCloudRecord(const Json& cloud) {
  Json record = Json::object();
  if (!cloud.is_object()) return record;
  std::vector<std::string> ids;
  // Non-text and empty ids are skipped, and an id already seen is kept at its first position.
  auto add = [&ids](const Json& id) {
    if (!id.is_string() || id.get<std::string>().empty()) return;
    const std::string value = id.get<std::string>();
    for (const std::string& known : ids)
      if (known == value) return;
    ids.push_back(value);
  };
  const Json& previous = member(cloud, "previousSessionIds");
  if (previous.is_array())
    for (const Json& id : previous) add(id);
  add(member(cloud, "sessionId"));
  constexpr std::size_t KEPT = 20;
  // Example: 20 previous ids plus a new current one make 21, so the oldest is dropped.
  if (ids.size() > KEPT) ids.erase(ids.begin(), ids.end() - KEPT);
  if (!ids.empty()) record["previousSessionIds"] = ids;
  if (const Json& workspace = member(cloud, "workspaceId");
      workspace.is_string() && !workspace.get<std::string>().empty())
    record["workspaceId"] = workspace;
  return record;
}

bool isRecoverableCloudChat(const Json& chat) {
  if (!chat.is_object() || text(chat, "target") != "cloud") return false;
  const Json& cloud = member(chat, "cloud");
  // An empty cloud object, or a chat without a text root, cannot be resumed.
  if (!cloud.is_object() || cloud.empty() || !member(chat, "root").is_string()) return false;
  if (text(cloud, "workspaceId").empty() && text(cloud, "workspaceOperationId").empty()) return false;
  const std::string status = text(cloud, "status");
  if (status == "cancelled" || status == "failed" || status == "awaiting_credits") return false;
  // "done" stays recoverable until appliedAt is set to something other than null.
  return !(status == "done" && !member(cloud, "appliedAt").is_null());
}

bool isRecoverableLocalChat(const Json& chat) {
  // Any target except "cloud", including none, counts as local.
  if (!chat.is_object() || text(chat, "target") == "cloud") return false;
  if (!chat.contains("localRun") || !chat["localRun"].is_object()) return false;
  const Json& run = chat["localRun"];
  if (text(run, "runId").empty() || !chat.contains("root") || !chat["root"].is_string()) return false;
  std::string status = text(run, "status");
  if (status == "starting" || status == "running" || status == "awaiting_approval") return true;
  // A stopped run is only recoverable when its saved agent state still has pending tool calls.
  if (status != "stopped") return false;
  const Json state = run.value("agentState", Json());
  return state.is_object() && state.contains("pendingToolCalls") && state["pendingToolCalls"].is_array() &&
         !state["pendingToolCalls"].empty();
}

}  // namespace tavrine::app
