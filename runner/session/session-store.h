// The session object's storage: configuration and run state (one row), the
// durable transcript, and the tool runs that make tool executions happen at
// most once. Every decision that reads and changes state is one synchronous
// transaction here, and every write of the state row also writes the
// key-value mirrors ("config", "meta") that readers of the older layout use.
// The object (session-object.h) adds the awaits around these decisions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/loop.h"
#include "contracts/push.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

inline constexpr int MAX_TRANSIENT_RETRIES = 3;
inline constexpr std::int64_t STEP_TIMEOUT_MS = 180000;
inline constexpr std::int64_t TOOL_LEASE_MS = 600000;
inline constexpr std::int64_t TOOL_WAIT_MS = 500;
inline constexpr std::size_t SNAPSHOT_MESSAGE_LIMIT = 200;
inline constexpr std::int64_t SNAPSHOT_BYTE_LIMIT = 524288;

// "done", "failed", "cancelled".
bool isTerminalSessionStatus(std::string_view status);
// "queued" or "running": the statuses in which steps run.
bool isRunnableSessionStatus(std::string_view status);

// The mutable run state, stored as meta_json.
struct SessionMeta {
  std::string status = "queued";
  std::int64_t turns = 0;
  std::vector<ToolCall> pendingToolCalls;  // head first
  std::optional<ApprovalDecision> approval;
  std::int64_t errorCount = 0;
  std::optional<std::string> error;
  std::optional<std::string> finalMessage;
  std::optional<std::string> billing;
  std::optional<std::string> errorModel;
  std::int64_t updatedAt = 0;

  bool operator==(const SessionMeta&) const = default;
};
Json toJson(const SessionMeta& meta);
SessionMeta sessionMetaFromJson(const Json& value);

struct SessionRow {
  Json config;  // the configuration object as stored
  SessionMeta meta;
  std::optional<std::string> preparedStepId;
  std::optional<std::string> preparedStepKind;  // "model" or "tool"
};

struct PreparedStep {
  std::string id;
  std::string kind;  // "model" or "tool"
  SessionMeta meta;
  std::vector<ChatMessage> messages;       // the whole transcript
  std::vector<SequencedMessage> seedRows;  // written by this preparation
  bool preparedNow = false;
};

struct CommittedStep {
  std::vector<SequencedMessage> appended;
  SessionMeta meta;
};

// A failed step as the error transaction classifies it.
struct StepFailure {
  enum class Kind { Budget, Concurrency, Other };
  Kind kind = Kind::Other;
  std::string message;
  std::optional<std::string> billing;  // the error's own, when it carries one
  std::optional<std::string> model;
  std::optional<int> retryAfter;  // concurrency refusals
};

struct TranscriptPage {
  std::vector<SequencedMessage> messages;
  std::int64_t lastSeq = 0;
  bool hasMoreMessages = false;
};

struct ToolRun {
  std::string executionId;
  std::string status;  // "running" or "completed"
  std::string name;
  std::optional<std::string> runId;
  std::optional<std::string> result;
  std::optional<std::int64_t> leaseUntil;
  std::optional<std::string> ownerRuntime;
  std::int64_t updatedAt = 0;
};

// The placeholder text of a message too large for a snapshot.
std::string omittedMessageText(std::int64_t bytes);

class SessionStore {
 public:
  using Clock = std::function<std::int64_t()>;
  SessionStore(SqlStorage& sql, KvStorage& kv, Clock now = nullptr);

  // Creates every missing table and index; adds the step columns to an
  // older transcript table.
  void ensureSchema();
  std::int64_t now() const { return now_(); }
  SqlStorage& sql() { return sql_; }

  // The state row, after the migration from the key-value layout (which
  // runs once per instance before the first read).
  std::optional<SessionRow> read();

  // Inserts the row of a new session with the default meta ("queued").
  // Throws "Session <id> already started" when a row exists.
  void insert(const Json& config);
  // Re-reads the row and lets `change` edit configuration, meta and the
  // prepared step; writes them (and the mirrors) when it answers true.
  // Answers the row as written, or nullopt when there is none or `change`
  // declined.
  std::optional<SessionRow> update(const std::function<bool(SessionRow&)>& change);
  // Writes a whole configuration and meta back (a rollback), keeping the
  // prepared step. Nothing without a row.
  void restore(const Json& config, const SessionMeta& meta);
  // Deletes transcript, tool runs, the row and the mirrors.
  void wipe();

  // Prepares the next step of a runnable session (writing the seed when the
  // transcript is empty); nullopt when there is nothing to prepare.
  // `systemPrompt` is asked only when the seed is written.
  std::optional<PreparedStep> prepare(const std::string& candidateId, const std::function<std::string()>& systemPrompt);
  // Commits a step's result: the messages after `priorCount`, the loop
  // state's pending calls, approval and turns, and the outcome's status.
  // nullopt when the step was superseded or the session left "queued" or
  // "running".
  std::optional<CommittedStep> commit(const std::string& stepId, const std::string& kind, const AgentState& state,
                                      std::size_t priorCount, const StepOutcome& outcome);
  // Records a failed step; `sessionBilling` and `sessionModel` stand in for
  // what the error does not carry. nullopt when the session was not
  // runnable.
  std::optional<SessionMeta> recordError(const StepFailure& failure, const std::string& sessionBilling,
                                         const std::string& sessionModel);

  TranscriptPage page(std::int64_t since);
  std::vector<ChatMessage> transcript();

  std::optional<ToolRun> toolRun(const std::string& executionId);
  // Claims a run for this runtime; false when it is completed or held by a
  // live lease.
  bool claimToolRun(const std::string& executionId, const std::string& name, const std::string& runId,
                    const std::string& runtimeId);
  // Completes a run still held under `runId`; false otherwise.
  bool completeToolRun(const std::string& executionId, const std::string& runId, const std::string& name,
                       const std::string& result);

 private:
  std::optional<SessionRow> readRow();
  void writeRow(const SessionRow& row, bool insert);
  void writeMirrors(const Json& config, const SessionMeta& meta);
  std::vector<SequencedMessage> append(const std::vector<ChatMessage>& messages, const std::string& stepId);
  void migrate();

  SqlStorage& sql_;
  KvStorage& kv_;
  Clock now_;
  bool mirrored_ = false;
};

}  // namespace tavrine::runner
