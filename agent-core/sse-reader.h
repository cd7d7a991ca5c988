// A bounded reader of server-sent events: counts every byte against the
// stream limit and every event against the event limit while it streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/task.h"

namespace tavrine {

// The framing half of the reader, synchronous: feed chunks, collect the data
// text of each complete event.
class SseDecoder {
 public:
  explicit SseDecoder(std::int64_t maxEventBytes) : maxEventBytes_(maxEventBytes) {}

  // Receives each event's data; the view is valid only during the call.
  using Sink = std::function<void(std::string_view data)>;

  // Appends a chunk and passes the data of each complete event to `sink`.
  // When an event (or the unfinished rest) is above the event limit, the
  // events before it are still passed and `overLimit()` turns true.
  void push(std::string_view chunk, const Sink& sink);
  // Ends the input: a non-blank rest is a last event.
  void finish(const Sink& sink);
  // The same, collecting copies.
  void push(std::string_view chunk, std::vector<std::string>& out);
  void finish(std::vector<std::string>& out);
  bool overLimit() const { return overLimit_; }

 private:
  void append(std::string_view chunk);
  void drain(const Sink& sink, bool flush);
  // `oneLine`: the caller knows the event holds no line feed; `ascii`: nor
  // any byte above 0x7F.
  void emit(std::string_view event, const Sink& sink, bool oneLine = false, bool ascii = false);

  std::string scratch_;

  std::int64_t maxEventBytes_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // no event boundary before this offset
  bool pendingCr_ = false;   // a CR at the end of the last chunk
  bool overLimit_ = false;
};

using SseDataHandler = std::function<Task<void>(const std::string& data)>;

// Reads `stream` to its end, awaiting `onData` with each event's data text in
// order. Throws "model provider stream byte limit exceeded" above `maxBytes`
// raw bytes and "model provider response byte limit exceeded" for an event
// above `maxEventBytes`. The stream is cancelled whatever happens.
Task<void> readSseData(ByteStream& stream, SseDataHandler onData, std::int64_t maxBytes, std::int64_t maxEventBytes);

}  // namespace tavrine
