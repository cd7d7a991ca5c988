// Keeps a chat in step with what its local run reports: the run's state (so
// an interrupted run resumes), its transcript and its restorable snapshot.
// Both front-ends (the page's commands and the terminal) record through here.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"

namespace tavrine::app {

class LocalStorage;

// Stores one run event into the chat `chatId`: "local_state" as the chat's
// local run record (never over a record of another run), "messages" as its
// transcript (without touching its time), "restore" as its snapshot
// reference. Other kinds change nothing.
void recordLocalRunEvent(LocalStorage& storage, const std::string& chatId, const std::string& kind,
                         const Json& payload);

// Records one run's events into its chat as a front-end receives them, in
// batches (the events that waited together), each batch in one store write.
// What is stored after a batch is what recordLocalRunEvent would have left
// after its events one by one, plus "end": its result's transcript, touching
// the chat.
//
// A step's "local_state" is followed, after the step's own events, by a
// "messages" with the same transcript; the chat's transcript is stored with
// the state, and that "messages" then writes nothing. So a step costs one
// whole-store write even when its two events arrive apart, and every write
// leaves the chat's transcript and its run's state in agreement.
class LocalRunRecorder {
 public:
  LocalRunRecorder(LocalStorage& storage, std::string chatId);

  // `events` are {kind, payload} objects in the run's order. Answers whether
  // the store was written.
  bool record(const std::deque<Json>& events);
  // One event by itself, as record() of a batch of one (without wrapping
  // its payload in an event).
  bool record(const std::string& kind, const Json& payload);

  // Store writes so far.
  std::size_t writes() const { return writes_; }

 private:
  struct Event {
    std::string kind;
    const Json* payload;
  };
  bool record(std::span<const Event> events);

  LocalStorage& storage_;
  std::string chatId_;
  // The length of the transcript the run last reported (its first state's,
  // then each "messages"'): a state with more messages is a step's, and the
  // step's "messages" follows it.
  std::optional<std::size_t> reported_;
  // The transcript stored with the latest state, while no other event that
  // changes the chat has come since: its length and last message.
  std::optional<std::size_t> storedLength_;
  Json storedLast_;
  std::size_t writes_ = 0;
};

// The stored chat with `id`, if any.
std::optional<Json> storedChat(LocalStorage& storage, const std::string& id);

// The records a new local turn of `chatId` begins with, in one store
// write: its transcript `messages` (the chat's time unchanged), target
// "local", no cloud
// record, a local run record "starting" for `runId` with `agentState`
// (replacing any other) and no snapshot.
void beginLocalTurn(LocalStorage& storage, const std::string& chatId, const Json& messages, const std::string& runId,
                    const std::string& rootId, const Json& agentState);

// The cloud record a follow-up turn of a chat continues from: the chat's
// earlier session ids (its previous ones and its current one, each once,
// the last 20 kept) and its workspace; the current session itself is not
// carried over, so the turn makes a new one in the same workspace.
Json continuedCloudRecord(const Json& cloud);

// A cloud chat whose run can be picked up again: it has a folder and a
// workspace (or an operation making one), and its run is neither
// cancelled, failed, paused for credits nor done and applied.
bool isRecoverableCloudChat(const Json& chat);

// A local chat whose run was interrupted: it has a folder and a run id, and
// the run is starting, running or awaiting approval, or stopped with tool
// calls still pending.
bool isRecoverableLocalChat(const Json& chat);

}  // namespace tavrine::app
