// A durable chat agent: one conversation per object, kept in the object's
// SQLite storage as messages made of typed parts ({type: "text", text}),
// grown by submissions of new messages that model turns answer one at a
// time. The object's alarm starts the turns; a turn runs model steps through
// the provider getModel() gives (no tools are offered, so one step answers).
// A guard alarm stays set while a turn runs, so a turn cut off by a restart
// runs again from its persisted messages.
//
// Subclasses add their guards by overriding configure and submitMessages and
// hook into turns (beforeTurn), steps (beforeStep, onStepFinish) and their
// ends (onChatResponse, onChatError).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/types.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

// Submission statuses.
inline constexpr const char* SUBMISSION_PENDING = "pending";
inline constexpr const char* SUBMISSION_RUNNING = "running";
inline constexpr const char* SUBMISSION_COMPLETED = "completed";
inline constexpr const char* SUBMISSION_ABORTED = "aborted";
inline constexpr const char* SUBMISSION_SKIPPED = "skipped";
inline constexpr const char* SUBMISSION_ERROR = "error";

// How long the guard alarm of a running turn reaches ahead.
inline constexpr std::int64_t TURN_GUARD_MS = 5000;
// A model step that has not answered after this long fails its turn.
inline constexpr std::int64_t CHAT_STREAM_STALL_TIMEOUT_MS = 120000;

struct ChatSubmission {
  std::string id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> reason;  // why it was cancelled
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> startedAt;
  std::optional<std::int64_t> finishedAt;
  bool messagesPersisted = false;
  // {submissionId, status, error, reason, createdAt, startedAt, finishedAt}
  Json toJson() const;
};

// Replaceable parts (tests script them; production leaves them empty).
struct ChatAgentHooks {
  std::function<std::int64_t()> now;
  std::function<Task<void>(std::int64_t ms)> sleep;
  // Used instead of getModel().
  std::function<std::shared_ptr<ModelProvider>()> model;
  // Awaited at named points: "submission-stored" (a submission was written,
  // before submitMessages answers).
  std::function<Task<void>(std::string_view point)> at;
};

struct ChatResult {
  std::string submissionId;
  std::string status;  // "completed", "aborted" or "error"
};

struct ChatErrorContext {
  std::string submissionId;
  bool messagesPersisted = false;
};

class ChatAgent : public DurableObject {
 public:
  ChatAgent(DurableObjectState& state, Env& env, ChatAgentHooks hooks = {});

  Task<void> alarm(int retryCount) override;

  // The per-instance configuration record; null clears it.
  virtual Task<void> configure(Json config);
  std::optional<Json> getConfig();

  // Queues `messages` (an array of {role, parts} or {role, content}) as one
  // submission and schedules its turn. options: submissionId (kept when the
  // id is known already), idempotencyKey (a second submission with the same
  // key answers the first). Answers {submissionId, status}.
  virtual Task<Json> submitMessages(Json messages, Json options);
  // Newest first; an empty status list matches every status.
  std::vector<ChatSubmission> listSubmissions(const std::vector<std::string>& statuses, std::int64_t limit);
  std::optional<ChatSubmission> latestSubmission();
  // A pending or running submission becomes "aborted" (a running turn is
  // aborted); false when it was neither.
  bool cancelSubmission(const std::string& id, const std::string& reason);
  bool deleteSubmission(const std::string& id);
  // Deletes up to `limit` submissions, oldest first; answers how many.
  std::int64_t deleteSubmissions(std::int64_t limit);
  // [{id, role, parts, createdAt}] in conversation order.
  Json getMessages();
  void clearMessages();

 protected:
  virtual Task<void> beforeTurn(const std::string& submissionId);
  virtual Task<void> beforeStep(const std::string& submissionId, int step);
  virtual Task<void> onStepFinish(const std::string& submissionId, int step);
  virtual Task<void> onChatResponse(const ChatResult& result);
  // Answers the error to record (the given one unless replaced).
  virtual Task<std::exception_ptr> onChatError(std::exception_ptr error, const ChatErrorContext& context);
  virtual std::shared_ptr<ModelProvider> getModel() = 0;
  virtual std::string getSystemPrompt();
  virtual std::vector<ToolDefinition> getTools();

  std::int64_t now() const;
  Task<void> sleep(std::int64_t ms);
  Task<void> at(std::string_view point);

 private:
  void ensureSchema();
  std::optional<ChatSubmission> nextSubmission();
  std::vector<ChatMessage> modelMessages();
  Task<void> runTurn(ChatSubmission submission);
  // Moves a running submission to its final status; false when it was no
  // longer running (cancelled or deleted meanwhile).
  bool finishSubmission(const std::string& id, const std::string& status, const std::optional<std::string>& error);

  ChatAgentHooks hooks_;
  std::optional<std::string> activeSubmission_;
  std::shared_ptr<AbortController> activeController_;
};

// The text parts of a message joined; nullopt when it has none.
std::optional<std::string> messageText(const Json& message);

}  // namespace tavrine::runner
