// A generated corpus of text pairs for the line diff, checked by an outside
// tool: every patch is written next to its old file and must pass
// `git apply --check`, then `git apply` must turn the old file into the new
// one byte for byte. The seed is printed with every failure; set
// TAVRINE_DIFF_SEED to replay or explore another corpus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runner/workspace/line-diff.h"

namespace tavrine::runner {
namespace {

namespace fs = std::filesystem;

// A file as its lines, each with its own ending ("\n", "\r\n", or none for a
// last line without a line feed).
struct Text {
  std::vector<std::string> lines;
  std::string str() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  // Common lines repeat, so the diff meets ambiguous matches; the rest are
  // nearly unique.
  std::string body() {
    static const char* common[] = {"}", "", "  return x;", "{", "// note", "\tint i = 0;", "end", "  "};
    if (chance(45)) return common[pick(8)];
    std::string s = "line " + std::to_string(pick(chance(50) ? 20 : 100000));
    if (chance(20)) s = "  " + s + " tail";
    return s;
  }

  Text text(int minLines, int maxLines, bool crlf) {
    Text t;
    for (int i = minLines + pick(maxLines - minLines + 1); i > 0; --i) t.lines.push_back(body() + ending(crlf));
    if (!t.lines.empty() && chance(20)) dropFinalLineFeed(t);
    return t;
  }

  // One random edit of the kinds people make.
  void edit(Text& t, bool crlf, bool mayEmpty) {
    auto& l = t.lines;
    const int n = static_cast<int>(l.size());
    switch (pick(9)) {
      case 0:  // change a line
        if (n) l[pick(n)] = body() + ending(crlf);
        break;
      case 1: {  // insert a few lines
        auto at = l.begin() + pick(n + 1);
        for (int i = 1 + pick(5); i > 0; --i) at = l.insert(at, body() + ending(crlf)) + 1;
        break;
      }
      case 2: {  // delete a few lines
        if (!n) break;
        int at = pick(n), count = std::min(1 + pick(5), n - at);
        l.erase(l.begin() + at, l.begin() + at + count);
        break;
      }
      case 3: {  // move a block elsewhere
        if (n < 2) break;
        int at = pick(n), count = std::min(1 + pick(8), n - at);
        std::vector<std::string> block(l.begin() + at, l.begin() + at + count);
        l.erase(l.begin() + at, l.begin() + at + count);
        l.insert(l.begin() + pick(static_cast<int>(l.size()) + 1), block.begin(), block.end());
        break;
      }
      case 4: {  // white space only: indentation, inner or trailing blanks
        if (!n) break;
        auto& line = l[pick(n)];
        auto end = line.find_first_of("\r\n");
        if (end == std::string::npos) end = line.size();
        line.insert(pick(static_cast<int>(end) + 1), chance(50) ? " " : "\t");
        break;
      }
      case 5: {  // switch one line's ending
        if (!n) break;
        auto& line = l[pick(n)];
        if (line.ends_with("\r\n")) {
          line.erase(line.size() - 2, 1);
        } else if (line.ends_with("\n")) {
          line.insert(line.size() - 1, "\r");
        }
        break;
      }
      case 6:  // add or drop the final line feed
        if (!n) break;
        if (l.back().ends_with("\n")) {
          dropFinalLineFeed(t);
        } else {
          l.back() += ending(crlf);
        }
        break;
      case 7: {  // duplicate a block
        if (!n) break;
        int at = pick(n), count = std::min(1 + pick(4), n - at);
        std::vector<std::string> block(l.begin() + at, l.begin() + at + count);
        if (!block.back().ends_with("\n")) block.back() += "\n";
        l.insert(l.begin() + pick(n + 1), block.begin(), block.end());
        break;
      }
      default:  // empty the file now and then
        if (mayEmpty && chance(15)) l.clear();
        break;
    }
    // Only the last line may lack its line feed.
    for (std::size_t i = 0; i + 1 < l.size(); ++i) {
      if (!l[i].ends_with("\n")) l[i] += "\n";
    }
  }

 private:
  static std::string ending(bool crlf) { return crlf ? "\r\n" : "\n"; }
  static void dropFinalLineFeed(Text& t) {
    auto& last = t.lines.back();
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    if (last.empty()) t.lines.pop_back();
  }

  std::mt19937 rng_;
};

std::string withFinalLineFeed(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

// The lines of a text with every ASCII blank removed, as compared when
// white space is ignored.
std::vector<std::string> squeezedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string s;
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') s += c;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> plainLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  return {pclose(pipe), output};
}

struct Pair {
  std::string name, from, to;
  UnifiedDiffOptions options;
  std::string patch;
};

TEST(UnifiedDiffCorpus, EveryPatchAppliesWithGitAndYieldsTheNewFile) {
  std::uint32_t seed = 20261216;
  if (const char* s = getenv("TAVRINE_DIFF_SEED")) seed = static_cast<std::uint32_t>(std::stoul(s));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRINE_DIFF_SEED replays it)");
  Generator gen(seed);

  char dirTemplate[] = "/tmp/tavrine-diff-corpus-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;

  std::map<std::string, int> skipped;
  int identical = 0, finalLineFeedOnly = 0, large = 0;
  std::vector<Pair> applied;
  // git wants --unidiff-zero for patches without context lines, and then
  // checks less, so those go into a patch file of their own.
  std::string withContext, withoutContext;
  for (int i = 0; i < 3000; ++i) {
    const bool crlf = gen.chance(15);
    const bool big = i % 500 == 0;  // a few pairs well past the edit limit
    Text a = big ? gen.text(1500, 1500, crlf) : gen.text(0, 40, crlf);
    Text b = a;
    for (int e = big ? 1200 : 1 + gen.pick(6); e > 0; --e) gen.edit(b, crlf && gen.chance(80), !big);
    if (!big && gen.chance(3)) b = gen.text(0, 40, !crlf);  // an unrelated rewrite

    Pair p;
    p.name = "c" + std::to_string(i);
    p.from = a.str();
    p.to = b.str();
    p.options.fromLabel = "a/" + p.name;
    p.options.toLabel = "b/" + p.name;
    if (gen.chance(70)) p.options.context = gen.pick(8) - 1;
    p.options.ignoreWhitespace = gen.chance(10);
    if (gen.chance(5)) p.options.maxPatchChars = 100 + gen.pick(400);
    if (gen.chance(10)) p.options.maxPatchChars = 65536;
    large += big;

    if (p.from.size() > MAX_DIFF_INPUT_BYTES || p.to.size() > MAX_DIFF_INPUT_BYTES) {
      ++skipped["input over the diff limit"];
      continue;
    }
    auto d = unifiedDiff(p.from, p.to, p.options);
    if (d.truncated) {
      EXPECT_TRUE(d.patch.ends_with("\n\u2026[patch truncated]")) << p.name;
      ++skipped["patch cut at its cap"];
      continue;
    }
    if (d.patch.empty()) {
      // Nothing to apply: the texts must be the same lines (ignoring white
      // space when asked; a final line feed alone adds no line).
      auto same = p.options.ignoreWhitespace ? squeezedLines(p.from) == squeezedLines(p.to)
                                             : plainLines(p.from) == plainLines(p.to);
      EXPECT_TRUE(same) << p.name << "\n" << p.from << "=>\n" << p.to;
      ++(p.from == p.to ? identical : finalLineFeedOnly);
      continue;
    }
    // The patch format has no marker for a missing final line feed: its
    // lines all end with one, so it is applied to the old text with one.
    writeFile(dir / p.name, withFinalLineFeed(p.from));
    p.patch = d.patch;
    (p.options.context.value_or(DEFAULT_CONTEXT) > 0 ? withContext : withoutContext) += d.patch;
    applied.push_back(std::move(p));
  }
  writeFile(dir / "context.patch", withContext);
  writeFile(dir / "zero.patch", withoutContext);

  const std::string git = "cd '" + dir.string() + "' && GIT_CEILING_DIRECTORIES=/tmp git apply --whitespace=nowarn ";
  for (const std::string file : {"context.patch", "--unidiff-zero zero.patch"}) {
    auto [checkStatus, checkOutput] = run(git + "--check " + file);
    EXPECT_EQ(checkStatus, 0) << file << "\n" << checkOutput;
    auto [applyStatus, applyOutput] = run(git + file);
    ASSERT_EQ(applyStatus, 0) << file << "\n" << applyOutput;
  }

  for (const auto& p : applied) {
    auto result = readFile(dir / p.name);
    auto want = withFinalLineFeed(p.to);
    if (p.options.ignoreWhitespace) {
      // Unchanged lines keep their old spelling; the rest is the new text.
      EXPECT_EQ(squeezedLines(result), squeezedLines(want)) << p.name << "\n" << p.from << "=>\n" << p.to << p.patch;
    } else {
      EXPECT_EQ(result, want) << p.name << "\n" << p.from << "=>\n" << p.to << p.patch;
    }
  }
  fs::remove_all(dir);

  std::cout << "corpus: " << applied.size() << " patches applied, " << identical << " identical, " << finalLineFeedOnly
            << " same lines (white space or final line feed)";
  for (const auto& [reason, count] : skipped) std::cout << ", " << count << " skipped: " << reason;
  std::cout << "\n";
  // The corpus must keep reaching what it is for.
  EXPECT_GT(applied.size(), 2000u);
  EXPECT_GT(skipped["patch cut at its cap"], 0);
  EXPECT_GT(finalLineFeedOnly, 0);
  EXPECT_EQ(large, 6);
}

}  // namespace
}  // namespace tavrine::runner
