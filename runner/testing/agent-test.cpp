// Test build only: the agent loop inside the runner module, with a scripted
// provider that waits like a model call and tools that await R2 and timers.
#include "agent-core/loop.h"
#include "agent-core/testing/scripted-provider.h"
#include "base/errors.h"
#include "base/timer.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

Task<Response> agentScenario(Request& request, Env& env) {
  auto* bucket = env.r2("WORKSPACES");
  if (!bucket) throw Error("test bindings are missing");
  std::string id = request.queryParam("id").value_or("0");
  std::string key = "agent/" + id + "/note.txt";

  auto waitThen = [](ModelResult result) {
    return [result](const auto&, const auto&, const auto&) -> Task<ModelResult> {
      co_await sleepFor(3);  // the model call suspends like a real one
      co_return result;
    };
  };
  fakes::ScriptedProvider provider;
  ModelResult write, read, done;
  write.toolCalls.push_back(ToolCall{"call_w", "write_note", Json{{"text", "note " + id}}.dump()});
  read.toolCalls.push_back(ToolCall{"call_r", "read_note", "{}"});
  done.content = "finished " + id;
  provider.handle(waitThen(write)).handle(waitThen(read)).handle(waitThen(done));

  ToolDefinition writeNote;
  writeNote.name = "write_note";
  writeNote.description = "Stores a note.";
  writeNote.mutates = true;
  writeNote.execute = [bucket, key](const Json& args, const ToolContext&) -> Task<Json> {
    co_await bucket->put(key, args.value("text", ""), Json::object());
    co_await sleepFor(2);
    co_return Json("stored");
  };
  ToolDefinition readNote;
  readNote.name = "read_note";
  readNote.description = "Reads the note back.";
  readNote.execute = [bucket, key](const Json&, const ToolContext&) -> Task<Json> {
    auto obj = co_await bucket->get(key);
    if (!obj) throw Error("note is missing");
    co_return Json(co_await readAll(*obj->body, 1 << 16));
  };
  EnvAdapter adapter;
  adapter.name = "runner-test";
  adapter.tools = [writeNote, readNote] { return std::vector<ToolDefinition>{writeNote, readNote}; };
  adapter.systemPrompt = [] { return std::string("You are a test agent."); };

  AgentState state = newAgentState("You are a test agent.", "write and read a note");
  StepOptions options;
  options.signal = request.signal;
  int steps = 0;
  options.onStep = [&steps](const StepOutcome&, AgentState&) -> Task<void> {
    ++steps;
    co_return;
  };
  StepOutcome outcome = co_await runLoop(state, provider, adapter, options);
  co_await bucket->remove({key});

  Json toolResults = Json::array();
  for (const auto& m : state.messages)
    if (m.role == "tool") toolResults.push_back(m.content.value_or(""));
  co_return Response::json(200, {{"outcome", outcome.typeName()},
                                 {"message", outcome.message},
                                 {"steps", steps},
                                 {"turns", state.turns},
                                 {"messages", state.messages.size()},
                                 {"toolResults", toolResults}});
}

}  // namespace tavrine::runner
