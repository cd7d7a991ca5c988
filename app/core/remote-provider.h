// The model provider of local runs: every completion is sent to the user's
// runner (`/api/complete`), tried along a ladder of candidate models with one
// retry each, and its line-delimited answer is read here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/types.h"
#include "base/http.h"
#include "base/json.h"

namespace tavrine::app {

inline constexpr int MODEL_RETRY_ATTEMPTS = 1;
inline constexpr int MODEL_ATTEMPTS_PER_CANDIDATE = MODEL_RETRY_ATTEMPTS + 1;
inline constexpr std::int64_t MODEL_RETRY_BASE_MS = 1200;
extern const std::vector<std::string> MODEL_FALLBACKS;

// An abortable wait; throws the signal's error when it fires first.
using SleepFn = std::function<Task<void>(std::int64_t ms, AbortSignalPtr signal)>;

// True for Workers AI model ids ("@cf/..." or "workers-ai/@cf/...").
bool isWorkersAIModel(std::string_view model);
// "workers-ai" for Workers AI ids, else "ai-gateway".
std::string billingKindOf(std::string_view model);

// The models one completion tries, in order: the selected one (nullopt for
// the runner's default), then the fallbacks unless a model outside Workers
// AI was chosen; no candidate twice.
std::vector<std::optional<std::string>> modelCandidates(const std::optional<std::string>& model);

bool isTransientModelFailure(std::string_view message);
bool isPaidPlanRefusal(std::string_view message);

// Reads one completion answer: a JSON object when the content type says so,
// otherwise line-delimited JSON ("delta", "final", "error"). Throws
// QuotaExhaustedError or CompletionError for an error object, the signal's
// error when it fires between chunks, and an Error when no final result came.
Task<ModelResult> readRemoteCompletion(HttpResponse& response, const OnToken& onToken, const AbortSignalPtr& signal);

struct RemoteProviderConfig {
  std::string baseUrl;   // the runner's address
  std::string password;  // sent as a bearer token when set
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> gatewayId;
  Json gatewayProviderAliases;  // record or null
  OrderedJson metadata;         // {runtime, mode, session} or null
  HttpClient* http = nullptr;   // required
  SleepFn sleep;                // the retry wait; sleepFor when empty
};

class RemoteProvider : public ModelProvider {
 public:
  explicit RemoteProvider(RemoteProviderConfig config);
  std::string id() const override;
  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override;
  // Called before an attempt that follows one which already streamed text
  // to the caller, so the caller can discard that text.
  void setStreamResetHook(std::function<void()> hook) { streamReset_ = std::move(hook); }

 private:
  RemoteProviderConfig config_;
  std::function<void()> streamReset_;
};

std::unique_ptr<RemoteProvider> remoteProvider(RemoteProviderConfig config);

}  // namespace tavrine::app
