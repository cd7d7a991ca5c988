#include "agent-core/testing/scripted-provider.h"

#include "base/text.h"

namespace tavrine::fakes {

ScriptedProvider& ScriptedProvider::reply(ModelResult result) {
  return handle([result](const auto&, const auto&, const auto&) -> Task<ModelResult> { co_return result; });
}

ScriptedProvider& ScriptedProvider::replyText(std::string content) {
  return reply(ModelResult{.content = std::move(content)});
}

ScriptedProvider& ScriptedProvider::replyToolCall(std::string name, std::string arguments, std::string id) {
  int n = callCounter_++;
  if (id.empty()) id = "call_" + std::to_string(n) + "_" + name;
  ModelResult r;
  r.toolCalls.push_back(ToolCall{std::move(id), std::move(name), std::move(arguments)});
  return reply(std::move(r));
}

ScriptedProvider& ScriptedProvider::fail(std::exception_ptr error) {
  return handle([error = std::move(error)](const auto&, const auto&, const auto&) -> Task<ModelResult> {
    std::rethrow_exception(error);
    co_return ModelResult{};
  });
}

ScriptedProvider& ScriptedProvider::handle(Handler handler) {
  script_.push_back(std::move(handler));
  return *this;
}

Task<ModelResult> ScriptedProvider::complete(const std::vector<ChatMessage>& messages,
                                             const std::vector<ToolDefinition>& tools, CompleteOptions options) {
  Call call{messages, {}, bool(options.onToken)};
  for (const auto& t : tools) call.toolNames.push_back(t.name);
  calls_.push_back(std::move(call));
  if (script_.empty()) throw Error("scripted provider has no answer left");
  Handler handler = std::move(script_.front());
  script_.pop_front();
  ModelResult result = co_await handler(messages, tools, options);
  if (options.onToken && result.content) {
    std::string_view rest = *result.content;
    while (!rest.empty()) {
      std::string_view piece = cutUtf8(rest, std::max<std::size_t>(tokenSize, 4));
      if (piece.empty()) piece = rest.substr(0, 1);
      co_await options.onToken(std::string(piece));
      rest.remove_prefix(piece.size());
    }
  }
  co_return result;
}

ToolDefinition makeTool(std::string name, std::function<Json(const Json&, const ToolContext&)> fn, bool mutates) {
  ToolDefinition t;
  t.description = "Test tool " + name;
  t.name = std::move(name);
  t.parameters = {{"type", "object"}, {"properties", Json::object()}};
  t.mutates = mutates;
  t.execute = [fn = std::move(fn)](const Json& args, const ToolContext& ctx) -> Task<Json> { co_return fn(args, ctx); };
  return t;
}

EnvAdapter makeAdapter(std::vector<ToolDefinition> tools, std::string name, std::string prompt) {
  EnvAdapter a;
  a.name = std::move(name);
  a.tools = [tools = std::move(tools)]() { return tools; };
  a.systemPrompt = [prompt = std::move(prompt)]() { return prompt; };
  return a;
}

}  // namespace tavrine::fakes
