#include "agent-core/sse-reader.h"

#include <cstdint>
#include <cstring>

#include "agent-core/provider-limits.h"
#include "base/text.h"

namespace tavrine {

namespace {
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isAscii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size(), i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) return false;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// Most events are ASCII: check that quickly before the full test.
bool validUtf8(std::string_view text) { return isAscii(text) || isValidUtf8(text); }

// The offset of the next "\n\n" at or after `from`; `oneLine` tells whether
// the text before it holds no other line feed.
std::size_t findBlankLine(std::string_view text, std::size_t from, bool& oneLine) {
  const char* p = text.data() + from;
  const char* end = text.data() + text.size();
  oneLine = true;
  while (p < end) {
    const void* found = std::memchr(p, '\n', end - p);
    if (!found) break;
    const char* nl = static_cast<const char*>(found);
    if (nl + 1 < end && nl[1] == '\n') return nl - text.data();
    oneLine = false;
    p = nl + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void SseDecoder::append(std::string_view chunk) {
  // CR LF pairs become LF, also when the pair straddles two chunks.
  if (chunk.empty()) return;
  std::size_t i = 0;
  if (pendingCr_) {
    pendingCr_ = false;
    if (chunk[0] != '\n') buffer_.push_back('\r');
  }
  buffer_.reserve(buffer_.size() + chunk.size());
  while (i < chunk.size()) {
    const void* found = std::memchr(chunk.data() + i, '\r', chunk.size() - i);
    if (!found) {
      buffer_.append(chunk.data() + i, chunk.size() - i);
      break;
    }
    std::size_t cr = static_cast<const char*>(found) - chunk.data();
    buffer_.append(chunk.data() + i, cr - i);
    if (cr + 1 == chunk.size()) {
      pendingCr_ = true;
      break;
    }
    if (chunk[cr + 1] != '\n') buffer_.push_back('\r');
    i = cr + 1;
  }
}

void SseDecoder::emit(std::string_view event, const Sink& sink, bool oneLine, bool ascii) {
  // Most events hold one "data:" line: pass a view of it without copying.
  std::string_view single;
  int dataLines = 0;
  std::size_t pos = 0;
  if (oneLine) {
    if (event.size() >= 5 && std::memcmp(event.data(), "data:", 5) == 0) {
      single = event.substr(5);
      while (!single.empty() && isWhite(single.front())) single.remove_prefix(1);
      dataLines = 1;
    }
    pos = std::string_view::npos;  // no line loop
  }
  while (pos <= event.size()) {
    std::size_t end = event.find('\n', pos);
    if (end == std::string_view::npos) end = event.size();
    std::string_view line = event.substr(pos, end - pos);
    if (line.size() >= 5 && std::memcmp(line.data(), "data:", 5) == 0) {
      line.remove_prefix(5);
      while (!line.empty() && isWhite(line.front())) line.remove_prefix(1);
      if (dataLines == 0) {
        single = line;
      } else {
        if (dataLines == 1) scratch_.assign(single);
        scratch_.push_back('\n');
        scratch_.append(line);
      }
      ++dataLines;
    }
    pos = end + 1;
  }
  std::string_view data;
  if (dataLines == 1) {
    data = single;
  } else if (dataLines > 1) {
    data = scratch_;
  } else {
    data = trimAscii(event);
    if (data.empty()) return;
  }
  if (ascii || validUtf8(data)) {
    sink(data);
    return;
  }
  std::string fixed = toValidUtf8(data);
  sink(fixed);
}

void SseDecoder::drain(const Sink& sink, bool flush) {
  std::size_t start = 0;
  std::size_t from = scanned_;
  for (;;) {
    std::size_t boundary = buffer_.find("\n\n", from);
    if (boundary == std::string::npos) break;
    std::string_view event(buffer_.data() + start, boundary - start);
    if (static_cast<std::int64_t>(event.size()) > maxEventBytes_) {
      overLimit_ = true;
      return;
    }
    emit(event, sink);
    start = boundary + 2;
    from = start;
  }
  if (start > 0) buffer_.erase(0, start);
  // A boundary may start at the last byte once more arrives.
  scanned_ = buffer_.empty() ? 0 : buffer_.size() - 1;
  if (flush) {
    std::string_view rest = buffer_;
    if (!trimAscii(rest).empty()) {
      if (static_cast<std::int64_t>(rest.size()) > maxEventBytes_) {
        overLimit_ = true;
        return;
      }
      emit(rest, sink);
    }
    buffer_.clear();
    scanned_ = 0;
    return;
  }
  if (static_cast<std::int64_t>(buffer_.size()) > maxEventBytes_) overLimit_ = true;
}

void SseDecoder::push(std::string_view chunk, const Sink& sink) {
  if (overLimit_ || chunk.empty()) return;
  // Chunks with a CR are normalised into the buffer first; all others are
  // framed where they lie, and only an unfinished event is copied.
  if (pendingCr_ || std::memchr(chunk.data(), '\r', chunk.size())) {
    append(chunk);
    drain(sink, false);
    return;
  }
  // One test of the whole chunk spares a UTF-8 check of each event in it.
  const bool ascii = isAscii(chunk);
  std::size_t pos = 0;
  if (!buffer_.empty()) {
    // The buffered start of an event holds no blank line; find where it ends.
    std::size_t boundary = std::string_view::npos, resume = 0;
    bool oneLine;
    if (buffer_.back() == '\n' && chunk[0] == '\n') {
      buffer_.pop_back();
      boundary = 0;
      resume = 1;
    } else if (std::size_t b = findBlankLine(chunk, 0, oneLine); b != std::string_view::npos) {
      buffer_.append(chunk.data(), b);
      boundary = b;
      resume = b + 2;
    }
    if (boundary == std::string_view::npos) {
      buffer_.append(chunk);
      scanned_ = buffer_.size() - 1;
      if (static_cast<std::int64_t>(buffer_.size()) > maxEventBytes_) overLimit_ = true;
      return;
    }
    if (static_cast<std::int64_t>(buffer_.size()) > maxEventBytes_) {
      overLimit_ = true;
      return;
    }
    emit(buffer_, sink);
    buffer_.clear();
    scanned_ = 0;
    pos = resume;
  }
  for (;;) {
    bool oneLine;
    std::size_t boundary = findBlankLine(chunk, pos, oneLine);
    if (boundary == std::string_view::npos) break;
    std::string_view event = chunk.substr(pos, boundary - pos);
    if (static_cast<std::int64_t>(event.size()) > maxEventBytes_) {
      overLimit_ = true;
      return;
    }
    emit(event, sink, oneLine, ascii);
    pos = boundary + 2;
  }
  if (pos < chunk.size()) {
    buffer_.assign(chunk.data() + pos, chunk.size() - pos);
    scanned_ = buffer_.size() - 1;
    if (static_cast<std::int64_t>(buffer_.size()) > maxEventBytes_) overLimit_ = true;
  }
}

void SseDecoder::finish(const Sink& sink) {
  if (overLimit_) return;
  if (pendingCr_) {
    pendingCr_ = false;
    buffer_.push_back('\r');
  }
  drain(sink, true);
}

void SseDecoder::push(std::string_view chunk, std::vector<std::string>& out) {
  push(chunk, Sink([&out](std::string_view data) { out.emplace_back(data); }));
}

void SseDecoder::finish(std::vector<std::string>& out) {
  finish(Sink([&out](std::string_view data) { out.emplace_back(data); }));
}

Task<void> readSseData(ByteStream& stream, SseDataHandler onData, std::int64_t maxBytes, std::int64_t maxEventBytes) {
  StreamCancelGuard guard(stream);
  SseDecoder decoder(maxEventBytes);
  std::vector<std::string> events;
  std::int64_t total = 0;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) break;
    total += static_cast<std::int64_t>(chunk->size());
    if (total > maxBytes) throw BodyTooLargeError(STREAM_BYTE_LIMIT_MESSAGE);
    decoder.push(*chunk, events);
    for (const auto& data : events) co_await onData(data);
    events.clear();
    if (decoder.overLimit()) throw BodyTooLargeError(RESPONSE_BYTE_LIMIT_MESSAGE);
  }
  decoder.finish(events);
  for (const auto& data : events) co_await onData(data);
  if (decoder.overLimit()) throw BodyTooLargeError(RESPONSE_BYTE_LIMIT_MESSAGE);
}

}  // namespace tavrine
