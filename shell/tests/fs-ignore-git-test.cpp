// The ignore matcher against git itself: random trees with random ignore
// files, every path asked of `git check-ignore --no-index` and of our walk,
// and of the path-based visibility check that fs_read uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "shell/scan.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

using testing::TempDir;
using testing::write_file;

const char* NAMES[] = {"a",   "b",    "src",  "lib",  "foo", "Foo", "bar",  "a.c", "b.txt", "x.log", "foo.bar",
                       "doc", "test", "tmp",  "[x]",  "a*b", "#h",  "!b",   "sp ", "a b",   "q?",    "abc",
                       "ab",  "zz9",  ".hid", "a\\b", "x.c", "log", "deep", "m-n", "fob"};
// clang-format off
const char* ATOMS[] = {
    "a", "b", "src", "lib", "foo", "Foo", "bar", "*", "?", "**", "*.c",
    "*.txt", "*.log", "[a-c]*", "[!a]*", "[^ab]", "[[:alpha:]]*", "[[:digit:]]9", "\\*", "\\[x]", "[x]", "a?",
    "*b", "a*", "\\#h", "\\!b", "sp\\ ", "a b", "q\\?", "ab*c", "x.*", "[]]", "[a-]",
    "d*p", "zz[0-9]", ".hid", "a\\\\b", "*.[ch]", "m-n", "[[:upper:]]oo", "f**", "**o", "a**b", "\\",
    "[\\]]", "fo**", "a**", "l**/**", "a[!/]c", "a[[:space:]]b", "**\\/b", "[!]]*", "[[:]x]", "[a-c-z]"};
// clang-format on

struct Corpus {
  std::vector<std::string> paths;  // every file and folder, relative
};

std::string random_pattern(std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string p;
  int parts = 1 + int(pick(3));
  for (int i = 0; i < parts; ++i) {
    if (i) p += "/";
    p += ATOMS[pick(std::size(ATOMS))];
  }
  switch (pick(10)) {
    case 0: p = "/" + p; break;
    case 1: p = "**/" + p; break;
    case 2: p += "/**"; break;
    case 3: p = p + "/**/" + ATOMS[pick(std::size(ATOMS))]; break;
    default: break;
  }
  if (pick(4) == 0) p += "/";
  if (pick(5) == 0) p = "!" + p;
  switch (pick(12)) {
    case 0: p += "   "; break;
    case 1: p = "# " + p; break;
    case 2: p += "\r"; break;
    default: break;
  }
  return p;
}

Corpus make_corpus(const stdfs::path& root, std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  Corpus c;
  std::vector<std::string> dirs{""};
  std::set<std::string> seen;
  int entries = 40 + int(pick(60));
  for (int i = 0; i < entries; ++i) {
    const std::string& parent = dirs[pick(dirs.size())];
    if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
    std::string rel = (parent.empty() ? "" : parent + "/") + NAMES[pick(std::size(NAMES))];
    if (!seen.insert(rel).second) continue;
    if (pick(3) == 0) {
      stdfs::create_directories(root / rel);
      dirs.push_back(rel);
    } else {
      write_file(root / rel, "x");
    }
    c.paths.push_back(rel);
  }
  for (const auto& d : dirs) {
    if (pick(3) == 0 && !d.empty()) continue;
    std::string text;
    int lines = 1 + int(pick(8));
    for (int i = 0; i < lines; ++i) text += random_pattern(rng) + "\n";
    stdfs::path file = root / d / ".gitignore";
    write_file(file, text);
    c.paths.push_back((d.empty() ? "" : d + "/") + ".gitignore");
  }
  return c;
}

std::set<std::string> git_ignored(const stdfs::path& root, const std::vector<std::string>& paths) {
  std::string input;
  for (const auto& p : paths) input += p + '\0';
  stdfs::path in_file = root / ".git" / "paths-in";
  write_file(in_file, input);
  std::string cmd = "cd '" + root.string() +
                    "' && HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 "
                    "git check-ignore --no-index -z --stdin < .git/paths-in";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "git check-ignore failed";
  std::set<std::string> ignored;
  std::stringstream ss(out);
  std::string item;
  while (std::getline(ss, item, '\0'))
    if (!item.empty()) ignored.insert(item);
  return ignored;
}

std::string ignore_files_of(const stdfs::path& root) {
  std::string dump;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == ".gitignore")
      dump += "--- " + it->path().lexically_relative(root).string() + "\n" + testing::read_file(it->path());
  }
  return dump;
}

TEST(IgnoreAgainstGit, GeneratedCorpus) {
  unsigned seed = 20261216;
  int rounds = 40;
  if (const char* s = std::getenv("TAVRINE_IGNORE_CORPUS_ROUNDS")) rounds = std::atoi(s);
  if (const char* s = std::getenv("TAVRINE_IGNORE_CORPUS_SEED")) seed = unsigned(std::atoi(s));
  std::mt19937 rng(seed);
  size_t compared = 0, ignored_total = 0;
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    const auto& root = dir.path();
    ASSERT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
    Corpus corpus = make_corpus(root, rng);
    std::set<std::string> by_git = git_ignored(root, corpus.paths);

    std::set<std::string> walked;
    walk_workspace(
        root, [&](const WalkEntry& e) { return walked.insert(e.rel), true; }, [] {});
    for (const auto& p : corpus.paths) {
      bool git_says = by_git.count(p) > 0;
      bool walk_says = walked.count(p) == 0;
      bool path_says = !is_visible_in_workspace(root, root / p);
      EXPECT_EQ(walk_says, git_says) << "round " << round << " path '" << p << "'\n" << ignore_files_of(root);
      EXPECT_EQ(path_says, walk_says) << "round " << round << " path '" << p << "'";
      if (walk_says != git_says) return;  // one corpus dump is enough to debug
      ++compared;
      ignored_total += git_says;
    }

    // The same rules as ".tavrineignore" files (gitignore syntax) give the
    // same answers for every other path.
    for (const auto& p : corpus.paths)
      if (stdfs::path(p).filename() == ".gitignore")
        stdfs::rename(root / p, (root / p).parent_path() / ".tavrineignore");
    std::set<std::string> walked_tavrine;
    walk_workspace(
        root, [&](const WalkEntry& e) { return walked_tavrine.insert(e.rel), true; }, [] {});
    for (const auto& p : corpus.paths) {
      if (stdfs::path(p).filename() == ".gitignore") continue;
      EXPECT_EQ(walked_tavrine.count(p) == 0, by_git.count(p) > 0) << "round " << round << " path '" << p << "'";
    }
  }
  std::printf("compared %zu paths, %zu ignored\n", compared, ignored_total);
  EXPECT_GT(ignored_total, compared / 10);
  EXPECT_LT(ignored_total, compared * 9 / 10);
}

}  // namespace
}  // namespace tavrine::shell
