#include "app/core/chat-store.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/core/chat-utils.h"
#include "app/core/local-storage.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace tavrine::app {

namespace {

Json loadJson(LocalStorage& storage, const char* key) {
  auto text = storage.getItem(key);
  if (!text) return nullptr;
  auto parsed = parseJson(*text);
  return parsed ? std::move(*parsed) : Json();
}

std::optional<std::string> nonEmptyString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool hasNumber(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number();
}

double numberOr0(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

bool hasId(const Json& record, std::string_view id) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// ---- saving chats ----

struct ChatList {
  std::vector<Json> records;
  // Each record's JSON text and its length in characters (UTF-16 units):
  // every record is serialised once per change, and the array's text is
  // those texts joined.
  std::vector<std::string> texts;
  std::vector<std::size_t> sizes;
  std::optional<std::string> protectedId;

  bool isProtected(const Json& record) const { return protectedId && hasId(record, *protectedId); }

  // Characters of the array's JSON text: brackets, records and commas.
  std::size_t chars() const {
    std::size_t total = 2;
    for (auto s : sizes) total += s;
    return records.empty() ? total : total + records.size() - 1;
  }

  void resize(std::size_t i) {
    texts[i] = toJsonText(records[i]);
    sizes[i] = utf16Length(texts[i]);
  }

  bool removeOldestUnprotected() {
    for (std::size_t i = records.size(); i-- > 0;) {
      if (isProtected(records[i])) continue;
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
      texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i));
      sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    return false;
  }

  void clear() {
    records.clear();
    texts.clear();
    sizes.clear();
  }

  bool hasMessages(std::size_t i) const {
    const Json& m = records[i]["messages"];
    return m.is_array() && !m.empty();
  }

  std::string text() const {
    std::size_t bytes = 2 + texts.size();
    for (const auto& t : texts) bytes += t.size();
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ',';
      out += texts[i];
    }
    out += ']';
    return out;
  }
};

// The records to store: the first MAX_CHATS (the current chat taking the
// last slot when it lies beyond them), each with its transcript capped.
ChatList chatsToStore(Json chats, std::optional<std::string> protectedId) {
  ChatList list;
  list.protectedId = std::move(protectedId);
  if (!chats.is_array()) return list;
  auto& all = chats.get_ref<Json::array_t&>();
  std::size_t n = std::min<std::size_t>(all.size(), MAX_CHATS);
  if (list.protectedId && n == MAX_CHATS) {
    bool inFirst = std::any_of(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n),
                               [&](const Json& r) { return list.isProtected(r); });
    if (!inFirst) {
      auto later = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                                [&](const Json& r) { return list.isProtected(r); });
      if (later != all.end()) all[n - 1] = std::move(*later);
    }
  }
  list.records.assign(std::make_move_iterator(all.begin()),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(n)));
  for (auto& r : list.records) {
    if (!r.is_object()) r = Json::object();
    auto it = r.find("messages");
    Json capped = capMessages(it == r.end() ? Json() : *it);
    r["messages"] = std::move(capped);
  }
  list.texts.resize(list.records.size());
  list.sizes.resize(list.records.size());
  for (std::size_t i = 0; i < list.records.size(); ++i) list.resize(i);
  return list;
}

bool writeChats(LocalStorage& storage, Json chats) {
  ChatList list;
  try {
    list = chatsToStore(std::move(chats), currentChatId(storage));
  } catch (...) {
    return false;
  }
  while (!list.records.empty() && list.chars() > MAX_CHATS_SERIALIZED_CHARS) {
    if (list.records.size() > 1) {
      if (!list.removeOldestUnprotected()) return false;
    } else if (list.hasMessages(0)) {
      list.records[0]["messages"] = Json::array();
      list.resize(0);
    } else if (!list.isProtected(list.records[0])) {
      list.clear();
    } else {
      return false;
    }
  }
  for (;;) {
    try {
      storage.setItem(CHATS_KEY, list.text());
      return true;
    } catch (const std::exception&) {
      // The storage is full (or failing): shrink once and try again.
    }
    if (list.records.size() > 1) {
      if (!list.removeOldestUnprotected()) return false;
    } else if (list.records.empty()) {
      return false;
    } else if (list.hasMessages(0)) {
      Json& messages = list.records[0]["messages"];
      std::size_t count = messages.size();
      Json halved = capMessages(messages, static_cast<std::int64_t>(count / 2));
      messages = halved.size() < count ? std::move(halved) : Json::array();
      list.resize(0);
    } else if (!list.isProtected(list.records[0])) {
      list.clear();
    } else {
      return false;
    }
  }
}

// saveChats over a value it may take apart.
bool saveOwnedChats(LocalStorage& storage, Json chats) {
  bool written = false;
  try {
    storage.transaction([&] { written = writeChats(storage, std::move(chats)); });
  } catch (...) {
    return false;
  }
  return written;
}

// ---- chat records ----

void applyDraft(Json& chat, const ComposerDraft& draft) {
  chat["mode"] = draft.mode;
  chat["root"] = nullable(draft.root);
  chat["rootId"] = nullable(draft.rootId);
  chat["folderName"] = nullable(draft.folderName);
  chat["target"] = draft.target;
  chat["model"] = draft.model;
  chat["reasoning"] = draft.reasoning;
  chat["interaction"] = draft.interaction;
  chat["approvalPolicy"] = draft.approvalPolicy;
  chat["approvalPolicyExplicit"] = draft.approvalPolicyExplicit;
}

void sortByUpdatedAt(Json& chats) {
  auto& list = chats.get_ref<Json::array_t&>();
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return numberOr0(a, "updatedAt") > numberOr0(b, "updatedAt"); });
}

// Loads the chats, hands the record with `id` to `change` and saves them as
// it answers, all in one transaction. Answers the changed record (when
// `answer` is given), and whether the chats were saved.
bool changeRecord(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json&)>& change,
                  Json* answer = nullptr) {
  bool saved = false;
  storage.transaction([&] {
    Json chats = loadChats(storage);
    auto it = std::find_if(chats.begin(), chats.end(), [&](const Json& c) { return hasId(c, id); });
    if (it == chats.end()) return;
    ChatSave save = change(*it);
    if (save == ChatSave::Nothing) return;
    if (answer) *answer = *it;
    if (save == ChatSave::Sorted) sortByUpdatedAt(chats);
    saved = saveOwnedChats(storage, std::move(chats));
  });
  return saved;
}

// The changed record, or null when no chat has the id or nothing changed.
Json changedRecord(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json&)>& change) {
  Json result;
  changeRecord(storage, id, change, &result);
  return result;
}

ChatSave touchedOr(bool touched) { return touched ? ChatSave::Sorted : ChatSave::InPlace; }

void touch(Json& chat) { chat["updatedAt"] = nowMs(); }

void setOrErase(Json& object, const char* key, const Json& value) {
  if (value.is_null())
    object.erase(key);
  else
    object[key] = value;
}

}  // namespace

ComposerDraft ComposerDraft::fromJson(const Json& value) {
  ComposerDraft d;
  if (!value.is_object()) return d;
  auto text = [&](const char* key, std::string& out) {
    if (auto v = jsonString(value, key)) out = *v;
  };
  auto optional = [&](const char* key, std::optional<std::string>& out) {
    if (auto v = jsonString(value, key)) out = *v;
  };
  text("mode", d.mode);
  optional("root", d.root);
  optional("rootId", d.rootId);
  optional("folderName", d.folderName);
  text("target", d.target);
  text("model", d.model);
  text("reasoning", d.reasoning);
  text("interaction", d.interaction);
  text("approvalPolicy", d.approvalPolicy);
  if (auto v = jsonBool(value, "approvalPolicyExplicit")) d.approvalPolicyExplicit = *v;
  return d;
}

Json loadChats(LocalStorage& storage) {
  Json chats = loadJson(storage, CHATS_KEY);
  return chats.is_array() ? chats : Json::array();
}

bool saveChats(LocalStorage& storage, const Json& chats) { return saveOwnedChats(storage, Json(chats)); }

std::optional<std::string> currentChatId(LocalStorage& storage) {
  auto id = storage.getItem(CURRENT_CHAT_KEY);
  if (id && id->empty()) return std::nullopt;
  return id;
}

void setCurrentChatId(LocalStorage& storage, const std::optional<std::string>& id) {
  if (id)
    storage.setItem(CURRENT_CHAT_KEY, *id);
  else
    storage.removeItem(CURRENT_CHAT_KEY);
}

Json loadProjects(LocalStorage& storage) {
  Json stored = loadJson(storage, PROJECTS_KEY);
  Json out = Json::array();
  if (!stored.is_array()) return out;
  for (const auto& p : stored) {
    auto root = nonEmptyString(p, "root");
    if (!root) continue;
    auto name = nonEmptyString(p, "folderName");
    out.push_back({{"root", *root},
                   {"rootId", nullable(nonEmptyString(p, "rootId"))},
                   {"folderName", name ? *name : folderNameFromPath(*root)},
                   {"updatedAt", hasNumber(p, "updatedAt") ? p["updatedAt"] : Json(nowMs())}});
  }
  return out;
}

void saveProjects(LocalStorage& storage, const Json& projects) {
  std::vector<Json> merged;
  if (projects.is_array()) {
    for (const auto& p : projects) {
      auto root = nonEmptyString(p, "root");
      if (!root) continue;
      auto rootId = nonEmptyString(p, "rootId");
      auto name = nonEmptyString(p, "folderName");
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& e) { return e["root"] == *root; });
      if (same == merged.end()) {
        merged.push_back({{"root", *root},
                          {"rootId", nullable(rootId)},
                          {"folderName", nullable(name)},
                          {"updatedAt", hasNumber(p, "updatedAt") ? p["updatedAt"] : Json(nowMs())}});
        continue;
      }
      if (rootId) (*same)["rootId"] = *rootId;
      if (name) (*same)["folderName"] = *name;
      if (hasNumber(p, "updatedAt")) (*same)["updatedAt"] = p["updatedAt"];
    }
  }
  for (auto& p : merged)
    if (p["folderName"].is_null()) p["folderName"] = folderNameFromPath(p["root"].get<std::string>());
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    return a["updatedAt"].get<double>() > b["updatedAt"].get<double>();
  });
  storage.setItem(PROJECTS_KEY, toJsonText(Json(merged)));
}

Json loadRecents(LocalStorage& storage) {
  Json stored = loadJson(storage, RECENTS_KEY);
  Json out = Json::array();
  if (!stored.is_array()) return out;
  for (const auto& r : stored) {
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) continue;
    std::string path = r["path"].get<std::string>();
    Json entry = {{"path", path}};
    if (r.contains("rootId") && r["rootId"].is_string()) entry["rootId"] = r["rootId"];
    auto name = nonEmptyString(r, "name");
    entry["name"] = name ? *name : folderNameFromPath(path);
    entry["t"] = hasNumber(r, "t") ? r["t"] : Json(nowMs());
    out.push_back(std::move(entry));
  }
  return out;
}

void saveRecents(LocalStorage& storage, const Json& list) { storage.setItem(RECENTS_KEY, toJsonText(list)); }

std::vector<std::string> loadCollapsedProjects(LocalStorage& storage) {
  Json stored = loadJson(storage, COLLAPSED_PROJECTS_KEY);
  std::vector<std::string> out;
  if (!stored.is_array()) return out;
  for (const auto& v : stored)
    if (v.is_string() && std::find(out.begin(), out.end(), v.get<std::string>()) == out.end())
      out.push_back(v.get<std::string>());
  return out;
}

void saveCollapsedProjects(LocalStorage& storage, const std::vector<std::string>& roots) {
  storage.setItem(COLLAPSED_PROJECTS_KEY, toJsonText(Json(roots)));
}

Json createChat(LocalStorage& storage, std::string_view prompt, const ComposerDraft& draft) {
  std::int64_t now = nowMs();
  Json chat = {{"id", randomId()},
               {"title", chatTitleFromPrompt(prompt)},
               {"prompt", std::string(prompt)},
               {"messages", Json::array()}};
  applyDraft(chat, draft);
  if (!hasVisibleText(prompt)) chat["target"] = "local";
  chat["createdAt"] = now;
  chat["updatedAt"] = now;
  storage.transaction([&] {
    Json chats = loadChats(storage);
    Json next = Json::array({chat});
    for (auto& c : chats)
      if (!hasId(c, chat["id"].get<std::string>())) next.push_back(std::move(c));
    saveOwnedChats(storage, std::move(next));
    setCurrentChatId(storage, chat["id"].get<std::string>());
  });
  return chat;
}

bool changeChat(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json& chat)>& change) {
  return changeRecord(storage, id, change);
}

void applyChatMessages(Json& chat, const Json& messages, bool touchIt) {
  // Not capped here: the save that follows caps every record.
  chat["messages"] = messages;
  if (touchIt) touch(chat);
}

void applyChatLocalSnapshot(Json& chat, const Json& snapshot) {
  const Json value = snapshot.is_object() ? snapshot : Json();
  setOrErase(chat, "localSnapshot", value);
  auto run = chat.find("localRun");
  if (run != chat.end() && run->is_object() &&
      (value.is_null() || value.value("runId", Json()) == run->value("runId", Json())))
    setOrErase(*run, "snapshot", value);
}

bool applyChatLocalRun(Json& chat, Json localRun, bool replace) {
  if (!localRun.is_object()) {
    chat.erase("localRun");
    return true;
  }
  auto it = chat.find("localRun");
  const bool hasStored = it != chat.end() && it->is_object();
  auto storedRun = hasStored ? nonEmptyString(*it, "runId") : std::nullopt;
  auto newRun = nonEmptyString(localRun, "runId");
  if (!replace && storedRun && newRun && *storedRun != *newRun) return false;
  // The stored record (with its whole agent state) is changed in place, and
  // the new fields moved in, not copied.
  Json next = replace || !hasStored ? Json::object() : std::move(*it);
  for (auto& [key, value] : localRun.get_ref<Json::object_t&>()) next[key] = std::move(value);
  next["updatedAt"] = nowMs();
  chat["localRun"] = std::move(next);
  return true;
}

Json setChatMessages(LocalStorage& storage, std::string_view id, const Json& messages, bool touchIt,
                     const std::optional<ComposerDraft>& draft) {
  return changedRecord(storage, id, [&](Json& chat) {
    // Capped before the save, as the record is answered as saved.
    chat["messages"] = capMessages(messages);
    if (touchIt) touch(chat);
    if (draft && currentChatId(storage) == id) applyDraft(chat, *draft);
    return touchedOr(touchIt);
  });
}

Json setChatCloud(LocalStorage& storage, std::string_view id, const Json& cloud, bool touchIt) {
  return changedRecord(storage, id, [&](Json& chat) {
    setOrErase(chat, "cloud", cloud.is_object() && !cloud.empty() ? cloud : Json());
    if (touchIt) touch(chat);
    return touchedOr(touchIt);
  });
}

Json updateChatCloud(LocalStorage& storage, std::string_view id, const Json& patch, bool touchIt) {
  return changedRecord(storage, id, [&](Json& chat) {
    Json cloud = chat.contains("cloud") && chat["cloud"].is_object() ? chat["cloud"] : Json::object();
    if (patch.is_object())
      for (const auto& [key, value] : patch.items()) cloud[key] = value;
    setOrErase(chat, "cloud", cloud.empty() ? Json() : cloud);
    if (touchIt) touch(chat);
    return touchedOr(touchIt);
  });
}

Json setChatLocalSnapshot(LocalStorage& storage, std::string_view id, const Json& snapshot) {
  return changedRecord(storage, id, [&](Json& chat) {
    applyChatLocalSnapshot(chat, snapshot);
    return ChatSave::InPlace;
  });
}

bool setChatLocalRun(LocalStorage& storage, std::string_view id, const Json& localRun, bool replace) {
  bool accepted = false;
  changeRecord(storage, id, [&](Json& chat) {
    accepted = applyChatLocalRun(chat, localRun, replace);
    return accepted ? ChatSave::InPlace : ChatSave::Nothing;
  });
  return accepted;
}

Json touchChat(LocalStorage& storage, std::string_view id) {
  return changedRecord(storage, id, [](Json& chat) {
    touch(chat);
    return ChatSave::Sorted;
  });
}

Json touchCurrentChat(LocalStorage& storage, const std::optional<ComposerDraft>& draft) {
  Json result;
  storage.transaction([&] {
    auto id = currentChatId(storage);
    if (!id) return;
    result = changedRecord(storage, *id, [&](Json& chat) {
      if (draft) applyDraft(chat, *draft);
      touch(chat);
      return ChatSave::Sorted;
    });
  });
  return result;
}

void rememberProjectFromChat(LocalStorage& storage, const Json& chat) {
  auto root = nonEmptyString(chat, "root");
  if (!root) return;
  Json updatedAt = truthy(chat.value("updatedAt", Json()))   ? chat["updatedAt"]
                   : truthy(chat.value("createdAt", Json())) ? chat["createdAt"]
                                                             : Json(nowMs());
  auto name = nonEmptyString(chat, "folderName");
  Json project = {{"root", *root},
                  {"rootId", nullable(nonEmptyString(chat, "rootId"))},
                  {"folderName", name ? *name : folderNameFromPath(*root)},
                  {"updatedAt", updatedAt}};
  storage.transaction([&] {
    Json next = Json::array({project});
    for (auto& p : loadProjects(storage))
      if (p["root"] != *root) next.push_back(std::move(p));
    saveProjects(storage, next);
  });
}

void removeStoredProject(LocalStorage& storage, std::string_view root) {
  storage.transaction([&] {
    Json next = Json::array();
    for (auto& p : loadProjects(storage))
      if (p["root"] != root) next.push_back(std::move(p));
    saveProjects(storage, next);
  });
}

void rememberFolder(LocalStorage& storage, std::string_view path, const std::optional<std::string>& rootId) {
  Json entry = {{"path", std::string(path)}};
  if (rootId) entry["rootId"] = *rootId;
  entry["name"] = folderNameFromPath(path);
  entry["t"] = nowMs();
  storage.transaction([&] {
    Json next = Json::array({entry});
    for (auto& r : loadRecents(storage)) {
      if (next.size() >= MAX_RECENT_FOLDERS) break;
      if (r["path"] != path) next.push_back(std::move(r));
    }
    saveRecents(storage, next);
  });
}

std::string runTargetForChat(const Json& chat) {
  if (!chat.is_object() || chat.value("target", Json()) != "cloud") return "local";
  if (!isBlankChat(chat)) return "cloud";
  const Json cloud = chat.value("cloud", Json());
  bool bound =
      cloud.is_object() && (truthy(cloud.value("workspaceId", Json())) || truthy(cloud.value("sessionId", Json())));
  return bound ? "cloud" : "local";
}

}  // namespace tavrine::app
