#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "shell/command-registry.h"
#include "shell/facilities.h"
#include "shell/platform/linux/services.h"

namespace fs = std::filesystem;
using namespace tavrine;
using namespace tavrine::shell;

namespace {

// shell.openFolderWith over the system opener and GIO's registry of
// installed applications, which reads its data directories once per
// process: they point at a temporary folder holding one desktop entry,
// "Zed", whose program writes its arguments (one a line) to a file.
class OpenFolderWith : public ::testing::Test {
 protected:
  static inline fs::path dir;
  CommandRegistry registry;
  platform::linux_impl::XdgOpener opener;
  platform::Services saved = platform::services();

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("tavrine-open-with-" + randomUuid());
    fs::create_directories(dir / "applications");
    fs::path program = dir / "fake-editor";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                           << (dir / "args.part").string() << "\"\nmv \"" << (dir / "args.part").string() << "\" \""
                           << (dir / "args").string() << "\"\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(dir / "applications" / "dev.example.Zed.desktop")
        << "[Desktop Entry]\nType=Application\nName=Zed\nExec=" << program.string() << " %F\n";
    setenv("XDG_DATA_DIRS", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  void SetUp() override {
    register_facility_commands(registry);
    platform::services().opener = &opener;
  }
  void TearDown() override { platform::services() = saved; }

  CommandResult open(const std::string& application, const fs::path& path) {
    return registry.invokeAndWait("shell.openFolderWith", {{"application", application}, {"path", path.string()}});
  }

  // The launched program's arguments, once it has written them.
  static std::string recordedArguments() {
    for (int i = 0; i < 400 && !fs::exists(dir / "args"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(dir / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(OpenFolderWith, LaunchesTheNamedApplicationWithTheFolderAsOneArgument) {
  // Spaces, quotes and shell syntax stay inside the one argument.
  fs::path folder = dir / "my project; $(touch pwned) 'x'";
  fs::create_directories(folder);
  auto res = open("zed", folder);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(recordedArguments(), folder.string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(OpenFolderWith, RefusesAnythingButAnExistingFolderAndNamesAMissingApplication) {
  fs::remove(dir / "args");
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "notes.md") << "x";
  struct Case {
    std::string application;
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"Sublime Text", dir / "folder", "Sublime Text is not installed"},
      {"Zed", dir / "notes.md", "not a folder: " + (dir / "notes.md").string()},
      {"Zed", dir / "gone", "not a folder: " + (dir / "gone").string()},
      {"Zed", "folder", "only an absolute folder path can be opened"},
      {"", dir / "folder", "an application name is needed"},
  };
  for (const Case& c : cases) {
    auto res = open(c.application, c.path);
    EXPECT_FALSE(res.ok) << c.path;
    EXPECT_EQ(res.error, c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "args"));
}
