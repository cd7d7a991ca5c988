#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/random.h"
#include "base/testing/expect-error.h"

using namespace tavrine;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrine-files-" + randomUuid());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  fs::path dir;
};

TEST_F(Files, UniqueFdClosesOnceWhateverHappens) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  {
    UniqueFd fd(raw);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);  // NOLINT(bugprone-use-after-move): a moved-from UniqueFd owns nothing
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd kept(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(released));
  kept.reset(released);
  EXPECT_EQ(kept.close(), 0);
  EXPECT_FALSE(isOpen(released));
  EXPECT_EQ(kept.close(), 0);  // nothing left to close
}

TEST_F(Files, AtomicWriteReplacesAndKeepsPermissions) {
  writeFileAtomically(dir / "f", "first");
  EXPECT_EQ(read(dir / "f"), "first");
  ::chmod((dir / "f").c_str(), 0600);
  writeFileAtomically(dir / "f", std::string(100000, 'x'));
  EXPECT_EQ(read(dir / "f"), std::string(100000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

TEST_F(Files, AtomicWriteLeavesTheTargetAloneOnFailure) {
  writeFileAtomically(dir / "f", "old");
  // A stale temporary file of an earlier crash is neither used nor removed.
  std::ofstream(dir / ".f.tavrine-tmp") << "stale";
  EXPECT_THROW_TEXT(writeFileAtomically(dir / "f", "new", [] { throw std::runtime_error("changed meanwhile"); }),
                    "changed meanwhile");
  EXPECT_EQ(read(dir / "f"), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{".f.tavrine-tmp", "f"}));

  auto missing = tavrine::testing::thrownBy<std::system_error>([&] { writeFileAtomically(dir / "no" / "f", "x"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code().value(), ENOENT);
}

TEST_F(Files, TempFilesBesideTheTargetAreExclusive) {
  auto [first, fd1] = createTempFileBeside(dir / "t.txt");
  auto [second, fd2] = createTempFileBeside(dir / "t.txt");
  EXPECT_EQ(first, dir / ".t.txt.tavrine-tmp");
  EXPECT_EQ(second, dir / ".t.txt.tavrine-tmp.2");
  EXPECT_TRUE(fd1 && fd2);
}

}  // namespace
