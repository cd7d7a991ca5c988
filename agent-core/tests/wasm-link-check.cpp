// Links the agent core into a reactor module so the wasm build proves that
// everything it needs exists there; `agent_core_check` runs a short loop on a
// scripted provider and the regular-expression classifiers.
#include "agent-core/chunk-scanner.h"
#include "agent-core/loop.h"
#include "agent-core/openai-stream.h"
#include "agent-core/testing/scripted-provider.h"
#include "agent-core/workers-ai-provider.h"

using namespace tavrine;

extern "C" __attribute__((export_name("agent_core_check"))) int agent_core_check() {
  int score = 0;
  if (isToollessPlanningText(std::string("I'll start by exploring"))) score += 1;
  if (!isToollessPlanningText(std::string("Here is the summary"))) score += 2;
  if (isProviderQuotaError("You exceeded your current quota")) score += 4;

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
  if (finished && outcome->type == StepOutcomeType::Done && outcome->message == "done" && state->messages.size() == 5 &&
      state->messages[3].content == "{\"x\":1}")
    score += 8;

  // The second chunk has the first one's shape and is read through it.
  StringByteStream stream(
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" \\u00e9t\\u00e9\"}}]}\r\n\r\n");
  std::optional<ModelResult> parsed;
  spawn([](StringByteStream& s, std::optional<ModelResult>& out) -> Task<void> {
    out = co_await readOpenAICompatibleStream(s, nullptr, {});
  }(stream, parsed));
  if (parsed && parsed->content == "ok \xC3\xA9t\xC3\xA9") score += 16;
  try {
    throw QuotaExhaustedError();
  } catch (const Error& e) {
    if (std::string(e.what()) == "Model quota exhausted") score += 32;
  }
  return score;  // 63 when everything holds
}

// Runs the classifiers over a long text (`kind` picks one), to show the
// regular expressions hold up in the module's stack.
extern "C" __attribute__((export_name("agent_core_classify"))) int agent_core_classify(int kind, int length) {
  std::string text(static_cast<std::size_t>(length), 'a');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = ' ';
  text += " daily quota exhausted";
  switch (kind) {
    case 0: return isProviderQuotaError(text) ? 1 : 0;
    case 1: return isWorkersAITransientError(text) ? 1 : 0;
    case 2: return isWorkersAIQuotaError(text) ? 1 : 0;
    case 3: return isWorkersAIQuotaErrorText(text) ? 1 : 0;
    case 4: return isGatewayCreditsError(text) ? 1 : 0;
    case 5: return isToollessPlanningText(text) ? 1 : 0;
    default: return -1;
  }
}

// Parses and serialises arrays nested `depth` deep: 1 when it works, 0 when
// the text is refused as too deep.
extern "C" __attribute__((export_name("agent_core_nested"))) int agent_core_nested(int depth, int limit) {
  std::string text =
      std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  auto value = parseShallowJson(text, limit);
  if (!value) return 0;
  return toJsonText(*value).size() == text.size() ? 1 : -1;
}
