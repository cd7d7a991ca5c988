// Keeps a chat in step with what its local run reports: the run's state (so
// an interrupted run resumes), its transcript and its restorable snapshot.
// Both front-ends (the page's commands and the terminal) record through here.
#pragma once

#include <string>

#include "base/json-fwd.h"

namespace tavrine::app {

class LocalStorage;

// Stores one run event into the chat `chatId`: "local_state" as the chat's
// local run record (never over a record of another run), "messages" as its
// transcript (without touching its time), "restore" as its snapshot
// reference. Other kinds change nothing.
void recordLocalRunEvent(LocalStorage& storage, const std::string& chatId, const std::string& kind,
                         const Json& payload);

// A local chat whose run was interrupted: it has a folder and a run id, and
// the run is starting, running or awaiting approval, or stopped with tool
// calls still pending.
bool isRecoverableLocalChat(const Json& chat);

}  // namespace tavrine::app
