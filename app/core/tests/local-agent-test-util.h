// A local run's surroundings for tests: a temporary approved folder served by
// the real file commands, a fake runner that answers completions from a
// script, and an event log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent-core/testing/fake-http.h"
#include "app/core/local-agent.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/roots.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::app::testing {

using shell::testing::TempDir;

// Copies the fields, marks the copy as type "final" and writes it as one newline-terminated JSON
// line, so a scripted answer body is a sequence of such lines.
inline std::string finalLine(const Json& fields) {
  Json line = fields;
  line["type"] = "final";
  return toJsonText(line) + "\n";
}

// A model turn that calls one tool.
inline std::string toolCallAnswer(const std::string& name, const Json& args, const std::string& id) {
  // Content is null and the tool's arguments go in as JSON text, a string rather than a nested
  // object.
  return finalLine(
      {{"content", nullptr}, {"toolCalls", {{{"id", id}, {"name", name}, {"arguments", toJsonText(args)}}}}});
}

// A model turn that streams its text and ends the run.
inline std::string textAnswer(const std::string& text) {
  // Streams the text once as a "delta" line, then repeats it in a final line whose toolCalls is
  // empty.
  return toJsonText(Json{{"type", "delta"}, {"text", text}}) + "\n" + finalLine({{"content", text}, {"toolCalls", {}}});
}

// The runner: /api/complete answers from `answers` in order; the research
// routes answer from `web`.
struct FakeRunner {
  // A scripted reply: a non-200 status goes out as plain JSON instead of the line stream.
  struct Answer {
    int status = 200;
    std::string body;
  };
  std::deque<Answer> answers;
  std::function<HttpResponse(const HttpRequest&)> web;
  // Counts every /api/complete request, including those that arrive after the script has run out.
  std::size_t completions = 0;
  // The lambda captures this, so a FakeRunner must stay where it was built: a copy's client would
  // still read the original's queue.
  fakes::FakeHttpClient http{[this](const HttpRequest& request) {
    // Any other URL goes to `web`; if `web` is unset, calling the empty std::function throws
    // std::bad_function_call.
    if (request.url.find("/api/complete") == std::string::npos) return web(request);
    ++completions;
    // An exhausted script answers 500 with an error body instead of replaying the last answer.
    if (answers.empty()) return fakes::makeResponse(500, R"({"error":"script ended"})");
    Answer next = answers.front();
    answers.pop_front();
    HttpHeaders headers{{"content-type", next.status == 200 ? "application/x-ndjson" : "application/json"}};
    return fakes::makeResponse(next.status, next.body, headers, 16);
  }};
  void add(std::string body, int status = 200) { answers.push_back({status, std::move(body)}); }
};

struct Event {
  std::string kind;
  Json payload;
};

class LocalRunTest : public ::testing::Test {
 protected:
  // Points both config and data directories into the temporary config folder, clears roots left by
  // earlier tests, then registers the workspace and gives its id to the session.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    // The folder run locks live beside the local storage.
    ::setenv("TAVRINE_DATA_DIR", (config_.path() / "data").c_str(), 1);
    shell::forget_registered_roots_for_testing();
    shell::register_fs_commands(registry_);
    rootId_ = shell::register_workspace_root(ws_.path(), true).id;
    session_.rootId = rootId_;
    session_.folderName = "proj";
    session_.prompt = "do it";
    session_.approvalPolicy = "auto";
    deployment_.url = "https://runner.example";
    deployment_.password = "pw";
  }
  void TearDown() override { shell::forget_registered_roots_for_testing(); }

  // Built fresh for each run, so changes to files_ or checkFailure_ made before run() take effect.
  LocalAgentDeps deps() {
    LocalAgentDeps d;
    d.http = &runner_.http;
    d.files = files_ ? files_ : &registryFiles_;
    // Any wait the run asks for finishes at once, so delays cost the test no time.
    d.sleep = [](std::int64_t, AbortSignalPtr) -> Task<void> { co_return; };
    d.checkRunner = [this](const RunnerDeployment&) -> Task<Json> {
      // A test sets checkFailure_ to make the runner check throw; otherwise it reports ok.
      if (checkFailure_) std::rethrow_exception(checkFailure_);
      co_return Json{{"ok", true}};
    };
    return d;
  }

  // Blocks until the session ends. Every event is logged in order before approvals are passed on;
  // with no onApproval_ set, an approval is only recorded.
  LocalSessionResult run() {
    auto handler = [this](const std::string& kind, const Json& payload, const DecideFn& decide) {
      events_.push_back({kind, payload});
      if (kind == "approval" && onApproval_) onApproval_(payload, decide);
    };
    return syncWait(runLocalSession(session_, deployment_, handler, controller_.signal(), deps()));
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }
  // Keeps the events of one kind in the order they arrived.
  std::vector<Event> eventsOf(const std::string& kind) const {
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  TempDir config_, ws_;
  shell::CommandRegistry registry_;
  // Built from registry_, so it has to stay declared after registry_.
  RegistryLocalFiles registryFiles_{registry_};
  LocalFiles* files_ = nullptr;  // replaces the registry's commands when set
  std::string rootId_;
  LocalSession session_;
  RunnerDeployment deployment_;
  FakeRunner runner_;
  AbortController controller_;
  std::exception_ptr checkFailure_;
  std::function<void(const Json& payload, const DecideFn& decide)> onApproval_;
  std::vector<Event> events_;
};

}  // namespace tavrine::app::testing
