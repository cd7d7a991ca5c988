/*
 * Tracks which chats have a run in progress and which workspace each one holds. Every identity
 * passes through the same trimming and slash normalisation before it is compared, whether it comes
 * from request JSON or from a stored run. claimWorkspaceRun stores the normalised identity, so
 * later comparisons see equal forms. ActiveRunTable wraps these functions in one mutex, and
 * activeRuns() hands out the process's single table.
 */
#include "app/core/run-locks.h"

#include "base/json.h"
#include "base/text.h"

namespace tavrine::app {

namespace {

// An empty id or path becomes "absent", so two runs with blank roots never count as the same
// workspace.
std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The member `key`, or the member `fallback` when `key` is absent or null.
const Json* memberOr(const Json& value, const char* key, const char* fallback) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it != value.end() && !it->is_null()) return &*it;
  it = value.find(fallback);
  return it != value.end() ? &*it : nullptr;
}

// Example: " /a//b/ " becomes "/a/b". "///" keeps its first slash and drops the rest, and the
// size-above-one guard stops it from shrinking to "".
std::string normalizeRoot(std::string_view value) {
  std::string_view trimmed = trimText(value);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string normalizeWorkspaceRoot(const Json& value) {
  return value.is_string() ? normalizeRoot(value.get_ref<const std::string&>()) : std::string();
}

WorkspaceIdentity workspaceIdentity(const Json& value) {
  WorkspaceIdentity id;
  const Json* rootId = memberOr(value, "rootId", "id");
  // A rootId that is not text is ignored rather than converted.
  if (rootId && rootId->is_string()) id.rootId = nonEmpty(std::string(trimText(rootId->get<std::string>())));
  const Json* root = memberOr(value, "root", "path");
  if (root) id.root = nonEmpty(normalizeWorkspaceRoot(*root));
  return id;
}

WorkspaceIdentity workspaceIdentity(const ActiveRun& run) {
  WorkspaceIdentity id;
  if (run.rootId) id.rootId = nonEmpty(std::string(trimText(*run.rootId)));
  // Stored runs are normalised again here, so a run placed into the map through with() still
  // compares in the same form.
  if (run.root) id.root = nonEmpty(normalizeRoot(*run.root));
  return id;
}

bool workspaceRunsConflict(const WorkspaceIdentity& a, const WorkspaceIdentity& b) {
  // Either field matching is enough. A side missing a field never matches on that field.
  if (a.rootId && b.rootId && *a.rootId == *b.rootId) return true;
  return a.root && b.root && *a.root == *b.root;
}

bool hasWorkspaceRun(const ActiveRuns& runs, const WorkspaceIdentity& candidate,
                     std::optional<std::string_view> exceptChatId) {
  // A candidate with neither field conflicts with nothing.
  if (!candidate.rootId && !candidate.root) return false;
  for (const auto& [chatId, run] : runs) {
    if (exceptChatId && chatId == *exceptChatId) continue;
    if (workspaceRunsConflict(workspaceIdentity(run), candidate)) return true;
  }
  return false;
}

bool claimWorkspaceRun(ActiveRuns& runs, const std::string& chatId, ActiveRun run) {
  // The chat check comes first, so a chat can never hold two runs even in different folders.
  if (runs.count(chatId)) return false;
  WorkspaceIdentity id = workspaceIdentity(run);
  if (hasWorkspaceRun(runs, id, chatId)) return false;
  // The normalised identity replaces what the caller passed in.
  run.rootId = id.rootId;
  run.root = id.root;
  runs.emplace(chatId, std::move(run));
  return true;
}

bool ActiveRunTable::has(const WorkspaceIdentity& candidate, std::optional<std::string_view> exceptChatId) const {
  std::lock_guard lock(mutex_);
  return hasWorkspaceRun(runs_, candidate, exceptChatId);
}

bool ActiveRunTable::claim(const std::string& chatId, ActiveRun run) {
  std::lock_guard lock(mutex_);
  return claimWorkspaceRun(runs_, chatId, std::move(run));
}

bool ActiveRunTable::release(std::string_view chatId) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(chatId);
  if (it == runs_.end()) return false;
  runs_.erase(it);
  return true;
}

ActiveRunTable& activeRuns() {
  // A function-local static, built on first use and shared by every caller in the process.
  static ActiveRunTable table;
  return table;
}

}  // namespace tavrine::app
