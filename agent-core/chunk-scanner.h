// A fast, allocation-light reader for the common chat-completions chunk:
// it validates the JSON text and pulls out only the text fragments and the
// finish reason. Anything it does not handle alone (errors, tool calls,
// whole messages, duplicate keys, any doubt about the text) makes it give up,
// and the caller parses the chunk in full instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrine {

struct ChunkSummary {
  // A string of the chunk: either a view into the scanned text (no escapes)
  // or a range of `decoded` (escapes resolved). Read it with `text()`.
  struct Piece {
    bool present = false;
    bool decoded = false;
    std::size_t offset = 0, size = 0;
  };
  Piece response;  // top-level string `response`
  struct Choice {
    Piece deltaContent;         // string delta.content
    bool finishLength = false;  // finish_reason "length"
  };
  std::vector<Choice> choices;  // one per record in `choices`
  std::string decoded;          // the text of escaped pieces

  // The piece's text; `scanned` is the text given to scanSimpleChunk.
  std::string_view text(const Piece& piece, std::string_view scanned) const {
    return (piece.decoded ? std::string_view(decoded) : scanned).substr(piece.offset, piece.size);
  }
};

// True when `text` is one JSON object that the summary fully describes.
// Reuses the summary's storage from call to call.
bool scanSimpleChunk(std::string_view text, ChunkSummary& out);

}  // namespace tavrine

namespace tavrine {

// Parses JSON text whose arrays and objects nest at most `maxDepth` deep;
// deeper text counts as not JSON (serialising such a value would recurse
// that deep). nullopt when the text is not JSON.
std::optional<nlohmann::json> parseShallowJson(std::string_view text, int maxDepth = 256);
// (The nesting check itself is base's jsonNestingWithin.)

}  // namespace tavrine
