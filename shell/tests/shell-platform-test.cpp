#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "base/testing/expect-error.h"
#include "shell/app.h"
#include "shell/platform/linux/services.h"

namespace fs = std::filesystem;
using namespace tavrine;
using namespace tavrine::shell;
using namespace tavrine::shell::platform;

namespace {

// Puts a stand-in xdg-open first on PATH that records its argument and
// exits with the given status.
class XdgOpenerTest : public ::testing::Test {
 protected:
  fs::path bin = fs::temp_directory_path() / ("tavrine-opener-" + randomUuid());
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  void SetUp() override { fs::create_directories(bin); }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(bin);
  }
  void fakeOpener(int status) {
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (bin / "arg").string() << "\"\nexit "
                                    << status << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    setenv("PATH", bin.c_str(), 1);
  }
  std::string recorded() {
    std::ifstream in(bin / "arg");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(XdgOpenerTest, RunsTheLauncherAndReportsItsStatus) {
  linux_impl::XdgOpener opener;
  fakeOpener(0);
  opener.openFolder(bin);
  EXPECT_EQ(recorded(), bin.string());

  fakeOpener(4);
  auto exited = tavrine::testing::thrownBy<OpenerError>([&] { opener.openFolder(bin); });
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->spawnFailed());
  EXPECT_STREQ(exited->what(), "exit status: 4");

  setenv("PATH", (bin / "empty").c_str(), 1);
  auto unstarted = tavrine::testing::thrownBy<OpenerError>([&] { opener.openFolder(bin); });
  ASSERT_TRUE(unstarted);
  EXPECT_TRUE(unstarted->spawnFailed());
  EXPECT_STREQ(unstarted->what(), "No such file or directory (os error 2)");
}

TEST_F(XdgOpenerTest, OnlyOrdinaryUrlSchemesAreHandedOn) {
  linux_impl::XdgOpener opener;
  fakeOpener(0);
  opener.openUrl("https://dash.cloudflare.com/oauth2/auth?x=1");
  EXPECT_EQ(recorded(), "https://dash.cloudflare.com/oauth2/auth?x=1");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "smb://host/share", "https:", ""}) {
    fs::remove(bin / "arg");
    EXPECT_THROW(opener.openUrl(url), OpenerError) << url;
    EXPECT_FALSE(fs::exists(bin / "arg")) << url;
  }
  for (const char* url : {"mailto:a@b.c", "tel:+41", "HTTP://x.y/", "https://a.workers.dev/"}) {
    EXPECT_TRUE(isOpenableUrl(url)) << url;
  }
}

TEST_F(XdgOpenerTest, RevealWithoutAFileManagerServiceOpensTheHoldingFolder) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string savedBus = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bin / "no-bus").string()).c_str(), 1);
  linux_impl::XdgOpener opener;
  fakeOpener(0);
  std::ofstream(bin / "item.txt") << "x";
  opener.revealItem(bin / "item.txt");
  EXPECT_EQ(recorded(), bin.string());
  if (bus)
    setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(AppIdentity, KeychainServiceIsTheBundleIdentifiersDomain) {
  EXPECT_EQ(keychain_service_name(), "dev.tavrine");
  EXPECT_EQ(std::string(BUNDLE_IDENTIFIER).rfind(keychain_service_name() + ".", 0), 0u);
}
