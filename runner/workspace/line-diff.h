// Unified line diff of two texts: common prefix and suffix stripped, the
// middle compared with Myers' algorithm (bounded edit distance), hunks with
// context lines in the familiar "@@ -a,b +c,d @@" form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine::runner {

// Files larger than this on either side are not diffed by the callers.
inline constexpr std::size_t MAX_DIFF_INPUT_BYTES = 524288;
// Past this many edits the middle part is shown as all removed, all added.
inline constexpr int MAX_EDIT_DISTANCE = 1000;
inline constexpr int DEFAULT_CONTEXT = 3;
// In UTF-16 code units, as the patch is measured by its readers.
inline constexpr std::size_t DEFAULT_MAX_PATCH_CHARS = 131072;

struct UnifiedDiffOptions {
  std::optional<int> context;                // DEFAULT_CONTEXT when absent; negative counts as 0
  std::optional<std::size_t> maxPatchChars;  // DEFAULT_MAX_PATCH_CHARS when absent
  std::string fromLabel = "a";
  std::string toLabel = "b";
  bool ignoreWhitespace = false;  // compare lines with every run of white space removed
};

struct UnifiedDiff {
  std::string patch;  // empty when nothing differs
  bool truncated = false;
};

UnifiedDiff unifiedDiff(std::string_view fromText, std::string_view toText, const UnifiedDiffOptions& options = {});

}  // namespace tavrine::runner
