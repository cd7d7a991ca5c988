#include "shell/roots.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace fs = std::filesystem;

namespace tavrine::shell {
namespace {

constexpr std::string_view APP_FOLDER = "Tavrine";
constexpr std::string_view APPROVED_FILE = "approved-workspace-roots.json";
constexpr std::string_view NOT_AUTHORIZED = "workspace folder is not authorized; choose it again";
constexpr std::size_t RECENT_LIMIT = 12;

std::string ioText(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return osErrorText(ec.value());
  return ec.message();
}

std::optional<fs::path> envPath(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> homeDir() {
  if (auto home = envPath("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> userDataDir() {
  if (auto d = envPath("XDG_DATA_HOME")) return d;
  if (auto home = homeDir()) return *home / ".local" / "share";
  return std::nullopt;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs ("$HOME/Documents" or an absolute path).
std::optional<fs::path> documentsFromUserDirs(const fs::path& config, const fs::path& home) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trimAscii(line);
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (l.substr(0, key.size()) != key) continue;
    std::string_view value = l.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    fs::path result;
    if (value.substr(0, 5) == "$HOME") {
      std::string rest(value.substr(5));
      result = fs::path(home.native() + rest);
    } else if (!value.empty() && value.front() == '/') {
      result = fs::path(std::string(value));
    } else {
      return std::nullopt;
    }
    // "$HOME/" means the user disabled the folder.
    if (result.lexically_normal() == home.lexically_normal() ||
        result.lexically_normal() == (home / "").lexically_normal()) {
      return std::nullopt;
    }
    return result;
  }
  return std::nullopt;
}

std::mutex registryMutex;
std::map<std::string, fs::path>& registry() {
  static std::map<std::string, fs::path> roots;
  return roots;
}

void registryInsert(const std::string& id, const fs::path& path) {
  std::lock_guard lock(registryMutex);
  registry()[id] = path;
}

std::optional<fs::path> registryFind(const std::string& id) {
  std::lock_guard lock(registryMutex);
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

void saveApprovedRoots(const std::vector<fs::path>& roots) {
  fs::path file = approved_roots_path();
  std::set<std::string> sorted;
  for (const auto& root : roots) sorted.insert(path_text(root));
  Json array = Json::array();
  for (const auto& text : sorted) array.push_back(text);
  try {
    writeFileAtomically(file, toPrettyJsonText(array));
  } catch (const std::system_error& e) {
    throw Error("could not save approved roots: " + ioText(e.code()));
  }
}

bool isUnicodeAlphanumeric(gunichar c) {
  if (g_unichar_isalpha(c)) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::vector<gunichar> decodeUtf8(std::string_view text) {
  std::string valid = toValidUtf8(text);
  std::vector<gunichar> out;
  for (const char* p = valid.c_str(); *p; p = g_utf8_next_char(p)) out.push_back(g_utf8_get_char(p));
  return out;
}

std::string encodeUtf8(const std::vector<gunichar>& chars) {
  std::string out;
  char buf[6];
  for (gunichar c : chars) out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  return out;
}

}  // namespace

OrderedJson WorkspaceRoot::toJson() const { return OrderedJson{{"id", id}, {"path", path}, {"name", name}}; }

OrderedJson RecentEntry::toJson() const {
  return OrderedJson{{"path", path}, {"rootId", rootId}, {"name", name}, {"mtime", mtime}};
}

std::optional<fs::path> user_config_dir() {
  if (auto d = envPath("XDG_CONFIG_HOME")) return d;
  if (auto home = homeDir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> user_documents_dir() {
  if (auto d = envPath("XDG_DOCUMENTS_DIR")) return d;
  auto home = homeDir();
  if (!home) return std::nullopt;
  if (auto config = user_config_dir()) {
    if (auto d = documentsFromUserDirs(*config, *home)) return d;
  }
  return *home / "Documents";
}

fs::path app_config_dir() {
  auto base = user_config_dir();
  if (!base) base = userDataDir();
  if (!base) throw Error("could not locate the app config folder");
  fs::path dir = *base / APP_FOLDER;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("could not create app config folder: " + ioText(ec));
  return dir;
}

fs::path approved_roots_path() { return app_config_dir() / APPROVED_FILE; }

std::string path_text(const fs::path& path) { return toValidUtf8(path.native()); }

fs::path canonical_workspace_root(const fs::path& input) {
  // A trailing "/" would make the inspection follow a final link.
  std::string raw = input.native();
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  fs::path path(raw);

  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) throw Error("could not inspect workspace folder: " + ioText(ec));
  if (fs::is_symlink(status)) throw Error("workspace folder may not be a symlink");
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw Error("could not resolve workspace folder: " + ioText(ec));
  if (!fs::is_directory(canonical, ec)) throw Error("workspace folder does not exist");
  return canonical;
}

WorkspaceRoot workspace_root_from_canonical(const fs::path& canonical) {
  WorkspaceRoot root;
  root.path = path_text(canonical);
  root.id = sha256Hex(root.path);
  root.name = path_text(canonical.filename());
  if (root.name.empty()) root.name = "Workspace";
  return root;
}

std::vector<fs::path> load_approved_root_paths() {
  std::vector<fs::path> out;
  std::string text;
  try {
    std::ifstream in(approved_roots_path(), std::ios::binary);
    if (!in) return out;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  } catch (const std::exception&) {
    return out;
  }
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& item : *parsed) {
    if (!item.is_string()) return {};
  }
  for (const Json& item : *parsed) {
    try {
      out.push_back(canonical_workspace_root(fs::path(item.get<std::string>())));
    } catch (const Error&) {
      // A folder that has gone or changed kind simply stops resolving.
    }
  }
  return out;
}

WorkspaceRoot register_workspace_root(const fs::path& path, bool persist) {
  fs::path canonical = canonical_workspace_root(path);
  WorkspaceRoot root = workspace_root_from_canonical(canonical);
  registryInsert(root.id, canonical);
  if (persist) {
    // The folder chooser's worker and the UI thread may approve at the same
    // time: one read-modify-write at a time, so neither loses the other's.
    static std::mutex saveMutex;
    std::lock_guard lock(saveMutex);
    std::vector<fs::path> approved = load_approved_root_paths();
    if (std::find(approved.begin(), approved.end(), canonical) == approved.end()) {
      approved.push_back(canonical);
      saveApprovedRoots(approved);
    }
  }
  return root;
}

fs::path root_for_id(const std::string& root_id) {
  if (auto hit = registryFind(root_id)) return *hit;
  for (const fs::path& path : load_approved_root_paths()) {
    WorkspaceRoot root = workspace_root_from_canonical(path);
    registryInsert(root.id, path);
    if (root.id == root_id) return path;
  }
  throw Error(std::string(NOT_AUTHORIZED));
}

std::string sanitize_folder_name(std::string_view name) {
  std::vector<gunichar> chars = decodeUtf8(name);
  auto isSpace = [](gunichar c) { return g_unichar_isspace(c) != 0; };
  while (!chars.empty() && isSpace(chars.back())) chars.pop_back();
  auto firstKept = std::find_if_not(chars.begin(), chars.end(), isSpace);
  chars.erase(chars.begin(), firstKept);

  // A combining mark (a vowel sign, a virama, an accent written as its own
  // code point) is part of the letter or number before it and stays with it.
  bool afterAlphanumeric = false;
  for (gunichar& c : chars) {
    if (isUnicodeAlphanumeric(c) || (afterAlphanumeric && g_unichar_ismark(c))) {
      afterAlphanumeric = true;
      continue;
    }
    afterAlphanumeric = false;
    if (c == ' ' || c == '-' || c == '_') continue;
    c = '-';
  }
  auto isEdge = [](gunichar c) { return c == ' ' || c == '-' || c == '_'; };
  while (!chars.empty() && isEdge(chars.back())) chars.pop_back();
  chars.erase(chars.begin(), std::find_if_not(chars.begin(), chars.end(), isEdge));
  if (chars.empty()) return "tavrine-session";
  return encodeUtf8(chars);
}

WorkspaceRoot workspace_root_for_path(const std::string& path) {
  fs::path canonical = canonical_workspace_root(fs::path(path));
  std::vector<fs::path> approved = load_approved_root_paths();
  if (std::find(approved.begin(), approved.end(), canonical) == approved.end()) {
    throw Error(std::string(NOT_AUTHORIZED));
  }
  return register_workspace_root(canonical, false);
}

WorkspaceRoot create_session_folder(const std::string& name) {
  auto documents = user_documents_dir();
  if (!documents) throw Error("could not locate the Documents folder");
  std::string folder = sanitize_folder_name(name);
  auto taken = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
  };
  fs::path candidate = *documents / folder;
  for (unsigned n = 2; taken(candidate); ++n) candidate = *documents / (folder + "-" + std::to_string(n));
  std::error_code ec;
  fs::create_directories(candidate, ec);
  if (ec) throw Error(ioText(ec));
  return register_workspace_root(candidate, true);
}

void open_workspace_folder(const std::string& root_id) {
  fs::path path = root_for_id(root_id);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) throw Error("session folder does not exist");
  platform::Opener* opener = platform::services().opener;
  if (!opener) throw Error("could not open folder: no file manager is available");
  try {
    opener->openFolder(path);
  } catch (const platform::OpenerError& e) {
    if (e.spawnFailed()) throw Error(std::string("could not open folder: ") + e.what());
    throw Error(std::string("Finder returned status ") + e.what());
  }
}

std::vector<RecentEntry> recent_sessions(const std::vector<std::string>& known) {
  std::vector<fs::path> list = load_approved_root_paths();
  for (const std::string& k : known) {
    fs::path canonical;
    try {
      canonical = canonical_workspace_root(fs::path(k));
    } catch (const Error&) {
      continue;
    }
    if (std::find(list.begin(), list.end(), canonical) == list.end()) list.push_back(canonical);
  }
  std::map<fs::path, std::int64_t> byPath;
  for (const fs::path& p : list) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
    auto [it, inserted] = byPath.emplace(p, mtime);
    if (!inserted) it->second = std::max(it->second, mtime);
  }
  std::vector<RecentEntry> entries;
  for (const auto& [path, mtime] : byPath) {
    RecentEntry e;
    e.path = path_text(path);
    e.rootId = sha256Hex(e.path);
    e.name = path_text(path.filename());
    e.mtime = mtime;
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RecentEntry& a, const RecentEntry& b) { return a.mtime > b.mtime; });
  if (entries.size() > RECENT_LIMIT) entries.resize(RECENT_LIMIT);
  return entries;
}

std::optional<WorkspaceRoot> pick_workspace_folder() {
  platform::FolderPicker* picker = platform::services().folders;
  if (!picker) throw Error("pick_workspace_folder needs the application window");
  std::optional<fs::path> chosen = picker->pickFolder();
  if (!chosen) return std::nullopt;
  return register_workspace_root(*chosen, true);
}

void register_root_commands(CommandRegistry& registry) {
  registry.addBlocking("pick_workspace_folder", [](const Json&) -> OrderedJson {
    auto root = pick_workspace_folder();
    return root ? root->toJson() : OrderedJson(nullptr);
  });
  registry.addSync("workspace_root_for_path", [](const Json& args) -> OrderedJson {
    return workspace_root_for_path(argString(args, "path")).toJson();
  });
  registry.addSync("create_session_folder", [](const Json& args) -> OrderedJson {
    return create_session_folder(argString(args, "name")).toJson();
  });
  registry.addSync("open_workspace_folder", [](const Json& args) -> OrderedJson {
    open_workspace_folder(argString(args, "rootId"));
    return nullptr;
  });
  registry.addSync("recent_sessions", [](const Json& args) -> OrderedJson {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : recent_sessions(argStringArray(args, "known"))) out.push_back(e.toJson());
    return out;
  });
}

void forget_registered_roots_for_testing() {
  std::lock_guard lock(registryMutex);
  registry().clear();
}

}  // namespace tavrine::shell
