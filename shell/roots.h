// Workspace roots: folders the user authorised. The page only ever hands a
// root id to the file commands; root_for_id maps it back to the folder when
// that folder was approved (picked in the dialog or created as a session
// folder). Approvals persist in "approved-workspace-roots.json" in the app's
// config folder; a process-wide registry caches id -> folder.
//
// Every function throws tavrine::Error with the user-facing text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json-fwd.h"

namespace tavrine::shell {

class CommandRegistry;

struct WorkspaceRoot {
  std::string id;    // sha-256 hex of the canonical path text
  std::string path;  // canonical absolute path as text
  std::string name;  // last component, "Workspace" when there is none
  // {id, path, name}, in that order.
  OrderedJson toJson() const;
};

struct RecentEntry {
  std::string path;
  std::string rootId;
  std::string name;  // "" when the path has no last component
  std::int64_t mtime = 0;
  // {path, rootId, name, mtime}, in that order.
  OrderedJson toJson() const;
};

// The per-user folders, from the environment ($XDG_CONFIG_HOME, $HOME, the
// XDG documents dir). nullopt when unknown.
std::optional<std::filesystem::path> user_config_dir();
std::optional<std::filesystem::path> user_documents_dir();

// <config>/Tavrine, created with all missing levels.
std::filesystem::path app_config_dir();
// <config>/Tavrine/approved-workspace-roots.json (the folder is created).
std::filesystem::path approved_roots_path();

// A path's text as UTF-8 (invalid bytes replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

std::filesystem::path canonical_workspace_root(const std::filesystem::path& path);
WorkspaceRoot workspace_root_from_canonical(const std::filesystem::path& canonical);
std::vector<std::filesystem::path> load_approved_root_paths();
WorkspaceRoot register_workspace_root(const std::filesystem::path& path, bool persist);
std::filesystem::path root_for_id(const std::string& root_id);

std::string sanitize_folder_name(std::string_view name);

// Commands.
WorkspaceRoot workspace_root_for_path(const std::string& path);
WorkspaceRoot create_session_folder(const std::string& name);
void open_workspace_folder(const std::string& root_id);
std::vector<RecentEntry> recent_sessions(const std::vector<std::string>& known);
// Shows the folder chooser (blocking; call from a worker thread).
std::optional<WorkspaceRoot> pick_workspace_folder();

// Registers pick_workspace_folder, workspace_root_for_path,
// create_session_folder, open_workspace_folder and recent_sessions.
void register_root_commands(CommandRegistry& registry);

// Empties the in-memory registry, as a restart would (tests only).
void forget_registered_roots_for_testing();

}  // namespace tavrine::shell
