/*
 * Helpers a run manager uses around its run table: resuming or retrying a stored chat, the RunSlot
 * hold, and RunEntry, the shared record of one run. RunEntry::emit updates the approval and
 * streamed text under stateMutex, then numbers the event and passes it to the sink. finish ends
 * the run: it frees the hold, emits "end", detaches the sink and marks the entry ended for
 * waiters.
 */
#include "app/core/run-table.h"

#include "app/core/chat-store.h"
#include "app/core/local-agent-runs.h"
#include "app/core/run-locks.h"
#include "app/core/run-recorder.h"

namespace tavrine::app {

std::optional<std::string> resumeChat(LocalStorage& storage, const std::string& chatId,
                                      bool (*recoverable)(const Json& chat),
                                      const std::function<std::string(const Json& chat)>& start) {
  std::optional<Json> chat = storedChat(storage, chatId);
  // Gives nullopt when the chat is not stored or the predicate rejects it.
  if (!chat || !recoverable(*chat)) return std::nullopt;
  try {
    return start(*chat);
  } catch (const Error& e) {
    // A busy workspace means nothing was resumed. Every other error propagates.
    if (e.what() == WORKSPACE_BUSY_MESSAGE) return std::nullopt;
    throw;
  }
}

Json chatToRetry(LocalStorage& storage, const std::string& chatId, const std::string& model) {
  // An empty model leaves the stored one unchanged. The chat is read back after the change, so the
  // result carries the new model.
  if (!model.empty())
    changeChat(storage, chatId, [&model](Json& chat) {
      chat["model"] = model;
      return ChatSave::InPlace;
    });
  std::optional<Json> chat = storedChat(storage, chatId);
  if (!chat) throw Error("No chat with id " + chatId);
  return std::move(*chat);
}

RunSlot::RunSlot(std::string chatKey, const std::string& rootId) : chatKey_(std::move(chatKey)) {
  ActiveRun active;
  active.rootId = rootId;
  if (!activeRuns().claim(chatKey_, active)) throw Error(std::string(WORKSPACE_BUSY_MESSAGE));
  held_ = true;
  try {
    folderLock_ = FolderLock::tryAcquire(rootId);
  } catch (...) {
    release();
    throw;
  }
  if (!folderLock_) {
    release();
    throw Error(std::string(WORKSPACE_BUSY_MESSAGE));
  }
}

void RunSlot::release() {
  folderLock_.reset();
  if (held_) activeRuns().release(chatKey_);
  held_ = false;
}

void RunEntry::emit(const std::string& kind, Json payload) {
  // emitMutex is held across the sink call, so events reach the sink one at a time in seq order.
  std::lock_guard<std::mutex> lock(emitMutex);
  {
    std::lock_guard<std::mutex> state(stateMutex);
    if (kind == "approval") {
      pendingApproval = payload;
    } else if (kind == "approval_cancelled") {
      // The cancellation must name the pending approval's id, so a stale cancel leaves a newer
      // approval in place.
      if (pendingApproval.is_object() && payload.is_object() &&
          pendingApproval.value("id", Json()) == payload.value("id", Json()))
        pendingApproval = nullptr;
    } else if (kind == "assistant_delta") {
      if (auto piece = jsonString(payload, "text")) streamed += *piece;
    } else if (kind == "assistant_stream_reset" || kind == "assistant_stream_done" || kind == "assistant" ||
               kind == "tool_call") {
      streamed.clear();
    }
  }
  // Without a sink the state is still updated, but no seq number is used.
  if (!sink) return;
  Json event = {{"id", id}, {"seq", seq++}, {"kind", kind}};
  event["payload"] = std::move(payload);
  sink(std::move(event));
}

void RunEntry::answered(const std::string& callId) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (pendingApproval.is_object() && jsonString(pendingApproval, "id").value_or("") == callId)
    pendingApproval = nullptr;
}

Json RunEntry::describe() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // An ended run describes as null.
  if (ended) return nullptr;
  return {{"id", id},
          {"chatId", chatId.empty() ? Json() : Json(chatId)},
          {"rootId", rootId},
          {"pendingApproval", pendingApproval},
          {"streamed", streamed}};
}

void RunEntry::finish(Json endPayload, const std::function<void()>& whileEnding) {
  // The hold is released before "end" goes out, so a reader reacting to the end can already claim
  // the folder.
  slot.reset();
  emit("end", endPayload);
  {
    std::lock_guard<std::mutex> lock(emitMutex);
    // Clearing the sink under emitMutex makes any later emit update state only.
    sink = nullptr;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  // whileEnding runs before ended is set, under the same lock, so a waiter woken by the notify
  // sees its effects.
  if (whileEnding) whileEnding();
  ended = true;
  end = std::move(endPayload);
  endedCv.notify_all();
}

}  // namespace tavrine::app
