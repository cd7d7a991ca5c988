/*
 * Validates client-supplied workspace paths and turns them into blob-store keys.
 * normalizeWorkspacePath swaps backslashes for slashes, then rejects absolute, drive-letter,
 * empty, overlong, "." or ".." and ".git" segments. The key builders expect such a normalized
 * path: they URI-encode it segment by segment and place it under a per-workspace prefix, next to a
 * content hash and an optional upload id.
 */
#include "runner/workspace/paths.h"

#include "base/errors.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine::runner {

std::string normalizeWorkspacePath(std::string_view raw) {
  std::string path(raw);
  for (auto& c : path)
    if (c == '\\') c = '/';
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!path.empty() && path[0] == '/') throw Error("invalid path");
  // The slash conversion above runs first, so "C:\x" is caught here as "C:/x".
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && path[2] == '/') throw Error("invalid path");
  // The length is counted in UTF-16 code units, not bytes, so multi-byte characters count as one
  // or two units each.
  if (path.empty() || utf16Length(path) > MAX_WORKSPACE_PATH_CHARS) throw Error("invalid path");
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const std::string_view segment =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") throw Error("invalid path");
    // Only a whole segment is matched, case-insensitively, so ".GIT" and "x/.Git/y" are refused
    // while ".github" passes.
    if (asciiLower(segment) == ".git") throw Error("invalid path: .git is protected");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return path;
}

std::string encodeWorkspacePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    // Each segment is encoded on its own and the separators are appended literally, so the key
    // keeps the path's directory structure.
    out += encodeUriComponent(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string workspaceR2Prefix(std::string_view workspaceId) { return "workspaces/" + std::string(workspaceId) + "/"; }

std::string workspaceUploadR2Key(std::string_view workspaceId, std::string_view path, std::string_view sha256,
                                 std::string_view uploadId) {
  return workspaceR2Prefix(workspaceId) + "uploads/" + std::string(uploadId) + "/" + std::string(sha256) + "/" +
         encodeWorkspacePath(path);
}

std::string workspaceContentR2Key(std::string_view workspaceId, std::string_view path, std::string_view sha256) {
  return workspaceR2Prefix(workspaceId) + "objects/" + std::string(sha256) + "/" + encodeWorkspacePath(path);
}

}  // namespace tavrine::runner
