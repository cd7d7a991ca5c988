/*
 * Exposes chat storage, chat helpers and run-lock queries to the page as named commands. Storage
 * commands are blocking and fetch their LocalStorage from the given accessor on each call, while
 * the chat helpers and lock queries are sync. Optional arguments are read leniently: a missing or
 * wrong-typed one becomes null, empty text or the command's default, while argString and argValue
 * read the required ones.
 */
#include "app/core/store-commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/core/chat-store.h"
#include "app/core/chat-utils.h"
#include "app/core/local-storage.h"
#include "app/core/run-locks.h"
#include "base/json.h"
#include "base/random.h"
#include "shell/command-registry.h"

namespace tavrine::app {

namespace {

using shell::argString;
using shell::argValue;

// An optional argument: absent gives nullptr.
Json optionalArg(const Json& args, const char* key) { return args.is_object() ? args.value(key, Json()) : Json(); }

// A key that is present is judged by truthy even when its value is null; only an absent key gives
// the fallback.
bool flagArg(const Json& args, const char* key, bool fallback) {
  if (!args.is_object() || !args.contains(key)) return fallback;
  return truthy(args[key]);
}

std::optional<ComposerDraft> draftArg(const Json& args) {
  Json draft = optionalArg(args, "draft");
  // A draft that is not an object counts as absent rather than as an error.
  if (!draft.is_object()) return std::nullopt;
  return ComposerDraft::fromJson(draft);
}

std::optional<std::string> optionalString(const Json& args, const char* key) {
  Json v = optionalArg(args, key);
  // A value that is not a string, such as a numeric id, gives nullopt rather than being converted.
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::string textArg(const Json& args, const char* key) {
  Json v = optionalArg(args, key);
  // Missing or non-string text becomes empty, so the helpers always get a string.
  return v.is_string() ? v.get<std::string>() : std::string();
}

void registerChatStore(shell::CommandRegistry& r, const std::function<LocalStorage&()>& storage) {
  // Captures the registry and accessor by reference only while registering; each command keeps its
  // own copy of the accessor and calls it per request.
  auto add = [&](const char* name, std::function<Json(LocalStorage&, const Json&)> fn) {
    r.addBlocking(std::string("chat-store.") + name,
                  [storage, fn = std::move(fn)](const Json& args) { return OrderedJson(fn(storage(), args)); });
  };
  add("loadChats", [](LocalStorage& s, const Json&) { return loadChats(s); });
  add("saveChats", [](LocalStorage& s, const Json& a) { return Json(saveChats(s, argValue(a, "chats"))); });
  add("getCurrentChatId", [](LocalStorage& s, const Json&) {
    auto id = currentChatId(s);
    return id ? Json(*id) : Json();
  });
  add("setCurrentChatId", [](LocalStorage& s, const Json& a) {
    setCurrentChatId(s, optionalString(a, "id"));
    return Json();
  });
  add("loadProjects", [](LocalStorage& s, const Json&) { return loadProjects(s); });
  add("saveProjects", [](LocalStorage& s, const Json& a) {
    saveProjects(s, argValue(a, "projects"));
    return Json();
  });
  add("loadRecents", [](LocalStorage& s, const Json&) { return loadRecents(s); });
  add("saveRecents", [](LocalStorage& s, const Json& a) {
    saveRecents(s, argValue(a, "list"));
    return Json();
  });
  add("loadCollapsedProjects", [](LocalStorage& s, const Json&) { return Json(loadCollapsedProjects(s)); });
  add("saveCollapsedProjects", [](LocalStorage& s, const Json& a) {
    saveCollapsedProjects(s, shell::argStringArray(a, "roots"));
    return Json();
  });
  add("createChat", [](LocalStorage& s, const Json& a) {
    // Without a draft argument, the chat is created with a default-constructed ComposerDraft.
    return createChat(s, textArg(a, "prompt"), draftArg(a).value_or(ComposerDraft{}));
  });
  add("setChatMessages", [](LocalStorage& s, const Json& a) {
    // touch defaults to true for messages but to false for the two cloud updates below.
    return setChatMessages(s, argString(a, "id"), argValue(a, "messages"), flagArg(a, "touch", true), draftArg(a));
  });
  add("setChatCloud", [](LocalStorage& s, const Json& a) {
    return setChatCloud(s, argString(a, "id"), optionalArg(a, "cloud"), flagArg(a, "touch", false));
  });
  add("updateChatCloud", [](LocalStorage& s, const Json& a) {
    return updateChatCloud(s, argString(a, "id"), optionalArg(a, "patch"), flagArg(a, "touch", false));
  });
  add("setChatLocalSnapshot", [](LocalStorage& s, const Json& a) {
    return setChatLocalSnapshot(s, argString(a, "id"), optionalArg(a, "snapshot"));
  });
  add("setChatLocalRun", [](LocalStorage& s, const Json& a) {
    // replace defaults to false when not given.
    return Json(setChatLocalRun(s, argString(a, "id"), optionalArg(a, "localRun"), flagArg(a, "replace", false)));
  });
  add("touchChat", [](LocalStorage& s, const Json& a) { return touchChat(s, argString(a, "id")); });
  add("touchCurrentChat", [](LocalStorage& s, const Json& a) { return touchCurrentChat(s, draftArg(a)); });
  add("renameChat",
      [](LocalStorage& s, const Json& a) { return renameChat(s, argString(a, "id"), argString(a, "title")); });
  add("deleteChat", [](LocalStorage& s, const Json& a) { return deleteChat(s, argString(a, "id")); });
  add("rememberProjectFromChat", [](LocalStorage& s, const Json& a) {
    rememberProjectFromChat(s, argValue(a, "chat"));
    return Json();
  });
  add("removeProject", [](LocalStorage& s, const Json& a) { return removeProject(s, argString(a, "root")); });
  add("removeStoredProject", [](LocalStorage& s, const Json& a) {
    removeStoredProject(s, argString(a, "root"));
    return Json();
  });
  add("rememberFolder", [](LocalStorage& s, const Json& a) {
    rememberFolder(s, argString(a, "path"), optionalString(a, "rootId"));
    return Json();
  });
  // Reads no storage, unlike the other chat-store commands, so it is registered as sync.
  r.addSync("chat-store.runTargetForChat",
            [](const Json& a) { return OrderedJson(runTargetForChat(argValue(a, "chat"))); });
}

void registerChatUtils(shell::CommandRegistry& r) {
  auto add = [&](const char* name, std::function<Json(const Json&)> fn) {
    r.addSync(std::string("chat-utils.") + name,
              [fn = std::move(fn)](const Json& args) { return OrderedJson(fn(args)); });
  };
  add("randomId", [](const Json&) { return Json(randomId()); });
  add("normalizeToolCall", [](const Json& a) { return normalizeToolCall(argValue(a, "call")); });
  add("normalizeMessage", [](const Json& a) { return normalizeMessage(argValue(a, "message")); });
  add("normalizeMessages", [](const Json& a) { return normalizeMessages(optionalArg(a, "list")); });
  add("chatMessages", [](const Json& a) { return chatMessages(optionalArg(a, "chat")); });
  add("capMessages", [](const Json& a) {
    Json max = optionalArg(a, "max");
    // A null or absent max falls back to MAX_CHAT_MESSAGES; any other value goes through
    // messageLimit.
    return capMessages(optionalArg(a, "messages"), max.is_null() ? MAX_CHAT_MESSAGES : messageLimit(max));
  });
  add("hasAgentContext", [](const Json& a) { return Json(hasAgentContext(optionalArg(a, "messages"))); });
  add("appendUserMessage",
      [](const Json& a) { return appendUserMessage(optionalArg(a, "messages"), textArg(a, "prompt")); });
  add("trimIncompleteToolTail", [](const Json& a) { return trimIncompleteToolTail(optionalArg(a, "messages")); });
  add("lastUserPrompt", [](const Json& a) { return Json(lastUserPrompt(optionalArg(a, "messages"))); });
  add("chatTitleFromPrompt", [](const Json& a) { return Json(chatTitleFromPrompt(textArg(a, "prompt"))); });
  add("isBlankChat", [](const Json& a) { return Json(isBlankChat(optionalArg(a, "chat"))); });
  add("folderNameFromPath", [](const Json& a) { return Json(folderNameFromPath(argString(a, "path"))); });
  add("groupChatsByFolder",
      [](const Json& a) { return groupChatsByFolder(optionalArg(a, "chats"), optionalArg(a, "projects")); });
  add("deriveFolderName", [](const Json& a) { return Json(deriveFolderName(textArg(a, "prompt"))); });
  add("relativeTime", [](const Json& a) {
    Json ms = argValue(a, "ms");
    // A non-number ms is treated as 0 and compared with the current time.
    return Json(relativeTime(ms.is_number() ? ms.get<double>() : 0, nowMs()));
  });
  add("estimateTokenCount", [](const Json& a) { return Json(estimateTokenCount(textArg(a, "text"))); });
}

}  // namespace

// The accessor is called on every storage command, not once at registration.
void registerStoreCommands(shell::CommandRegistry& registry, const std::function<LocalStorage&()>& storage) {
  registerChatStore(registry, storage);
  registerChatUtils(registry);
  registry.addSync("run-locks.hasWorkspaceRun", [](const Json& a) {
    Json except = optionalArg(a, "exceptChatId");
    std::optional<std::string> exceptId;
    // Only a string exceptChatId excludes a chat; any other value means no chat is excluded.
    if (except.is_string()) exceptId = except.get<std::string>();
    // The candidate is reduced to its workspace identity before the active runs are searched.
    return OrderedJson(activeRuns().has(workspaceIdentity(argValue(a, "candidate")), exceptId));
  });
  // Whether any chat of this process runs now (settings refuse changes then).
  registry.addSync("run-locks.hasActiveRun", [](const Json&) {
    return OrderedJson(activeRuns().with([](const ActiveRuns& runs) { return !runs.empty(); }));
  });
}

// Uses the process's localStorage(), looked up on each call.
void registerStoreCommands(shell::CommandRegistry& registry) {
  registerStoreCommands(registry, []() -> LocalStorage& { return localStorage(); });
}

}  // namespace tavrine::app
