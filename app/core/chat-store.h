// The chat and project store: chats, projects, recent folders and collapsed
// project groups as JSON under their local storage keys, and the mutators
// that change one chat record. Every call reads storage, changes what it read
// and writes it back, and every read-modify-write is one storage
// transaction, so the window and the terminal front-end never lose each
// other's writes. The chats are written as the array of their records'
// texts; the store remembers the last text it wrote and, while storage holds
// exactly that text, a change parses and re-serialises only the records it
// must (the written text is the same either way). While nothing else has
// written storage since, that is known without reading the text back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json-fwd.h"

namespace tavrine::app {

class LocalStorage;

inline constexpr const char* CHATS_KEY = "tavrine_chats";
inline constexpr const char* CURRENT_CHAT_KEY = "tavrine_current_chat_id";
inline constexpr const char* PROJECTS_KEY = "tavrine_projects";
inline constexpr const char* RECENTS_KEY = "tavrine_recents";
inline constexpr const char* COLLAPSED_PROJECTS_KEY = "tavrine_collapsed_projects";
inline constexpr std::size_t MAX_RECENT_FOLDERS = 24;
// Characters a renamed chat's title keeps.
inline constexpr std::size_t MAX_CHAT_TITLE_CHARS = 80;

// The composer's settings that a chat record takes over when it is created
// or, for the current chat, refreshed.
struct ComposerDraft {
  std::string mode = "scratch";
  std::optional<std::string> root;
  std::optional<std::string> rootId;
  std::optional<std::string> folderName;
  std::string target = "local";
  std::string model;
  std::string reasoning = "medium";
  std::string interaction = "default";
  std::string approvalPolicy = "auto";
  bool approvalPolicyExplicit = false;

  // Missing or mistyped fields keep their defaults.
  static ComposerDraft fromJson(const Json& value);
};

// Persistence. Unparseable storage reads as the empty value.
Json loadChats(LocalStorage& storage);
// Writes at most MAX_CHATS records within the size ceiling, giving up the
// oldest first (the current chat last) when the storage is full. False when
// nothing could be written; never throws.
bool saveChats(LocalStorage& storage, const Json& chats);
// How the last chats write went: records written, of which written again as
// they were stored (unparsed), records parsed for it, and whether the stored
// chats were read for it (not when storage still held what the store wrote
// last).
struct ChatsWriteStats {
  std::size_t records = 0;
  std::size_t kept = 0;
  std::size_t parsed = 0;
  bool read = false;
};
ChatsWriteStats lastChatsWriteStats();
// Forgets the last text written, so that the next write reads storage as if
// another process had written it (it then parses every record).
void forgetWrittenChats();
std::optional<std::string> currentChatId(LocalStorage& storage);
// nullopt removes the key.
void setCurrentChatId(LocalStorage& storage, const std::optional<std::string>& id);
Json loadProjects(LocalStorage& storage);
void saveProjects(LocalStorage& storage, const Json& projects);
Json loadRecents(LocalStorage& storage);
void saveRecents(LocalStorage& storage, const Json& list);
std::vector<std::string> loadCollapsedProjects(LocalStorage& storage);
void saveCollapsedProjects(LocalStorage& storage, const std::vector<std::string>& roots);

// Chat-record mutators. Those that answer a record answer it as saved, or
// null when no chat has the id.
Json createChat(LocalStorage& storage, std::string_view prompt, const ComposerDraft& draft);
// With `draft`, the current chat's draft-derived fields are refreshed too.
Json setChatMessages(LocalStorage& storage, std::string_view id, const Json& messages, bool touch = true,
                     const std::optional<ComposerDraft>& draft = std::nullopt);
Json setChatCloud(LocalStorage& storage, std::string_view id, const Json& cloud, bool touch = false);
Json updateChatCloud(LocalStorage& storage, std::string_view id, const Json& patch, bool touch = false);
Json setChatLocalSnapshot(LocalStorage& storage, std::string_view id, const Json& snapshot);
// False, writing nothing, when the chat is unknown or `localRun` belongs to
// another run than the stored one and `replace` is not set.
bool setChatLocalRun(LocalStorage& storage, std::string_view id, const Json& localRun, bool replace = false);
Json touchChat(LocalStorage& storage, std::string_view id);
Json touchCurrentChat(LocalStorage& storage, const std::optional<ComposerDraft>& draft = std::nullopt);
// Sets the title to `title` trimmed and cut to MAX_CHAT_TITLE_CHARS
// characters and touches the chat. A blank title changes nothing (null).
Json renameChat(LocalStorage& storage, std::string_view id, std::string_view title);
// Removes the chat and answers its record as it was stored, or null when no
// chat has the id (or nothing could be written). When it was the last chat
// of its folder, the folder is remembered as a project in the same
// transaction.
Json deleteChat(LocalStorage& storage, std::string_view id);
void rememberProjectFromChat(LocalStorage& storage, const Json& chat);
void removeStoredProject(LocalStorage& storage, std::string_view root);
// Removes every chat of the folder `root` and the folder's project in one
// transaction, so a run's write meanwhile to another chat is kept. Answers
// the ids of the removed chats, or null when nothing could be written.
Json removeProject(LocalStorage& storage, std::string_view root);
void rememberFolder(LocalStorage& storage, std::string_view path,
                    const std::optional<std::string>& rootId = std::nullopt);

// A change of one chat record made of several of the steps below, in one
// read-modify-write: loads the chats, hands the record with `id` to `change`
// and saves them as it answers (InPlace keeps their order, Sorted orders them
// by updatedAt after a touch), in one transaction. True when the chats were
// saved; false when no chat has the id, `change` answered Nothing or the
// write failed.
enum class ChatSave { Nothing, InPlace, Sorted };
bool changeChat(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json& chat)>& change);

// What setChatMessages, setChatLocalSnapshot and setChatLocalRun do to the
// record itself (the transcript is capped by the save, as every record is).
// applyChatLocalRun answers false, changing nothing, where setChatLocalRun
// refuses.
void applyChatMessages(Json& chat, const Json& messages, bool touch);
void applyChatLocalSnapshot(Json& chat, const Json& snapshot);
bool applyChatLocalRun(Json& chat, Json localRun, bool replace);

// Makes `target` equal to `source` (the same JSON text), keeping what the
// two share already: the leading items of an array that are the same in
// both and the members of an object, which a transcript that grew by a few
// messages mostly is, are left in place instead of being copied again.
void assignKeeping(Json& target, const Json& source);

// "cloud" or "local": where the chat's next run goes.
std::string runTargetForChat(const Json& chat);

}  // namespace tavrine::app
