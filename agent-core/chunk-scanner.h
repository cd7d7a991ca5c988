// A fast, allocation-light reader for the common chat-completions chunk:
// it validates the JSON text and pulls out only the text fragments and the
// finish reason. Anything it does not handle alone (errors, tool calls,
// whole messages, duplicate keys, any doubt about the text) makes it give up,
// and the caller parses the chunk in full instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // The shape of the last chunk read in full, kept for the next one: its
  // text, and where its strings and numbers lie. Servers send the same
  // chunk over and over with only those values changed; a chunk equal to
  // the shape's text byte for byte outside them has the same structure, so
  // only the values need checking. Managed by scanSimpleChunk.
  struct Shape {
    enum class Kind : std::uint8_t { String, Number, Response, Content, Finish };
    struct Slot {
      std::uint32_t begin, end;  // offsets in `text`, quotes included
      Kind kind;
      std::uint32_t choice;  // for Content and Finish
    };
    std::string text;
    std::vector<Slot> slots;
    std::size_t choices = 0;
    bool valid = false;
  };
  Shape shape;

  // The piece's text; `scanned` is the text given to scanSimpleChunk.
  std::string_view text(const Piece& piece, std::string_view scanned) const {
    return (piece.decoded ? std::string_view(decoded) : scanned).substr(piece.offset, piece.size);
  }
};

// How scanSimpleChunk read a chunk.
enum class ChunkRead : std::uint8_t {
  Declined,  // not read: the caller parses the chunk in full
  Scanned,   // scanned from its first byte to its last
  Shape,     // read by its values against the last chunk's shape
};

// Reads `text` into the summary when it is one JSON object that the summary
// fully describes; Declined otherwise. Reuses the summary's storage, and its
// shape, from call to call.
ChunkRead scanSimpleChunk(std::string_view text, ChunkSummary& out);

}  // namespace tavrine
