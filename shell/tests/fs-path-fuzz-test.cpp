// Randomised check of the path guards: whatever relative path comes in,
// nothing that passes the checks resolves outside the workspace root, even
// with links to outside, to "/" and to ".." planted in the tree.
// TAVRINE_PATH_FUZZ_ITERATIONS and TAVRINE_PATH_FUZZ_SEED lengthen or vary
// the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "base/errors.h"
#include "shell/paths.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string TOKENS[] = {"a",
                              "d1",
                              "d2",
                              "ln_out",
                              "ln_up",
                              "ln_root",
                              "ln_rel",
                              "ln_dangling",
                              "ln_file",
                              "..",
                              ".",
                              "",
                              "/",
                              "//",
                              "\\",
                              "..\\..",
                              " ",
                              "\t",
                              "~",
                              "%2e%2e",
                              ".git",
                              ".GIT",
                              ".env",
                              "\xE2\x80\xA6",
                              "\xff",
                              "...",
                              ". ",
                              " ..",
                              "id_rsa",
                              "x.pem",
                              std::string("\0", 1),
                              "\xC0\xAE\xC0\xAE"};

std::string random_rel(std::mt19937& rng) {
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::string rel;
  size_t parts = 1 + pick(6);
  for (size_t i = 0; i < parts; ++i) {
    if (i) rel += pick(8) ? "/" : (pick(2) ? "\\" : "//");
    if (pick(20) == 0) {
      size_t len = 1 + pick(4);
      for (size_t k = 0; k < len; ++k) rel += char(pick(256));
    } else {
      rel += TOKENS[pick(std::size(TOKENS))];
    }
  }
  if (pick(10) == 0) rel = "/" + rel;
  return rel;
}

bool inside(const stdfs::path& p, const stdfs::path& root) { return strip_path_prefix(p, root).has_value(); }

TEST(PathFuzz, NothingThatPassesResolvesOutsideTheRoot) {
  TempDir dir, outside;
  const stdfs::path& root = dir.path();
  stdfs::create_directories(root / "d1/d2");
  stdfs::create_directories(root / "a");
  write_file(root / "a/f", "x");
  write_file(outside / "secret", "s");
  stdfs::create_directory_symlink(outside.path(), root / "ln_out");
  stdfs::create_directory_symlink("..", root / "d1/ln_up");
  stdfs::create_directory_symlink("/", root / "d1/d2/ln_root");
  stdfs::create_directory_symlink("../../..", root / "d1/d2/ln_rel");
  stdfs::create_symlink("nowhere", root / "ln_dangling");
  stdfs::create_symlink(outside.path() / "secret", root / "a/ln_file");

  unsigned seed = 1216;
  long iterations = 60000;
  if (const char* s = std::getenv("TAVRINE_PATH_FUZZ_ITERATIONS")) iterations = std::atol(s);
  if (const char* s = std::getenv("TAVRINE_PATH_FUZZ_SEED")) seed = unsigned(std::atol(s));
  std::mt19937 rng(seed);
  const std::string root_text = root.string();
  long joined = 0, walked = 0;
  for (long i = 0; i < iterations; ++i) {
    std::string rel = random_rel(rng);
    SCOPED_TRACE(::testing::Message() << "iteration " << i << " rel '" << rel << "'");
    stdfs::path p;
    try {
      p = safe_join(root_text, rel);
    } catch (const Error&) {
      continue;
    }
    ++joined;
    ASSERT_TRUE(inside(p, root));
    ASSERT_EQ(p.native().find('\0'), std::string::npos);
    for (const auto& part : p) ASSERT_NE(part, "..");
    // The relative text a journal or a listing records for the path leads
    // back to the same entry.
    std::optional<std::string> recorded;
    try {
      recorded = normalized_relative_path(root, p);
    } catch (const Error&) {
      // not UTF-8: never recorded
    }
    if (recorded) ASSERT_EQ(safe_join(root_text, *recorded), p);

    bool mutable_path = true;
    try {
      stdfs::path m = mutation_path(root, rel);
      ASSERT_EQ(m, p);
      ASSERT_FALSE(strip_path_prefix(m, root)->empty());
    } catch (const Error&) {
      mutable_path = false;
    }
    if (mutable_path) {
      try {
        guarded_mutation_path(root, rel);
        std::string relative = normalized_relative_path(root, p);
        ASSERT_FALSE(protected_mutation_reason(relative).has_value());
      } catch (const Error&) {
      }
    }
    for (bool check_target : {true, false}) {
      try {
        ensure_no_symlink_escape(root, p, check_target);
      } catch (const Error&) {
        continue;
      }
      ++walked;
      // What the operating system would actually reach.
      // Without the target check the target may be a link; its folder may not.
      bool is_root = strip_path_prefix(p, root)->empty();
      std::error_code ec;  // a name too long for the system reaches nothing
      stdfs::path reached = stdfs::weakly_canonical(check_target || is_root ? p : p.parent_path(), ec);
      if (!ec) ASSERT_TRUE(inside(reached, root)) << reached;
    }
  }
  EXPECT_GT(joined, iterations / 10);
  EXPECT_GT(walked, iterations / 10);
}

}  // namespace
}  // namespace tavrine::shell
