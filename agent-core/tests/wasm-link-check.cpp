// Links the agent core into a reactor module so the wasm build proves that
// everything it needs exists there. `agent_core_checks` runs a few checks
// inside the module and answers a JSON object naming each with its outcome:
// true, false, or the text of what it threw (tests/runner/agent-core-wasm).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/chunk-scanner.h"
#include "agent-core/loop.h"
#include "agent-core/openai-stream.h"
#include "agent-core/testing/scripted-provider.h"
#include "agent-core/workers-ai-provider.h"

using namespace tavrine;

namespace {

bool loopRunsAToolThenAnswers() {
  fakes::ScriptedProvider provider;
  provider.replyToolCall("echo", "{\"x\":1}").replyText("done");
  auto adapter =
      fakes::makeAdapter({fakes::makeTool("echo", [](const Json& args, const ToolContext&) { return args; })});
  auto state = std::make_shared<AgentState>(newAgentState("s", "u"));
  auto outcome = std::make_shared<StepOutcome>();
  bool finished = false;
  spawn([](std::shared_ptr<AgentState> s, ModelProvider& p, const EnvAdapter& a, std::shared_ptr<StepOutcome> out)
            -> Task<void> { *out = co_await runLoop(*s, p, a); }(state, provider, adapter, outcome),
        [&](std::exception_ptr e) { finished = !e; });
  return finished && outcome->type == StepOutcomeType::Done && outcome->message == "done" &&
         state->messages.size() == 5 && state->messages[3].content == "{\"x\":1}";
}

bool streamJoinsTextAcrossChunks() {
  StringByteStream stream(
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" \\u00e9t\\u00e9\"}}]}\r\n\r\n"
      "data: [DONE]\r\n\r\n");
  std::optional<ModelResult> parsed;
  spawn([](StringByteStream& s, std::optional<ModelResult>& out) -> Task<void> {
    out = co_await readOpenAICompatibleStream(s, nullptr, {});
  }(stream, parsed));
  return parsed && parsed->content == "ok \xC3\xA9t\xC3\xA9";
}

// A chunk of the previous chunk's shape is read through that shape, and its
// text comes out decoded.
bool secondChunkReadThroughFirstShape() {
  const std::string first = R"({"choices":[{"delta":{"content":"ok"}}]})";
  const std::string second = R"({"choices":[{"delta":{"content":" \u00e9t\u00e9"}}]})";
  ChunkSummary summary;
  if (scanSimpleChunk(first, summary) != ChunkRead::Scanned) return false;
  if (scanSimpleChunk(second, summary) != ChunkRead::Shape) return false;
  return summary.choices.size() == 1 && summary.text(summary.choices[0].deltaContent, second) == " \xC3\xA9t\xC3\xA9";
}

bool exceptionKeepsItsText() {
  try {
    throw QuotaExhaustedError();
  } catch (const Error& e) {
    return std::string(e.what()) == "Model quota exhausted";
  }
}

}  // namespace

extern "C" __attribute__((export_name("agent_core_checks"))) const char* agent_core_checks() {
  const std::vector<std::pair<const char*, std::function<bool()>>> checks = {
      {"planningTextIsToolless", [] { return isToollessPlanningText(std::string("I'll start by exploring")); }},
      {"summaryIsNotPlanning", [] { return !isToollessPlanningText(std::string("Here is the summary")); }},
      {"providerQuotaError", [] { return isProviderQuotaError("You exceeded your current quota"); }},
      {"workersAIQuotaError", [] { return isWorkersAIQuotaErrorText("daily quota exhausted"); }},
      {"loopRunsAToolThenAnswers", loopRunsAToolThenAnswers},
      {"streamJoinsTextAcrossChunks", streamJoinsTextAcrossChunks},
      {"secondChunkReadThroughFirstShape", secondChunkReadThroughFirstShape},
      {"exceptionKeepsItsText", exceptionKeepsItsText},
  };
  Json results = Json::object();
  for (const auto& [name, check] : checks) {
    try {
      results[name] = check();
    } catch (const std::exception& e) {
      results[name] = std::string("threw: ") + e.what();
    }
  }
  static std::string text;
  text = toJsonText(results);
  return text.c_str();
}
