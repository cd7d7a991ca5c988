// A model provider that answers from a script, for tests of the loop and of
// code that drives it (natively and inside the runner module).
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "agent-core/types.h"

namespace tavrine::fakes {

class ScriptedProvider : public ModelProvider {
 public:
  using Handler =
      std::function<Task<ModelResult>(const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, const CompleteOptions& options)>;

  explicit ScriptedProvider(std::string id = "scripted") : id_(std::move(id)) {}

  std::string id() const override { return id_; }

  // Queues one answer. When streaming, the content is sent to onToken in
  // fragments of `tokenSize` bytes (never splitting a UTF-8 sequence).
  ScriptedProvider& reply(ModelResult result);
  ScriptedProvider& replyText(std::string content);
  ScriptedProvider& replyToolCall(std::string name, std::string arguments, std::string id = {});
  ScriptedProvider& fail(std::exception_ptr error);
  template <typename E>
  ScriptedProvider& fail(E error) {
    return fail(std::make_exception_ptr(std::move(error)));
  }
  ScriptedProvider& handle(Handler handler);

  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override;

  struct Call {
    std::vector<ChatMessage> messages;
    std::vector<std::string> toolNames;
    bool streamed = false;
  };
  const std::vector<Call>& calls() const { return calls_; }
  std::size_t remaining() const { return script_.size(); }
  std::size_t tokenSize = 4;

 private:
  std::string id_;
  std::deque<Handler> script_;
  std::vector<Call> calls_;
  int callCounter_ = 0;
};

// A tool whose execute runs `fn` (synchronously).
ToolDefinition makeTool(std::string name, std::function<Json(const Json&, const ToolContext&)> fn,
                        bool mutates = false);

// An adapter over a fixed tool list.
EnvAdapter makeAdapter(std::vector<ToolDefinition> tools, std::string name = "test",
                       std::string prompt = "You are a test agent.");

}  // namespace tavrine::fakes
