// A workspace's path rules, blob keys and limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrine::runner {

inline constexpr std::int64_t MAX_WORKSPACE_FILES = 5000;
inline constexpr std::int64_t MAX_WORKSPACE_FILE_BYTES = 2097152;
inline constexpr std::size_t MAX_WORKSPACE_PATH_CHARS = 512;
inline constexpr const char* WORKSPACE_FILE_LIMIT_ERROR = "workspace file limit exceeded (max 5000 files)";
inline constexpr const char* WORKSPACE_FILE_TOO_LARGE_ERROR = "file too large (max 2097152 bytes)";
inline constexpr const char* DEFAULT_WORKSPACE_CONTENT_TYPE = "text/plain; charset=utf-8";

// The path with "\" as "/", checked segment by segment; throws Error
// "invalid path" (or "invalid path: .git is protected").
std::string normalizeWorkspacePath(std::string_view path);

// Each segment of a normalized path encoded as a URI component.
std::string encodeWorkspacePath(std::string_view normalizedPath);

// "workspaces/<id>/"
std::string workspaceR2Prefix(std::string_view workspaceId);
// "workspaces/<id>/uploads/<upload id>/<sha256>/<encoded path>"
std::string workspaceUploadR2Key(std::string_view workspaceId, std::string_view normalizedPath, std::string_view sha256,
                                 std::string_view uploadId);
// "workspaces/<id>/objects/<sha256>/<encoded path>"
std::string workspaceContentR2Key(std::string_view workspaceId, std::string_view normalizedPath,
                                  std::string_view sha256);

}  // namespace tavrine::runner
