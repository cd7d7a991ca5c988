// The chat-completions wire shape: conversions of the loop's records, and the
// parser of OpenAI-compatible streams with tool-call fragment merging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/chunk-scanner.h"
#include "agent-core/provider-limits.h"
#include "agent-core/types.h"
#include "base/http.h"

namespace tavrine {

Json toWireMessages(const std::vector<ChatMessage>& messages);
Json toOpenAITool(const ToolDefinition& tool);
Json toOpenAITools(const std::vector<ToolDefinition>& tools);
ToolCall normalizeToolCall(const Json& raw, std::size_t index);

// Merges a streamed tool-name fragment into the name held so far: servers
// either repeat the whole name in every delta or send it in pieces.
std::string mergeNameFragment(const std::string& stored, const std::string& fragment);

// Tool calls gathered from stream fragments, keyed by their index.
class ToolCallCollector {
 public:
  enum class Mode { Full, Delta };
  explicit ToolCallCollector(const ProviderResponseLimits& limits) : limits_(limits) {}
  void collect(const Json& calls, Mode mode);
  // Ordered by index; missing ids become "call_<index>_<name>", missing
  // arguments "{}".
  std::vector<ToolCall> finish() const;
  bool empty() const { return calls_.empty(); }

 private:
  struct Pending {
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> arguments;
  };
  const ProviderResponseLimits& limits_;
  std::map<std::int64_t, Pending> calls_;
};

// Incremental parser of chat-completions chunks (and the native Workers AI
// `response` form). Each handled data text may produce text fragments.
class OpenAIStreamParser {
 public:
  explicit OpenAIStreamParser(const ProviderResponseLimits& limits, bool fastPath = true)
      : limits_(limits), toolCalls_(limits), fastPath_(fastPath) {}
  // A text fragment: a range of the content gathered so far.
  struct Span {
    std::size_t offset, size;
  };
  // Handles one event's data; appends its text fragments to `fragments`.
  // Throws on an error event and on any limit.
  void handle(std::string_view data, std::vector<Span>& fragments);
  // The same, collecting copies of the fragments.
  void handle(std::string_view data, std::vector<std::string>& fragments);
  std::string_view text(Span fragment) const {
    return std::string_view(content_).substr(fragment.offset, fragment.size);
  }
  // The validated result once the stream has ended.
  ModelResult finish();

  // How many object chunks took each way through `handle` (tests and
  // benchmarks check that the quick ways are taken where they should be).
  struct ChunkPaths {
    std::size_t shape = 0;    // read against the last chunk's shape
    std::size_t scanned = 0;  // read by the quick scanner
    std::size_t parsed = 0;   // parsed in full
  };
  const ChunkPaths& chunkPaths() const { return chunkPaths_; }

 private:
  void addFragment(std::string_view text, std::vector<Span>& fragments);
  ProviderResponseLimits limits_;
  ToolCallCollector toolCalls_;
  std::string content_;
  bool gotText_ = false;
  bool truncated_ = false;
  bool fastPath_;
  ChunkSummary summary_;
  ChunkPaths chunkPaths_;
};

// Parses a byte stream of chat-completions chunks into a validated result,
// awaiting `onToken` (when set) with each fragment in order.
Task<ModelResult> readOpenAICompatibleStream(ByteStream& stream, OnToken onToken, const ProviderResponseLimits& limits);

}  // namespace tavrine
