#include "app/terminal/terminal-output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"

namespace tavrine::app::terminal {
namespace {

TEST(TerminalOutput, ToolArgumentsOnOneShortLineInTheModelsOrder) {
  struct Case {
    const char* args;
    const char* shown;
  } cases[] = {
      {R"({"path":"b.txt","contents":"x"})", "path=b.txt contents=x"},
      {R"({"path":"a","contents":"line one\n  line two\n"})", "path=a contents=line one line two"},
      {R"({"limit":3,"deep":{"a":[1]}})", R"(limit=3 deep={"a":[1]})"},
      {"not json\nat all", "not json at all"},
      {"{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Output::shortArgs(c.args), c.shown) << c.args;
  // Long values are cut at whole characters, with a mark.
  std::string longValue = R"({"contents":")" + std::string(30, 'x') + std::string(20, 'e') + "é\"}";
  std::string shown = Output::shortArgs(longValue);
  EXPECT_EQ(shown, "contents=" + std::string(30, 'x') + std::string(10, 'e') + "…");
}

TEST(TerminalOutput, FirstLineMarksWhatIsLeftOut) {
  EXPECT_EQ(Output::firstLine("print('hi')\n"), "print('hi')");
  EXPECT_EQ(Output::firstLine("one\ntwo"), "one …");
  EXPECT_EQ(Output::firstLine(std::string(120, 'a'), 100), std::string(100, 'a') + "…");
}

TEST(TerminalOutput, StreamedTextEndsItsLineBeforeTheNextEvent) {
  std::ostringstream out, err;
  Output o(out, err);
  o.event("assistant_delta", {{"text", "Hel"}});
  o.event("assistant_delta", {{"text", "lo"}});
  o.event("assistant_stream_done", {{"text", "Hello"}});
  o.event("tool_call", {{"name", "read_file"}, {"args", R"({"path":"a"})"}});
  o.event("tool_result", {{"name", "read_file"}, {"text", "alpha\nbeta"}});
  o.event("done", {{"text", "Hello"}, {"responseRendered", true}});
  o.event("restore", {{"affected", {"a", "b"}}});
  o.event("error", {{"text", "The model's turn budget is spent"}});
  EXPECT_EQ(out.str(), "Hello\n▸ read_file path=a\n  alpha …\nDone.\nChanged 2 paths: a, b\n");
  EXPECT_EQ(err.str(), "Error: The model's turn budget is spent\n");
}

TEST(TerminalOutput, AFinalAnswerNotYetShownIsPrinted) {
  std::ostringstream out, err;
  Output o(out, err);
  o.event("done", {{"text", "All good."}, {"responseRendered", false}});
  EXPECT_EQ(out.str(), "All good.\nDone.\n");
}

}  // namespace
}  // namespace tavrine::app::terminal
