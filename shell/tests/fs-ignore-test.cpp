// Ignore rules one by one: each case is the text of an ignore file and a path
// relative to its folder. fs-ignore-git-test.cpp compares whole trees with git.
#include <gtest/gtest.h>

#include "shell/ignore.h"

namespace tavrine::shell {
namespace {

struct RuleCase {
  const char* file;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

constexpr auto None = IgnoreMatch::None;
constexpr auto Ign = IgnoreMatch::Ignore;
constexpr auto White = IgnoreMatch::Whitelist;

TEST(IgnoreFile, Rules) {
  const RuleCase cases[] = {
      // A name rule matches at any depth; an anchored one from the file's folder.
      {"*.c", "a.c", false, Ign},
      {"*.c", "d/e/a.c", false, Ign},
      {"*.c", "a.cc", false, None},
      {"a.c", "x/a.c", false, Ign},
      {"/a.c", "x/a.c", false, None},
      {"/a.c", "a.c", false, Ign},
      {"d/a.c", "d/a.c", false, Ign},
      {"d/a.c", "x/d/a.c", false, None},
      {"*/x", "a/x", false, Ign},
      {"*/x", "a/b/x", false, None},
      {"src/*.c", "src/a.c", false, Ign},
      {"src/*.c", "src/sub/a.c", false, None},
      // Trailing "/": folders only.
      {"out/", "out", true, Ign},
      {"out/", "out", false, None},
      {"a/out/", "a/out", true, Ign},
      // "**" in leading, middle and trailing position.
      {"**/b", "b", false, Ign},
      {"**/b", "x/y/b", false, Ign},
      {"**/b/c", "x/b/c", false, Ign},
      {"a/**/b", "a/b", false, Ign},
      {"a/**/b", "a/x/y/b", false, Ign},
      {"a/**/b", "x/a/b", false, None},
      {"a/**", "a/x/y", false, Ign},
      {"a/**", "a", true, None},
      {"a/**/**/b", "a/b", false, Ign},
      {"/**", "x/y", false, Ign},
      // Stars that are not a whole component stay within one.
      {"a**b", "axyb", false, Ign},
      {"x/a**b", "x/ax/yb", false, None},
      {"x/**o", "x/foo", false, Ign},
      {"x/**o", "x/f/oo", false, None},
      // Text glued to "**": git reads it as a leading "**/".
      {"f**/x", "fx", false, Ign},
      {"f**/x", "f/x", false, Ign},
      {"f**/x", "foo/bar/x", false, Ign},
      {"f**/x", "gx", false, None},
      {"f**/**/x", "fx", false, Ign},
      {"src/a**", "src/abc/def", false, Ign},
      {"src/a**", "src/b", false, None},
      {"f**\\/x", "fx", false, None},
      {"f**\\/x", "f/x", false, Ign},
      {"q/**\\/z", "q/z", false, None},
      {"q/**\\/z", "q/b/z", false, Ign},
      // "?" and sets: one byte, never "/".
      {"a?", "ab", false, Ign},
      {"a?", "a", false, None},
      {"x/a?b", "x/a/b", false, None},
      {"[a-c]x", "bx", false, Ign},
      {"[!a-c]x", "bx", false, None},
      {"[^a-c]x", "dx", false, Ign},
      {"[]]", "]", false, Ign},
      {"[!]]", "a", false, Ign},
      {"[a-]", "-", false, Ign},
      {"[-a]", "-", false, Ign},
      {"[a-c-e]", "-", false, Ign},
      {"[a-c-e]", "d", false, None},
      {"[\\]]", "]", false, Ign},
      {"[a-\\z]", "q", false, Ign},
      {"x/a[/]b", "x/a/b", false, None},
      {"x/a[!/]b", "x/a.b", false, Ign},
      {"[[:digit:]]z", "7z", false, Ign},
      {"[[:alpha:]]", "7", false, None},
      {"[[:upper:][:digit:]]", "Q", false, Ign},
      {"[[:space:]]", " ", false, Ign},
      {"[[:punct:]]", "_", false, Ign},
      {"[[:alnum:]]", "_", false, None},
      {"[[:alpha:]]", "\xC3\xA9", false, None},
      {"a[[:]x]", "a:x]", false, Ign},
      {"[[:a]", "[", false, Ign},
      {"\xC3?", "\xC3\xA9", false, Ign},  // bytes, as git counts them
      // Escapes, comments, spaces.
      {"\\*", "*", false, Ign},
      {"\\*", "a", false, None},
      {"\\#a", "#a", false, Ign},
      {"#a", "#a", false, None},
      {"\\!b", "!b", false, Ign},
      {"a\\\\b", "a\\b", false, Ign},
      {"sp  ", "sp", false, Ign},
      {"sp\\ ", "sp ", false, Ign},
      {"sp\\ ", "sp", false, None},
      {"sp\\   ", "sp ", false, Ign},
      {"a b", "a b", false, Ign},
      {"x\r\n", "x", false, Ign},
      {"\xEF\xBB\xBFx", "x", false, Ign},
      // Broken rules match nothing.
      {"[abc", "a", false, None},
      {"[abc", "[abc", false, None},
      {"a\\", "a", false, None},
      {"[[:bogus:]]", "a", false, None},
      {"*[[:bogus:]]", "a", false, None},
      // The last matching rule decides.
      {"*.log\n!keep.log", "keep.log", false, White},
      {"*.log\n!keep.log", "x.log", false, Ign},
      {"!keep.log\n*.log", "keep.log", false, Ign},
      {"!*.log", "a.log", false, White},
      {"gen/\n!gen/", "gen", true, White},
      {"!", "!", false, None},
      {"/", "a", true, None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("rules '") + c.file + "' path '" + c.path + "'");
    EXPECT_EQ(IgnoreFile::parse(c.file).match(c.path, c.is_dir), c.expected);
  }
}

TEST(IgnoreFile, UnclosedSetIsReportedOtherBrokenRulesAreNot) {
  const std::pair<const char*, bool> cases[] = {
      {"*.c\n[abc\n", true}, {"a/[b-\n", true}, {"[[:alpha:]\n", true}, {"[\\\n", true},
      {"[]\n", true},        {"[]]\n", false},  {"a\\\n", false},       {"[[:bogus:]]\n", false},
  };
  for (const auto& [text, expected] : cases) {
    bool malformed = false;
    IgnoreFile::parse(text, &malformed);
    EXPECT_EQ(malformed, expected) << text;
  }
}

TEST(IgnoreStack, TavrineignoreWinsAndDeeperFilesDecide) {
  IgnoreStack stack;
  stack.push({"", IgnoreFile::parse("*.log\n/top.txt\n"), IgnoreFile::parse("!keep.log\n")});
  stack.push({"sub", IgnoreFile::parse("!*.log\ntop.txt\n"), IgnoreFile()});
  EXPECT_FALSE(stack.is_ignored("keep.log", false));    // .tavrineignore over .gitignore
  EXPECT_TRUE(stack.is_ignored("a.log", false));        // root .gitignore
  EXPECT_FALSE(stack.is_ignored("sub/a.log", false));   // the deeper .gitignore re-includes
  EXPECT_TRUE(stack.is_ignored("sub/top.txt", false));  // matched relative to "sub"
  EXPECT_TRUE(stack.is_ignored("top.txt", false));
  stack.pop();
  EXPECT_TRUE(stack.is_ignored("sub/a.log", false));
}

}  // namespace
}  // namespace tavrine::shell
