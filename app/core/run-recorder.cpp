#include "app/core/run-recorder.h"

#include "app/core/chat-store.h"
#include "base/json.h"

namespace tavrine::app {
namespace {

std::string text(const Json& object, const char* key) {
  auto v = jsonString(object, key);
  return v ? *v : std::string();
}

}  // namespace

void recordLocalRunEvent(LocalStorage& storage, const std::string& chatId, const std::string& kind,
                         const Json& payload) {
  if (!payload.is_object()) return;
  if (kind == "local_state") {
    Json run = {{"runId", payload.value("runId", Json())},
                {"rootId", payload.value("rootId", Json())},
                {"status", payload.value("status", Json())},
                {"agentState", payload.value("state", Json())}};
    if (payload.contains("pendingApproval") && !payload["pendingApproval"].is_null()) {
      run["pendingApproval"] = payload["pendingApproval"];
    }
    setChatLocalRun(storage, chatId, run, false);
  } else if (kind == "messages") {
    if (payload.contains("messages")) setChatMessages(storage, chatId, payload["messages"], false);
  } else if (kind == "restore") {
    setChatLocalSnapshot(storage, chatId,
                         Json{{"rootId", payload.value("rootId", Json())},
                              {"runId", payload.value("runId", Json())},
                              {"affected", payload.value("affected", Json::array())}});
  }
}

bool isRecoverableLocalChat(const Json& chat) {
  if (!chat.is_object() || text(chat, "target") == "cloud") return false;
  if (!chat.contains("localRun") || !chat["localRun"].is_object()) return false;
  const Json& run = chat["localRun"];
  if (text(run, "runId").empty() || !chat.contains("root") || !chat["root"].is_string()) return false;
  std::string status = text(run, "status");
  if (status == "starting" || status == "running" || status == "awaiting_approval") return true;
  if (status != "stopped") return false;
  const Json state = run.value("agentState", Json());
  return state.is_object() && state.contains("pendingToolCalls") && state["pendingToolCalls"].is_array() &&
         !state["pendingToolCalls"].empty();
}

}  // namespace tavrine::app
