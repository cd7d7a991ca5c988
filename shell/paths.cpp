#include "shell/paths.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace tavrine::shell {
namespace {

// Components as the path's own text shows them: the leading "/" (if any),
// then every non-empty component except ".".
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view s = text;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

std::string replace_backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Length of the Unicode white-space character at the start of s (0 if none).
size_t leading_space_length(std::string_view s) {
  static constexpr std::array<std::string_view, 17> WIDE = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                            "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                            "\u2009", "\u200a", "\u2028", "\u2029", "\u202f"};
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (auto w : WIDE)
    if (s.starts_with(w)) return w.size();
  if (s.starts_with("\u205f") || s.starts_with("\u3000")) return 3;
  return 0;
}

size_t trailing_space_length(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    size_t len = leading_space_length(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = leading_space_length(s)) s.remove_prefix(n);
  while (size_t n = trailing_space_length(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool path_starts_with(const stdfs::path& path, const stdfs::path& prefix) {
  return strip_path_prefix(path, prefix).has_value();
}

std::optional<stdfs::path> strip_path_prefix(const stdfs::path& path, const stdfs::path& prefix) {
  auto p = components(path.native());
  auto q = components(prefix.native());
  if (q.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return std::nullopt;
  stdfs::path rest;
  for (size_t i = q.size(); i < p.size(); ++i) rest /= stdfs::path(std::string(p[i]));
  return rest;
}

stdfs::path safe_join(const std::string& root_text, std::string_view rel_in) {
  // "\" separates components as "/" does: relative paths are recorded (in the
  // snapshot journal, in listings) with "/" only, so a path written with "\"
  // must reach the very entry its recorded form names. Otherwise "a\b.txt"
  // would create a file of that name while the journal restores "a/b.txt".
  const std::string normalized = replace_backslashes(rel_in);
  const std::string_view rel = normalized;
  if (!rel.empty() && rel.front() == '/') throw Error("path must be relative to the session folder");
  // A NUL byte would cut the path short at the system call, silently naming
  // an ancestor (possibly the root itself) instead of the requested entry.
  if (rel.find('\0') != std::string_view::npos) throw Error("path may not contain NUL characters");
  stdfs::path root(root_text);
  stdfs::path result = root;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") throw Error("path may not contain \"..\"");
    result /= stdfs::path(std::string(part));
  }
  if (!path_starts_with(result, root)) throw Error("path escapes the session folder");
  return result;
}

std::string normalized_relative_path(const stdfs::path& root, const stdfs::path& path) {
  auto rest = strip_path_prefix(path, root);
  if (!rest) throw Error("path escapes the session folder");
  const std::string& text = rest->native();
  if (!isValidUtf8(text)) throw Error("path is not valid UTF-8");
  return replace_backslashes(text);
}

stdfs::path mutation_path(const stdfs::path& root, std::string_view rel) {
  std::string_view trimmed = trim_unicode_space(rel);
  if (trimmed.empty() || trimmed == ".") throw Error("refusing to mutate the session folder");
  stdfs::path path = safe_join(path_text(root), rel);
  auto rest = strip_path_prefix(path, root);
  if (rest && rest->empty()) throw Error("refusing to mutate the session folder");
  return path;
}

stdfs::path guarded_mutation_path(const stdfs::path& root, std::string_view rel) {
  stdfs::path path = mutation_path(root, rel);
  std::string relative = normalized_relative_path(root, path);
  if (auto reason = protected_mutation_reason(relative))
    throw Error("refusing to modify protected path (" + *reason + "): " + relative);
  return path;
}

std::optional<std::string> protected_mutation_reason(std::string_view rel) {
  std::string normalized = replace_backslashes(rel);
  std::string lower = asciiLower(normalized);
  if (lower == ".git" || lower.starts_with(".git/") || lower.ends_with("/.git") ||
      lower.find("/.git/") != std::string::npos)
    return "version-control internals (.git)";
  return sensitive_exclusion_reason(normalized);
}

bool is_safe_template_variant(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.') return false;
  std::string_view rest = name.substr(base.size() + 1);
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of(".-_", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    if (seg == "example" || seg == "sample" || seg == "template") return true;
    i = j + 1;
  }
  return false;
}

std::optional<std::string> sensitive_exclusion_reason(std::string_view rel) {
  std::string lower = asciiLower(rel);
  size_t slash = lower.rfind('/');
  std::string_view name =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);

  if ((name == ".env" || name.starts_with(".env.")) && !is_safe_template_variant(name, ".env"))
    return "environment credentials";
  if ((name == ".dev.vars" || name.starts_with(".dev.vars.")) && !is_safe_template_variant(name, ".dev.vars"))
    return "environment credentials";
  for (std::string_view n : {".npmrc", ".netrc", "_netrc", ".pypirc"})
    if (name == n) return "package and registry credentials";
  for (std::string_view n : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".pgpass", ".git-credentials"})
    if (name == n) return "credential stores and private keys";
  for (std::string_view p : {".aws/credentials", ".docker/config.json", ".kube/config",
                             ".config/gcloud/application_default_credentials.json"}) {
    if (lower == p || (lower.ends_with(p) && lower[lower.size() - p.size() - 1] == '/'))
      return "credential stores and private keys";
  }
  if (name.ends_with(".json") &&
      (name.find("service-account") != std::string_view::npos ||
       name.find("service_account") != std::string_view::npos || name.starts_with("client_secret") ||
       name.starts_with("client-secret") || name.starts_with("firebase-adminsdk")))
    return "service account credentials";
  for (std::string_view e :
       {".key", ".pem", ".p12", ".pfx", ".jks", ".keystore", ".der", ".crt", ".cer", ".mobileprovision"})
    if (name.ends_with(e)) return "private keys and certificates";
  return std::nullopt;
}

void ensure_no_symlink_escape(const stdfs::path& root, const stdfs::path& target, bool check_target) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) throw Error("could not inspect session folder: " + errnoText(errno));
  if (S_ISLNK(st.st_mode)) throw Error("session folder may not be a symlink");
  auto rest = strip_path_prefix(target, root);
  if (!rest) throw Error("path escapes the session folder");
  auto parts = components(rest->native());
  // A ".." below the root could climb out through a link that the walk
  // passes over; nothing this module builds contains one.
  for (auto part : parts)
    if (part == "..") throw Error("path escapes the session folder");
  stdfs::path current = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    current /= stdfs::path(std::string(parts[i]));
    bool last = i + 1 == parts.size();
    if (last && !check_target) break;
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error("path may not pass through a symlink");
  }
}

void validate_workspace_scan_root(const stdfs::path& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("session folder does not exist");
}

}  // namespace tavrine::shell
