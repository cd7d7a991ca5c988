#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

#include "base/errors.h"
#include "base/sha256.h"
#include "shell/scan.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

using testing::TempDir;
using testing::thrownText;
using testing::write_file;

std::vector<std::string> listed(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.rel);
  return out;
}

TEST(Scan, SensitiveFilesAreCountedAndHidden) {
  TempDir dir;
  write_file(dir / ".env", "A=1");
  write_file(dir / ".env.example", "A=");
  write_file(dir / "k/server.pem", "x");
  write_file(dir / "k/b.key", "x");
  ScanResult r = scan_workspace(dir.path());
  EXPECT_EQ(listed(r), (std::vector<std::string>{".env.example"}));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.excluded.count, 3u);
  EXPECT_EQ(r.excluded.reasons, (std::map<std::string, std::uint64_t>{{"environment credentials", 1},
                                                                      {"private keys and certificates", 2}}));
}

TEST(Scan, DefaultIgnoredFoldersAndNames) {
  TempDir dir;
  for (std::string d : {"node_modules", "dist", "build", "target", ".git", ".next", ".venv", "__pycache__"})
    write_file(dir / (d + "/f.txt"), "x");
  write_file(dir / "src/build", "a file named build is listed");
  write_file(dir / ".DS_Store", "x");
  write_file(dir / "src/.a.txt.tavrine-tmp.3", "temp");
  write_file(dir / "src/b.tavrine-tmp", "not hidden: no leading dot");
  write_file(dir / "NODE_MODULES/f.txt", "case matters");
  ScanResult r = scan_workspace(dir.path());
  EXPECT_EQ(listed(r), (std::vector<std::string>{"NODE_MODULES/f.txt", "src/b.tavrine-tmp", "src/build"}));
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), "node_modules/f.txt"),
                          "path is excluded by workspace policy: node_modules/f.txt");
  EXPECT_EQ(read_workspace_file(dir.path(), "src/build"), "a file named build is listed");
}

TEST(Scan, IgnoreFilesInFoldersWithoutGit) {
  TempDir dir;
  write_file(dir / ".tavrineignore", "*.log\n");
  write_file(dir / "a.log", "x");
  write_file(dir / "sub/b.log", "x");
  write_file(dir / "sub/.gitignore", "gen/\n!keep.log\n*.tmp\n");
  write_file(dir / "sub/keep.log", "tavrineignore wins over the gitignore negation");
  write_file(dir / "sub/gen/x.txt", "x");
  write_file(dir / "sub/y.tmp", "x");
  write_file(dir / "sub/z.txt", "z");
  ScanResult r = scan_workspace(dir.path());
  EXPECT_EQ(listed(r), (std::vector<std::string>{".tavrineignore", "sub/.gitignore", "sub/z.txt"}));
  EXPECT_EQ(workspace_manifest(dir.path()).files.size(), 3u);
  for (std::string p : {"a.log", "sub/keep.log", "sub/gen/x.txt", "sub/y.tmp"})
    EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), p), "path is excluded by workspace policy: " + p);
}

TEST(Scan, TavrineignoreNegationOverridesGitignore) {
  TempDir dir;
  write_file(dir / ".gitignore", "*.txt\n");
  write_file(dir / "sub/.tavrineignore", "!*.txt\n");
  write_file(dir / "a.txt", "x");
  write_file(dir / "sub/b.txt", "x");
  EXPECT_EQ(listed(scan_workspace(dir.path())),
            (std::vector<std::string>{".gitignore", "sub/.tavrineignore", "sub/b.txt"}));
}

TEST(Scan, LinksAreNotListedNorReadThrough) {
  TempDir dir;
  write_file(dir / "real.txt", "x");
  stdfs::create_symlink(dir / "real.txt", dir / "link.txt");
  stdfs::create_directory(dir / "d");
  stdfs::create_directory_symlink(dir / "d", dir / "dlink");
  write_file(dir / "d/in.txt", "x");
  EXPECT_EQ(listed(scan_workspace(dir.path())), (std::vector<std::string>{"d/in.txt", "real.txt"}));
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), "link.txt"), "path may not pass through a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), "dlink/in.txt"),
                          "path may not pass through a symlink");
}

TEST(Scan, StopsAtTheLimit) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  ScanResult exact = scan_workspace(dir.path(), 12);
  EXPECT_EQ(exact.files.size(), 12u);
  EXPECT_FALSE(exact.complete);
  ScanResult below = scan_workspace(dir.path(), 13);
  EXPECT_TRUE(below.complete);
  EXPECT_TRUE(std::is_sorted(below.files.begin(), below.files.end(), [](auto& a, auto& b) { return a.rel < b.rel; }));
}

TEST(Scan, ExactlyFourThousandFilesIsIncomplete) {
  TempDir dir;
  for (int i = 0; i < 3999; ++i) ::close(::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_TRUE(scan_workspace(dir.path()).complete);
  ::close(::open((dir / "last").c_str(), O_CREAT | O_WRONLY, 0644));
  ScanResult r = scan_workspace(dir.path());
  EXPECT_EQ(r.files.size(), MAX_SCAN_FILES);
  EXPECT_FALSE(r.complete);
}

TEST(Scan, UnreadableFolderOrSpecialFileMakesItIncomplete) {
  TempDir dir;
  write_file(dir / "a.txt", "x");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ScanResult r = scan_workspace(dir.path());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(listed(r), (std::vector<std::string>{"a.txt"}));
  if (::geteuid() != 0) {
    TempDir d2;
    write_file(d2 / "locked/x.txt", "x");
    write_file(d2 / "ok.txt", "x");
    ::chmod((d2 / "locked").c_str(), 0);
    ScanResult r2 = scan_workspace(d2.path());
    ::chmod((d2 / "locked").c_str(), 0755);
    EXPECT_FALSE(r2.complete);
    EXPECT_EQ(listed(r2), (std::vector<std::string>{"ok.txt"}));
  }
}

TEST(Scan, NamesWithABackslashAreLeftOutAndMakeItIncomplete) {
  // "a\\b.txt" would be listed as "a/b.txt", which names the other file.
  TempDir dir;
  write_file(dir / "a\\b.txt", "literal name");
  write_file(dir / "a/b.txt", "in a folder");
  write_file(dir / "c\\d/e.txt", "in a folder with a backslash");
  ScanResult r = scan_workspace(dir.path());
  EXPECT_EQ(listed(r), (std::vector<std::string>{"a/b.txt"}));
  EXPECT_FALSE(r.complete);
  ManifestResult m = workspace_manifest(dir.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].sha256, sha256Hex("in a folder"));
}

TEST(Binary, SampleRules) {
  std::string text9000(8191, 'a');
  text9000 += "\xE2\x82\xAC";  // the euro sign spans bytes 8191..8193
  text9000 += std::string(9000 - text9000.size(), 'b');
  EXPECT_FALSE(is_binary(text9000));
  EXPECT_TRUE(is_binary(std::string("ab\0c", 4)));
  std::string zero_late(10000, 'a');
  zero_late[10000 - 1] = '\0';
  EXPECT_FALSE(is_binary(zero_late));
  EXPECT_TRUE(is_binary("ab\xE2\x82"));    // cut at the very end of the file
  EXPECT_TRUE(is_binary("a\xE2\x82z"));    // truncated in the middle
  EXPECT_TRUE(is_binary("\xC0\x80"));      // overlong
  EXPECT_TRUE(is_binary("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_binary("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  std::string bad_tail(8190, 'a');
  bad_tail += "\xE2\x28";  // invalid second byte sits inside the sample
  bad_tail += std::string(100, 'a');
  EXPECT_TRUE(is_binary(bad_tail));
}

TEST(Manifest, HashesKindsAndLargeFiles) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  write_file(dir / "bin", std::string("\0\1\2", 3));
  std::string big(3 * 1000 * 1000, 'x');
  write_file(dir / "big.txt", big);
  std::string two_mib(2097152, 'y');
  write_file(dir / "edge.txt", two_mib);
  ManifestResult m = workspace_manifest(dir.path());
  ASSERT_EQ(m.files.size(), 4u);
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(m.files[0].path, "a.txt");
  EXPECT_EQ(m.files[0].sha256, sha256Hex("hello"));
  EXPECT_FALSE(m.files[0].binary);
  EXPECT_GT(m.files[0].mtime, 1600000000);
  EXPECT_EQ(m.files[1].path, "big.txt");
  EXPECT_EQ(m.files[1].sha256, "");
  EXPECT_TRUE(m.files[1].binary);
  EXPECT_EQ(m.files[1].size, 3000000u);
  EXPECT_EQ(m.files[2].path, "bin");
  EXPECT_TRUE(m.files[2].binary);
  EXPECT_EQ(m.files[3].sha256, sha256Hex(two_mib));
  EXPECT_FALSE(m.files[3].binary);
}

TEST(Read, LimitsAndErrors) {
  TempDir dir;
  write_file(dir / "big.txt", std::string(600000, 'a'));
  write_file(dir / "ok.txt", "fine");
  write_file(dir / "bad.txt", "\xff\xfe");
  write_file(dir / ".env.Local", "S=1");
  stdfs::create_directory(dir / "folder");
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), "big.txt"), "file is too large to read (585 KiB)");
  EXPECT_EQ(read_workspace_file(dir.path(), "./ok.txt"), "fine");
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), "nope.txt"), "file not found: nope.txt");
  EXPECT_THROW_TYPED_TEXT(Error, read_workspace_file(dir.path(), ".env.Local"),
                          "path is excluded by workspace policy: .env.Local");
  EXPECT_THAT(thrownText<Error>([&] { read_workspace_file(dir.path(), "bad.txt"); }),
              ::testing::StartsWith("could not read bad.txt: "));
  EXPECT_THAT(thrownText<Error>([&] { read_workspace_file(dir.path(), "folder"); }),
              ::testing::StartsWith("could not read folder: "));

  write_file(dir / "up/big.bin", std::string(3 * 1024 * 1024, 'a'));
  write_file(dir / "up/zero.bin", std::string("a\0b", 3));
  EXPECT_THROW_TYPED_TEXT(Error, read_upload_file(dir.path(), "up/big.bin"), "file is too large to sync (3072 KiB)");
  EXPECT_THROW_TYPED_TEXT(Error, read_upload_file(dir.path(), "up/zero.bin"), "file is binary: up/zero.bin");
  EXPECT_EQ(read_upload_file(dir.path(), "big.txt").size(), 600000u);
}

TEST(Inspect, Kinds) {
  TempDir dir;
  write_file(dir / "f", "x");
  stdfs::create_directory(dir / "d");
  stdfs::create_symlink(dir / "missing", dir / "dangling");
  ::mkfifo((dir / "p").c_str(), 0600);
  EXPECT_EQ(inspect_workspace_path(dir.path(), "f"), "file");
  EXPECT_EQ(inspect_workspace_path(dir.path(), "d"), "directory");
  EXPECT_EQ(inspect_workspace_path(dir.path(), "dangling"), "symlink");
  EXPECT_EQ(inspect_workspace_path(dir.path(), "p"), "other");
  write_file(dir / ".git/HEAD", "ref");
  EXPECT_EQ(inspect_workspace_path(dir.path(), ".git/HEAD"), "file");  // protected paths may be inspected
  EXPECT_THROW_TYPED_TEXT(Error, inspect_workspace_path(dir.path(), "gone"), "file not found: gone");
  EXPECT_THROW_TYPED_TEXT(Error, inspect_workspace_path(dir.path(), "."), "refusing to mutate the session folder");
}

}  // namespace
}  // namespace tavrine::shell
