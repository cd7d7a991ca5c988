// Path checks applied by every file command before it touches the disk.
//
// Relative paths come from a model or from the cloud runner and are never
// trusted: they are joined onto the workspace root without escaping it,
// symbolic links on the way are refused, version-control internals are
// protected, and credential files are recognised so that scans hide them and
// mutations refuse them. Every failure is a tavrine::Error whose text is shown
// to the user (and to the agent) unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::shell {

namespace stdfs = std::filesystem;

// The path as UTF-8 text; invalid bytes become U+FFFD (defined with the
// workspace roots, which hash this text).
std::string path_text(const stdfs::path& path);

// Joins a relative path onto the root. "/" and "\" both separate components.
// Refuses absolute paths, ".." and NUL characters; "." and empty components
// are dropped. An empty path yields the root itself.
stdfs::path safe_join(const std::string& root_text, std::string_view rel);

// The path relative to the root, with "/" separators.
std::string normalized_relative_path(const stdfs::path& root, const stdfs::path& path);

// safe_join that also refuses the root itself.
stdfs::path mutation_path(const stdfs::path& root, std::string_view rel);

// mutation_path that also refuses protected and sensitive paths.
stdfs::path guarded_mutation_path(const stdfs::path& root, std::string_view rel);

// Why a path may not be changed: version-control internals, or any reason of
// sensitive_exclusion_reason.
std::optional<std::string> protected_mutation_reason(std::string_view rel);

// Why a file holds credentials and is hidden from scans, or nullopt.
std::optional<std::string> sensitive_exclusion_reason(std::string_view rel);

// True for names such as ".env.example" or ".env.local.sample" (`name` is
// already lower-cased).
bool is_safe_template_variant(std::string_view name, std::string_view base);

// Refuses a target whose ancestors below the root (and the target itself when
// check_target is set) include a symbolic link, or that lies outside the root.
void ensure_no_symlink_escape(const stdfs::path& root, const stdfs::path& target, bool check_target);

// Refuses a scan root that is not a directory (or is a link).
void validate_workspace_scan_root(const stdfs::path& root);

// True when `path` equals `prefix` or lies below it, comparing whole
// components (lexically).
bool path_starts_with(const stdfs::path& path, const stdfs::path& prefix);

// The part of `path` below `prefix`, or nullopt when it is not inside.
std::optional<stdfs::path> strip_path_prefix(const stdfs::path& path, const stdfs::path& prefix);

}  // namespace tavrine::shell
