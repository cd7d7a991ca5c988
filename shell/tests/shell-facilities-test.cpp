#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/random.h"
#include "shell/command-registry.h"
#include "shell/facilities.h"
#include "shell/platform/recording-services.h"

namespace fs = std::filesystem;
using namespace tavrine;
using namespace tavrine::shell;

namespace {

// The facility commands over the recording stand-in; the services are put
// back as they were afterwards.
class Facilities : public ::testing::Test {
 protected:
  CommandRegistry registry;
  platform::RecordingFacilities recorder;
  platform::Services saved = platform::services();

  void SetUp() override {
    register_facility_commands(registry);
    recorder.install();
  }
  void TearDown() override { platform::services() = saved; }

  CommandResult call(const std::string& name, const Json& args = Json::object()) {
    return registry.invokeAndWait(name, args);
  }
};

}  // namespace

TEST_F(Facilities, OpensOnlyOrdinaryUrlSchemes) {
  for (const char* url : {"https://dash.cloudflare.com/", "http://127.0.0.1:8787/x", "mailto:a@b.c", "tel:+41"}) {
    auto res = call("shell.openUrl", {{"url", url}});
    EXPECT_TRUE(res.ok) << url << ": " << res.error;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "app://main/index.html", ""}) {
    auto res = call("shell.openUrl", {{"url", url}});
    EXPECT_FALSE(res.ok) << url;
    EXPECT_EQ(res.error, "only mailto:, tel:, http: and https: URLs can be opened") << url;
  }
  Json opened = Json::array();
  for (const Json& c : recorder.calls()) opened.push_back(c["url"]);
  EXPECT_EQ(opened, Json({"https://dash.cloudflare.com/", "http://127.0.0.1:8787/x", "mailto:a@b.c", "tel:+41"}));
  EXPECT_EQ(call("shell.openUrl", {{"href", "https://x.y/"}}).error,
            "invalid args `url` for command `shell.openUrl`: command shell.openUrl missing required key url");
}

TEST_F(Facilities, RevealsOnlyAnExistingAbsolutePath) {
  fs::path dir = fs::temp_directory_path() / ("tavrine-reveal-" + randomUuid());
  fs::create_directories(dir);
  std::ofstream(dir / "notes.md") << "x";
  EXPECT_EQ(call("shell.revealItem", {{"path", "notes.md"}}).error, "only an absolute path can be revealed");
  EXPECT_EQ(call("shell.revealItem", {{"path", (dir / "gone").string()}}).error,
            "nothing exists at " + (dir / "gone").string());
  ASSERT_TRUE(call("shell.revealItem", {{"path", (dir / "notes.md").string()}}).ok);
  EXPECT_EQ(recorder.calls(), Json::array({{{"op", "revealItem"}, {"path", (dir / "notes.md").string()}}}));
  fs::remove_all(dir);
}

TEST_F(Facilities, QuestionsCarryTheirLabelsAndAnswerABoolean) {
  struct Case {
    const char* command;
    Json args;
    Json answer;
    const char* ok;
    const char* cancel;
  };
  const Case cases[] = {
      {"shell.dialogConfirm", {{"message", "Delete?"}}, true, "OK", "Cancel"},
      {"shell.dialogAsk", {{"message", "Keep?"}}, false, "Yes", "No"},
      {"shell.dialogConfirm",
       {{"message", "Go?"}, {"okLabel", "Delete"}, {"cancelLabel", "Keep"}},
       true,
       "Delete",
       "Keep"},
  };
  for (const auto& c : cases) {
    recorder.clear();
    recorder.queueAnswer(c.answer);
    auto res = call(c.command, c.args);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(Json(res.value), c.answer);
    Json shown = recorder.calls().at(0);
    EXPECT_EQ(shown["op"], "question");
    EXPECT_EQ(shown["title"], "Tavrine");
    EXPECT_EQ(shown["okLabel"], c.ok);
    EXPECT_EQ(shown["cancelLabel"], c.cancel);
  }
  // A dialog closed without an answer is a "no".
  recorder.clear();
  EXPECT_EQ(call("shell.dialogConfirm", {{"message", "x"}}).value, false);
  EXPECT_EQ(call("shell.dialogMessage", {{"message", "x"}, {"kind", "fatal"}}).error,
            "a dialog's kind is \"info\", \"warning\" or \"error\"");
}

TEST_F(Facilities, FileDialogsAnswerPathsOrNull) {
  struct Case {
    const char* command;
    Json args;
    Json answer;
    Json result;
  };
  const Case cases[] = {
      {"shell.dialogOpen", Json::object(), "/a/b.txt", "/a/b.txt"},
      {"shell.dialogOpen", {{"multiple", true}}, Json::array({"/a", "/b"}), Json::array({"/a", "/b"})},
      {"shell.dialogOpen", {{"directory", true}}, nullptr, nullptr},
      {"shell.dialogSave", {{"defaultPath", "out.json"}}, "/home/u/out.json", "/home/u/out.json"},
      {"shell.dialogSave", Json::object(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    recorder.clear();
    recorder.queueAnswer(c.answer);
    auto res = call(c.command, c.args);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(Json(res.value), c.result) << c.command << " " << c.args;
  }
  recorder.clear();
  ASSERT_TRUE(call("shell.dialogOpen", {{"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}}).ok);
  EXPECT_EQ(recorder.calls().at(0)["filters"], Json::parse(R"([{"name":"Text","extensions":["txt","md"]}])"));
  EXPECT_EQ(call("shell.dialogOpen", {{"filters", "txt"}}).error, "filters must be a list of {name, extensions}");
}

TEST_F(Facilities, ClipboardVersionAndWindow) {
  EXPECT_EQ(call("shell.clipboardReadText").value, nullptr);
  ASSERT_TRUE(call("shell.clipboardWriteText", {{"text", "héllo\nworld"}}).ok);
  EXPECT_EQ(call("shell.clipboardReadText").value, "héllo\nworld");
  EXPECT_EQ(call("shell.appVersion").value, "0.2.5");
  ASSERT_TRUE(call("shell.setFocus").ok);
  ASSERT_TRUE(call("shell.startDragging").ok);
  EXPECT_EQ(recorder.calls().back(), Json({{"op", "startDragging"}}));
}

TEST_F(Facilities, WithoutAWindowTheWindowFacilitiesFail) {
  platform::services() = platform::Services{};
  EXPECT_EQ(call("shell.dialogConfirm", {{"message", "x"}}).error,
            "native dialogs are only available in the app window");
  EXPECT_EQ(call("shell.clipboardReadText").error, "the clipboard is only available in the app window");
  EXPECT_EQ(call("shell.setFocus").error, "there is no app window");
  EXPECT_EQ(call("shell.openUrl", {{"url", "https://x.y/"}}).error, "no system opener is available");
  EXPECT_EQ(call("shell.appVersion").value, "0.2.5");
}
