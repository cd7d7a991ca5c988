// Gitignore-syntax ignore files and the matcher the workspace walker uses.
//
// Patterns follow git's rules: blank lines and "#" comments are skipped,
// trailing spaces are dropped unless escaped, "!" re-includes, a trailing "/"
// matches folders only, a pattern without an inner "/" matches the name at any
// depth, and anything else is anchored to the folder holding the ignore file.
// Globs are matched the way git's wildmatch does with WM_PATHNAME ("*", "?",
// "[...]" with ranges and [:classes:], "**" between slashes, backslash
// escapes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrine::shell {

// True when `text` matches the glob with git's pathname semantics.
bool wildmatch(std::string_view pattern, std::string_view text);

enum class IgnoreMatch { None, Ignore, Whitelist };

// The patterns of one ignore file.
class IgnoreFile {
 public:
  // Parses the file's text. `malformed` is set when a pattern can never be
  // matched because its syntax is broken (an unclosed "[").
  static IgnoreFile parse(std::string_view content, bool* malformed = nullptr);

  bool empty() const { return patterns_.empty(); }

  // The decision of the last pattern matching `rel` (relative to the folder
  // holding the file, "/" separators, no leading or trailing "/").
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;       // without "!" and the trailing "/"
    size_t literal_prefix;  // length of the leading part without glob characters
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the name
  };
  std::vector<Pattern> patterns_;
};

// The ignore files in effect for one folder level of a walk.
struct IgnoreLevel {
  std::string dir_rel;  // the folder, relative to the walk root ("" for the root)
  IgnoreFile gitignore;
  IgnoreFile tavrineignore;
};

// The ignore files from the walk root down to the current folder. A
// ".tavrineignore" decision at any level wins over every ".gitignore"; within
// one kind the deepest file that matches decides.
class IgnoreStack {
 public:
  void push(IgnoreLevel level) { levels_.push_back(std::move(level)); }
  void pop() { levels_.pop_back(); }
  size_t depth() const { return levels_.size(); }

  // `rel` is relative to the walk root.
  bool is_ignored(std::string_view rel, bool is_dir) const;

 private:
  std::vector<IgnoreLevel> levels_;
};

}  // namespace tavrine::shell
