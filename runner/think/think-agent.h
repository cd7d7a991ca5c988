// TavrineThinkAgent: the think runtime's session object (one per session
// id) on the durable chat agent. Around the chat it adds admission against
// the owner's active-session limit, a model slot per step, registry reports,
// a cancellation that outlives restarts, a deletion that cannot race with a
// submission being accepted, and the session status the session routes
// show. Reached through the /agents/ routes and, from the session routes, by
// getTavrineState, cancelTavrineSession, destroyTavrineSessionIfTerminal and
// workspaceIdForCleanup.
#pragma once

#include <coroutine>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/think/chat-agent.h"
#include "runner/usage.h"

namespace tavrine::runner {

inline constexpr const char* CANCELLED_AT_KEY = "tavrine:cancelled_at";
inline constexpr int MODEL_RESERVE_ATTEMPTS = 8;

// The session status for a think session (first match wins): cancelled when
// a cancellation time is stored and neither the configuration's createdAt
// nor the latest submission's creation is after it; else from the latest
// submission's status.
std::string thinkSessionStatus(std::optional<std::int64_t> cancelledAt, std::int64_t configCreatedAt,
                               const std::optional<ChatSubmission>& latest);

// The system prompt for a configuration.
std::string thinkSystemPrompt(const Json& config);

// A one-shot event coroutines can wait for.
class Settled {
 public:
  bool done() const { return done_; }
  void resolve();
  auto wait() {
    struct Awaiter {
      Settled& self;
      bool await_ready() const noexcept { return self.done_; }
      void await_suspend(std::coroutine_handle<> h) { self.waiters_.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

 private:
  bool done_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

class TavrineThinkAgent final : public ChatAgent {
 public:
  TavrineThinkAgent(DurableObjectState& state, Env& env, ChatAgentHooks hooks = {});

  Task<Json> call(const std::string& method, const Json& args) override;
  Task<Response> fetch(Request& request) override;

  Task<void> configure(Json config) override;
  Task<Json> submitMessages(Json messages, Json options) override;

  Json getTavrineState();
  Task<void> cancelTavrineSession(std::string reason = "cancelled");
  Task<Json> destroyTavrineSessionIfTerminal();
  Json workspaceIdForCleanup();

  struct Lifecycle {
    std::int64_t generation = 0;
    std::string phase;  // "active", "deleting", "deleted"
  };
  Lifecycle lifecycle();
  std::string admissionPhase();  // "unconfigured", "active", "terminal"

 protected:
  Task<void> beforeTurn(const std::string& submissionId) override;
  Task<void> beforeStep(const std::string& submissionId, int step) override;
  Task<void> onStepFinish(const std::string& submissionId, int step) override;
  Task<void> onChatResponse(const ChatResult& result) override;
  Task<std::exception_ptr> onChatError(std::exception_ptr error, const ChatErrorContext& context) override;
  std::shared_ptr<ModelProvider> getModel() override;
  std::string getSystemPrompt() override;
  std::vector<ToolDefinition> getTools() override;

 private:
  struct InFlight {
    std::int64_t generation = 0;
    std::optional<std::string> submissionId;
    std::shared_ptr<Settled> settled = std::make_shared<Settled>();
  };

  void ensureTables();
  void setAdmission(const std::string& phase);
  Task<void> ensureSessionAdmission();
  // Reserves the session's resource and confirms it; answers whether the
  // resource was admitted already (nothing to undo).
  struct Admission {
    bool existing = false;
    std::optional<std::string> token;
  };
  Task<Admission> reserveSession(const std::string& id);
  Task<void> releaseSession(const std::string& id);
  Task<void> reportConfig(const std::string& status);
  Task<void> markAdmissionTerminal(const std::string& status);
  Task<void> releaseModelSlot();
  Task<void> runDeletion();
  Task<void> deleteSession();
  static std::string refusalFor(const std::string& phase);

  std::list<InFlight> inFlight_;
  std::shared_ptr<Settled> deletion_;
  ReleaseFn modelSlot_;
};

}  // namespace tavrine::runner
