/*
 * Tests unifiedDiff against exact expected patches and against a small patch applier that checks
 * them. A table of cases fixes the output for edge cases, while the other tests cover hunk
 * splitting, the edit-limit fallback, the size cap counted in UTF-16 units, random edits and large
 * inputs. The helpers numbered and alternating build inputs, hunks counts hunk headers, and
 * applyPatch and lines replay a patch onto the old lines so the result can be compared with the
 * new ones.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runner/workspace/line-diff.h"

namespace tavrine::runner {
namespace {

struct Case {
  const char* name;
  std::string from, to;
  UnifiedDiffOptions options;
  std::string patch;  // without the "--- a\n+++ b\n" head; empty: no patch at all
};

UnifiedDiffOptions ignoringWhitespace() {
  UnifiedDiffOptions o;
  o.ignoreWhitespace = true;
  return o;
}

UnifiedDiffOptions labelled(std::string from, std::string to, int context) {
  UnifiedDiffOptions o;
  o.fromLabel = std::move(from);
  o.toLabel = std::move(to);
  o.context = context;
  return o;
}

TEST(UnifiedDiff, Cases) {
  const std::vector<Case> cases = {
      {"identical", "a\nb\n", "a\nb\n", {}, ""},
      {"both empty", "", "", {}, ""},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", {}, "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"from empty", "", "x", {}, "@@ -0,0 +1,1 @@\n+x\n"},
      {"to empty", "x\ny\n", "", {}, "@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"insert at end", "a\n", "a\nb\n", {}, "@@ -1,1 +1,2 @@\n a\n+b\n"},
      {"insert at start", "b\nc\n", "a\nb\nc\n", {}, "@@ -1,2 +1,3 @@\n+a\n b\n c\n"},
      {"delete in the middle", "a\nb\nc\n", "a\nc\n", {}, "@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
      {"deletions before insertions", "a\nb\nc\nd\n", "a\nx\ny\nd\n", {}, "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+x\n+y\n d\n"},
      {"final line feed alone adds no line", "a\nb", "a\nb\n", {}, ""},
      {"last line without line feed", "a\nb", "a\nc", {}, "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"carriage returns are part of the line", "a\r\nb\r\n", "a\nb\r\n", {}, "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\r\n"},
      {"whitespace-only change shown", "a b\n\tc\n", "ab\nc  \n", {}, "@@ -1,2 +1,2 @@\n-a b\n-\tc\n+ab\n+c  \n"},
      {"whitespace-only change ignored", "a b\n\tc\u00a0\n", "ab\nc  \n", ignoringWhitespace(), ""},
      {"ignored whitespace keeps old context", "a b\nx\n", "ab\ny\n", ignoringWhitespace(),
       "@@ -1,2 +1,2 @@\n a b\n-x\n+y\n"},
      {"context 0", "a\nb\nc\n", "a\nB\nc\n", labelled("a/f", "b/f", 0), "@@ -2,1 +2,1 @@\n-b\n+B\n"},
      {"negative context is 0", "a\nb\nc\n", "a\nB\nc\n", labelled("a/f", "b/f", -2), "@@ -2,1 +2,1 @@\n-b\n+B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = unifiedDiff(c.from, c.to, c.options);
    // The head is built from each case's own labels, so default options give "--- a\n+++ b\n" and
    // labelled cases give "--- a/f\n+++ b/f\n".
    std::string head = "--- " + c.options.fromLabel + "\n+++ " + c.options.toLabel + "\n";
    // An empty expected patch means no head either: unifiedDiff returns an empty string when there
    // is nothing to show.
    EXPECT_EQ(d.patch, c.patch.empty() ? "" : head + c.patch);
    EXPECT_FALSE(d.truncated);
  }
}

// Writes lines "l1".."lN" and spells lines changedA and changedB with "X" instead; since i starts
// at 1, passing 0 changes nothing. For example, numbered(3, 2, 0) is "l1\nX2\nl3\n".
std::string numbered(int count, int changedA, int changedB) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += (i == changedA || i == changedB ? "X" : "l") + std::to_string(i) + "\n";
  return s;
}

// Every hunk header follows the line feed of the "+++" line or of the previous hunk, so searching
// for "\n@@ " counts the first hunk too.
std::size_t hunks(const std::string& patch) {
  std::size_t n = 0;
  for (std::size_t at = patch.find("\n@@ "); at != std::string::npos; at = patch.find("\n@@ ", at + 1)) ++n;
  return n;
}

TEST(UnifiedDiff, ChangesSevenLinesApartMakeTwoHunksSixLinesApartOne) {
  const auto old = numbered(30, 0, 0);
  auto apart7 = unifiedDiff(old, numbered(30, 5, 13)).patch;
  EXPECT_EQ(hunks(apart7), 2u);
  EXPECT_NE(apart7.find("@@ -2,7 +2,7 @@\n"), std::string::npos) << apart7;
  EXPECT_NE(apart7.find("@@ -10,7 +10,7 @@\n"), std::string::npos) << apart7;
  auto apart6 = unifiedDiff(old, numbered(30, 5, 12)).patch;
  EXPECT_EQ(hunks(apart6), 1u);
  EXPECT_NE(apart6.find("@@ -2,14 +2,14 @@\n"), std::string::npos) << apart6;
}

// Old and new middles alternating a changed line with a shared one: `pairs`
// changed lines cost 2 * pairs edits.
std::pair<std::string, std::string> alternating(int pairs) {
  std::string a = "first\n", b = "first\n";
  for (int i = 0; i < pairs; ++i) {
    a += "old" + std::to_string(i) + "\nkeep" + std::to_string(i) + "\n";
    b += "new" + std::to_string(i) + "\nkeep" + std::to_string(i) + "\n";
  }
  return {a, b};
}

TEST(UnifiedDiff, PastTheEditLimitTheMiddleIsAllRemovedThenAllAdded) {
  {
    // Each changed line costs one removal and one insertion. With context 0 every old/new pair is
    // its own hunk, and the shared keep lines never appear as removals.
    auto [a, b] = alternating(500);  // 1000 edits: still a line-by-line diff
    auto patch = unifiedDiff(a, b, {.context = 0}).patch;
    EXPECT_EQ(hunks(patch), 500u);
    EXPECT_EQ(patch.find("-keep"), std::string::npos);
  }
  // The texts have 1003 lines each, "first" plus 501 pairs; 1002 edits are one more pair than the
  // limit the previous block stays under.
  auto [a, b] = alternating(501);  // 1002 edits: one block
  auto patch = unifiedDiff(a, b, {.context = 0}).patch;
  EXPECT_EQ(hunks(patch), 1u);
  // The shared last line is suffix context; everything between is replaced.
  EXPECT_NE(patch.find("@@ -2,1001 +2,1001 @@\n-old0\n-keep0\n-old1\n"), std::string::npos);
  EXPECT_NE(patch.find("-old500\n+new0\n+keep0\n"), std::string::npos);
  EXPECT_TRUE(patch.ends_with("+keep499\n+new500\n"));
}

TEST(UnifiedDiff, LongPatchIsCutAtTheCapCountedInUtf16Units) {
  UnifiedDiffOptions o;
  o.maxPatchChars = 20;
  auto cut = unifiedDiff("a\nb\nc\n", "a\nB\nc\n", o);
  EXPECT_TRUE(cut.truncated);
  // The head is 12 units and "@@ -1,3 " is 8 more, which reaches the cap of 20; the marker is
  // appended after the cut and is not counted in the cap.
  EXPECT_EQ(cut.patch, "--- a\n+++ b\n@@ -1,3 \n\u2026[patch truncated]");

  // "+éééé\n" is 6 UTF-16 units (10 bytes): the whole patch is 34 units.
  o.maxPatchChars = 34;
  auto fits = unifiedDiff("", "\u00e9\u00e9\u00e9\u00e9", o);
  EXPECT_FALSE(fits.truncated);
  EXPECT_EQ(fits.patch, "--- a\n+++ b\n@@ -0,0 +1,1 @@\n+\u00e9\u00e9\u00e9\u00e9\n");
  // One unit less than the 34 the patch needs already sets truncated and appends the marker.
  o.maxPatchChars = 33;
  auto over = unifiedDiff("", "\u00e9\u00e9\u00e9\u00e9", o);
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.patch, "--- a\n+++ b\n@@ -0,0 +1,1 @@\n+\u00e9\u00e9\u00e9\u00e9\n\u2026[patch truncated]");
}

// Splits on "\n" and drops the line feeds: a last line without one still counts, and "" gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Applies the hunks to the old lines, checking every context and removed
// line and every header count; fails the test on any mismatch.
std::vector<std::string> applyPatch(const std::vector<std::string>& old, const std::string& patch) {
  auto patchLines = lines(patch);
  std::vector<std::string> out;
  // i starts at 2 to skip the "---" and "+++" head lines.
  std::size_t oldPos = 0, i = 2;
  while (i < patchLines.size()) {
    int os = 0, oc = 0, ns = 0, nc = 0;
    EXPECT_EQ(std::sscanf(patchLines[i].c_str(), "@@ -%d,%d +%d,%d @@", &os, &oc, &ns, &nc), 4) << patchLines[i];
    // A hunk with no old lines names the line it inserts after, so "-0,0" inserts at index 0;
    // otherwise the number is 1-based, so "-2,1" starts at index 1.
    std::size_t start = oc ? static_cast<std::size_t>(os - 1) : static_cast<std::size_t>(os);
    EXPECT_GE(start, oldPos);
    while (oldPos < start && oldPos < old.size()) out.push_back(old[oldPos++]);
    // Lines copied so far must reach the new side's start by the same rule.
    EXPECT_EQ(static_cast<int>(out.size()), nc ? ns - 1 : ns);
    int seenOld = 0, seenNew = 0;
    for (++i; i < patchLines.size() && patchLines[i].rfind("@@ ", 0) != 0; ++i) {
      const auto& l = patchLines[i];
      std::string text = l.substr(1);
      // Context lines, which have a space prefix, count on both sides: anything but '+' consumes
      // an old line, and anything but '-' emits a new one.
      if (l[0] != '+') {
        EXPECT_LT(oldPos, old.size());
        if (oldPos < old.size()) EXPECT_EQ(old[oldPos], text);
        ++oldPos, ++seenOld;
      }
      if (l[0] != '-') out.push_back(text), ++seenNew;
    }
    EXPECT_EQ(seenOld, oc);
    EXPECT_EQ(seenNew, nc);
  }
  while (oldPos < old.size()) out.push_back(old[oldPos++]);
  return out;
}

TEST(UnifiedDiff, RandomEditsRoundTrip) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> a;
    // One-letter lines from four letters repeat often, so the diff must choose among ambiguous
    // matches; insertions draw from five letters, so some lines are new.
    for (int i = pick(25); i > 0; --i) a.push_back(std::string(1, static_cast<char>('a' + pick(4))));
    auto b = a;
    for (int edits = pick(6); edits > 0; --edits) {
      auto at = b.empty() ? 0 : pick(static_cast<int>(b.size()) + 1);
      if (pick(2) && at < static_cast<int>(b.size())) {
        b.erase(b.begin() + at);
      } else {
        b.insert(b.begin() + at, std::string(1, static_cast<char>('a' + pick(5))));
      }
    }
    std::string from, to;
    for (auto& l : a) from += l + "\n";
    for (auto& l : b) to += l + "\n";
    UnifiedDiffOptions o;
    // Context from 0 to 4 varies how hunks merge.
    o.context = pick(5);
    auto patch = unifiedDiff(from, to, o).patch;
    SCOPED_TRACE(from + "=>\n" + to + patch);
    if (a == b) {
      EXPECT_EQ(patch, "");
    } else {
      EXPECT_EQ(applyPatch(a, patch), b);
    }
  }
}

TEST(UnifiedDiff, LargeInputsWithinTheLimit) {
  // About 500 KB a side, a few scattered changes.
  std::string from, to;
  for (int i = 0; i < 40000; ++i) {
    std::string line = "row " + std::to_string(i);
    from += line + "\n";
    to += (i % 5000 == 17 ? "changed " + line : line) + "\n";
  }
  ASSERT_LE(to.size(), MAX_DIFF_INPUT_BYTES);
  auto d = unifiedDiff(from, to);
  EXPECT_EQ(hunks(d.patch), 8u);
  EXPECT_EQ(applyPatch(lines(from), d.patch), lines(to));
}

}  // namespace
}  // namespace tavrine::runner
