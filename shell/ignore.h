// Ignore files in gitignore syntax, and the stack of them that the workspace
// walker consults.
//
// One line holds one rule. Blank lines and lines starting with "#" are
// skipped; trailing spaces are dropped unless escaped with "\"; a leading "!"
// re-includes what an earlier rule excluded ("\!" and "\#" start a rule with
// a literal "!" or "#"); a trailing "/" limits the rule to folders. A rule
// without any other "/" is matched against the entry's own name at any depth;
// every other rule is matched against the path from the folder holding the
// ignore file (a leading "/" only marks that).
//
// Globs: "*" matches any run of bytes within one path component, "?" one
// byte other than "/", "[...]" one byte of a set (ranges, "!" or "^" to
// negate, "[:alpha:]"-style classes), "\" makes the next character literal,
// and "**" as a whole component matches any number of folders ("**/x",
// "a/**/x", "a/**"). A rule with a broken construct (an unclosed "[", an
// unknown class, a trailing "\") matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrine::shell {

enum class IgnoreMatch { None, Ignore, Whitelist };

// The rules of one ignore file.
class IgnoreFile {
 public:
  IgnoreFile();
  ~IgnoreFile();
  IgnoreFile(const IgnoreFile&);
  IgnoreFile(IgnoreFile&&) noexcept;
  IgnoreFile& operator=(const IgnoreFile&);
  IgnoreFile& operator=(IgnoreFile&&) noexcept;

  // Parses the file's text. `malformed` is set when a rule can never match
  // because a "[" is never closed.
  static IgnoreFile parse(std::string_view content, bool* malformed = nullptr);

  bool empty() const;

  // The decision of the last rule matching `rel` (relative to the folder
  // holding the file, "/" separators, no leading or trailing "/").
  IgnoreMatch match(std::string_view rel, bool is_dir) const;

 private:
  struct Rule;
  std::vector<Rule> rules_;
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
