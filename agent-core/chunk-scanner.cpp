#include "agent-core/chunk-scanner.h"

#include "base/encoding.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrine {

namespace {

constexpr int MAX_DEPTH = 64;
// The full parser refuses numbers beyond the range of a double; integers
// with fewer digits than this always fit, anything else is left to it.
constexpr std::ptrdiff_t MAX_PLAIN_DIGITS = 300;

using Piece = ChunkSummary::Piece;
using Shape = ChunkSummary::Shape;
using Kind = Shape::Kind;
// Larger chunks are read in full every time rather than kept as a shape.
constexpr std::size_t MAX_SHAPE_BYTES = 64 * 1024;

// The hot helpers are inlined into the one scanning function so that the
// read position stays in a register.
#define SCAN_INLINE [[gnu::always_inline]] inline

template <std::size_t N>
inline bool is(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// The first byte at or after `p` that ends a plain run of string text: a
// quote, a backslash or a control character. Sixteen bytes at a time with
// SSE2, else eight at a time in a plain word. `begin` is where the text
// starts: the last bytes are read as the final sixteen of the text.
SCAN_INLINE const char* plainRun(const char* begin, const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  // A byte at most 0x1F is its own unsigned minimum with 0x1F.
  auto hits = [&](const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (end - p >= 16) {
    if (unsigned mask = hits(p)) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p < end && end - begin >= 16) {
    // Bit i of the final sixteen bytes' mask is byte end - 16 + i.
    unsigned mask = hits(end - 16) >> (16 - (end - p));
    return mask ? p + __builtin_ctz(mask) : end;
  }
#else
  (void)begin;
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    std::uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    hit &= highs;
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

template <typename Word>
SCAN_INLINE Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// memcmp(a, b, n) == 0 for the short runs between a chunk's values, without
// a call: whole words, then one more word ending at the last byte (reading
// some bytes twice rather than any byte outside either range).
SCAN_INLINE bool same(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8)
      if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4)
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  if (n >= 2)
    return load<std::uint16_t>(a) == load<std::uint16_t>(b) &&
           load<std::uint16_t>(a + n - 2) == load<std::uint16_t>(b + n - 2);
  return n == 0 || *a == *b;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// A validating scanner over one JSON text. Every method leaves `p_` after
// what it consumed; a false return means "not handled here" (invalid JSON or
// a shape the summary cannot describe), never a partial success.
class Scanner {
 public:
  // With `slots`, records where each value string and number lies.
  Scanner(std::string_view text, std::string& decoded, std::vector<Shape::Slot>* slots = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), decoded_(decoded), slots_(slots) {}

  SCAN_INLINE std::uint32_t offset() const { return static_cast<std::uint32_t>(p_ - begin_); }
  SCAN_INLINE bool done() const { return p_ == end_; }
  // Records the value that ends at `p_` and began at `begin`.
  SCAN_INLINE void record(std::uint32_t begin, Kind kind, std::uint32_t choice = 0) {
    if (slots_) slots_->push_back(Shape::Slot{begin, offset(), kind, choice});
  }
  // Exactly these bytes next, whitespace included.
  SCAN_INLINE bool fixed(const char* bytes, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || !same(p_, bytes, n)) return false;
    p_ += n;
    return true;
  }
  // A string starting right at `p_`.
  SCAN_INLINE bool stringAt(Piece* piece) { return p_ < end_ && *p_ == '"' && stringHere(piece); }

  // The next byte that is not whitespace (not consumed), or 0 at the end.
  // A NUL byte in the text is no JSON token either, so 0 fails everywhere.
  SCAN_INLINE char next() {
    // Compact JSON has no whitespace between tokens: test that first.
    if (p_ < end_ && ' ' < static_cast<unsigned char>(*p_)) return *p_;
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return 0;
  }
  SCAN_INLINE bool eat(char c) {
    if (next() != c) return false;
    ++p_;
    return true;
  }
  // Consumes the byte that next() returned.
  SCAN_INLINE void step() { ++p_; }
  SCAN_INLINE bool atEnd() { return next() == 0 && p_ == end_; }

  // A JSON string at the next token; its text goes to `piece` when given:
  // a view of the input when it has no escapes, else decoded into `decoded_`.
  // Fails on anything the full parser refuses (raw control characters, bad
  // escapes, lone surrogates).
  SCAN_INLINE bool string(Piece* piece) { return next() == '"' && stringHere(piece); }
  // The same with `p_` at the opening quote.
  SCAN_INLINE bool stringHere(Piece* piece) {
    const char* start = ++p_;
    p_ = plainRun(begin_, p_, end_);
    if (p_ < end_ && *p_ == '"') {
      if (piece)
        *piece = Piece{true, false, static_cast<std::size_t>(start - begin_), static_cast<std::size_t>(p_ - start)};
      ++p_;
      return true;
    }
    std::size_t from = decoded_.size();
    if (!escaped(start, piece ? &decoded_ : nullptr)) return false;
    if (piece) *piece = Piece{true, true, from, decoded_.size() - from};
    return true;
  }

  // A member name and the colon after it: a view into the text unless the
  // name has escapes.
  SCAN_INLINE bool key(std::string_view& key) {
    if (next() != '"') return false;
    const char* start = ++p_;
    p_ = plainRun(begin_, p_, end_);
    if (end_ - p_ >= 2 && p_[0] == '"' && p_[1] == ':') {  // compact text
      key = std::string_view(start, p_ - start);
      p_ += 2;
      return true;
    }
    if (p_ < end_ && *p_ == '"') {
      key = std::string_view(start, p_ - start);
      ++p_;
      return eat(':');
    }
    keyScratch_.clear();
    if (!escaped(start, &keyScratch_)) return false;
    key = keyScratch_;
    return eat(':');
  }

  // Any JSON value, validated and skipped.
  SCAN_INLINE bool skip(int depth) {
    std::uint32_t begin;
    switch (next()) {
      case '"':
        begin = offset();
        if (!stringHere(nullptr)) return false;
        record(begin, Kind::String);
        return true;
      case '{':
      case '[': return container(depth);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        begin = offset();
        if (!number()) return false;
        record(begin, Kind::Number);
        return true;
    }
  }
  // An array or object at `p_`.
  [[gnu::noinline]] bool container(int depth) {
    if (depth > MAX_DEPTH) return false;
    if (*p_++ == '{') {
      if (eat('}')) return true;
      do {
        if (!string(nullptr) || !eat(':') || !skip(depth + 1)) return false;
      } while (eat(','));
      return eat('}');
    }
    if (eat(']')) return true;
    do {
      if (!skip(depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  SCAN_INLINE std::string_view text(const Piece& piece) const {
    return piece.decoded ? std::string_view(decoded_).substr(piece.offset, piece.size)
                         : std::string_view(begin_ + piece.offset, piece.size);
  }

  // Whether the next token is `null`, consuming it when it is.
  SCAN_INLINE bool null() { return next() == 'n' && literal("null"); }
  template <std::size_t N>
  SCAN_INLINE bool literal(const char (&word)[N]) {
    if (end_ - p_ < static_cast<std::ptrdiff_t>(N - 1) || std::memcmp(p_, word, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }

 private:
  // The rest of a string from `p_` (at a backslash or worse), with the plain
  // text from `start` so far; decodes into `out` when given.
  [[gnu::noinline]] bool escaped(const char* start, std::string* out) {
    if (out) out->append(start, p_ - start);
    for (;;) {
      if (p_ >= end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character
      if (++p_ >= end_) return false;
      char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) appendUtf8(*out, cp);
          break;
        }
        default: return false;
      }
      if (e != 'u' && out) out->push_back(plain);
      const char* run = p_;
      p_ = plainRun(begin_, p_, end_);
      if (out) out->append(run, p_ - run);
    }
  }
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexDigitValue(*p_++);
      if (digit < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }
  SCAN_INLINE bool digits() {
    const char* s = p_;
    // Eight at a time: a byte is a digit when its value minus '0' is below
    // ten (little-endian words, as on every target we build for).
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      std::uint64_t v = w ^ 0x3030303030303030ull;
      std::uint64_t other = ((v + 0x7676767676767676ull) | v) & 0x8080808080808080ull;
      if (other) {
        p_ += __builtin_ctzll(other) >> 3;
        return p_ > s;
      }
      p_ += 8;
    }
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }

 public:
  // -?(0|[1-9][0-9]*)(\.[0-9]+)? ; exponents and very long integer parts
  // (which may overflow a double) are left to the full parser.
  SCAN_INLINE bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    const char* first = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
      if (p_ - first > MAX_PLAIN_DIGITS) return false;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    return !(p_ < end_ && (*p_ == 'e' || *p_ == 'E'));
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  std::string& decoded_;
  std::vector<Shape::Slot>* slots_;
  std::string keyScratch_;
};

// One record of `choices`, with the scanner at its opening brace.
SCAN_INLINE bool scanChoice(Scanner& s, ChunkSummary::Choice& choice, std::uint32_t index) {
  s.step();
  if (s.eat('}')) return true;
  bool sawDelta = false, sawFinish = false;
  do {
    std::string_view key;
    if (!s.key(key)) return false;
    if (is(key, "message")) {
      if (!s.null()) return false;
    } else if (is(key, "finish_reason")) {
      if (sawFinish) return false;
      sawFinish = true;
      if (s.next() == '"') {
        Piece reason;
        std::uint32_t begin = s.offset();
        if (!s.stringHere(&reason)) return false;
        s.record(begin, Kind::Finish, index);
        choice.finishLength = s.text(reason) == "length";
      } else if (!s.skip(3)) {
        return false;
      }
    } else if (is(key, "delta")) {
      if (sawDelta) return false;
      sawDelta = true;
      if (s.next() != '{') {
        if (!s.skip(3)) return false;
        continue;
      }
      s.step();
      if (s.eat('}')) continue;
      bool sawContent = false;
      do {
        std::string_view dkey;
        if (!s.key(dkey)) return false;
        if (is(dkey, "content")) {
          if (sawContent) return false;
          sawContent = true;
          if (s.next() == '"') {
            std::uint32_t begin = s.offset();
            if (!s.stringHere(&choice.deltaContent)) return false;
            s.record(begin, Kind::Content, index);
          } else if (!s.skip(4)) {
            return false;
          }
        } else if (is(dkey, "tool_calls")) {
          if (!s.null()) return false;
        } else if (!s.skip(4)) {
          return false;
        }
      } while (s.eat(','));
      if (!s.eat('}')) return false;
    } else if (!s.skip(3)) {
      return false;
    }
  } while (s.eat(','));
  return s.eat('}');
}

// Reads `text` as a chunk of the last shape: the shape's bytes between its
// values, and a value of the same kind in each value's place. The structure
// then equals the shape's, which was read in full, so the summary follows
// from the values alone.
bool scanAsShape(std::string_view text, ChunkSummary& out) {
  const Shape& shape = out.shape;
  out.response = {};
  out.choices.assign(shape.choices, ChunkSummary::Choice{});
  out.decoded.clear();
  Scanner s(text, out.decoded);
  const char* model = shape.text.data();
  std::uint32_t from = 0;
  for (const Shape::Slot& slot : shape.slots) {
    if (!s.fixed(model + from, slot.begin - from)) return false;
    switch (slot.kind) {
      case Kind::String:
        if (!s.stringAt(nullptr)) return false;
        break;
      case Kind::Number:
        if (!s.number()) return false;
        break;
      case Kind::Response:
        if (!s.stringAt(&out.response)) return false;
        break;
      case Kind::Content:
        if (!s.stringAt(&out.choices[slot.choice].deltaContent)) return false;
        break;
      case Kind::Finish: {
        Piece reason;
        if (!s.stringAt(&reason)) return false;
        out.choices[slot.choice].finishLength = s.text(reason) == "length";
        break;
      }
    }
    from = slot.end;
  }
  return s.fixed(model + from, shape.text.size() - from) && s.done();
}

// Reads `text` in full, recording its shape when `shape` is given.
bool scanInFull(std::string_view text, ChunkSummary& out, std::vector<Shape::Slot>* shape) {
  out.response = {};
  out.choices.clear();
  out.decoded.clear();
  Scanner s(text, out.decoded, shape);
  bool sawResponse = false, sawChoices = false;
  if (!s.eat('{')) return false;
  if (!s.eat('}')) {
    do {
      std::string_view key;
      if (!s.key(key)) return false;
      if (is(key, "choices")) {
        if (sawChoices) return false;
        sawChoices = true;
        if (s.next() != '[') {
          if (!s.skip(1)) return false;
          continue;
        }
        s.step();
        if (s.eat(']')) continue;
        do {
          if (s.next() != '{') {
            if (!s.skip(2)) return false;
            continue;
          }
          auto index = static_cast<std::uint32_t>(out.choices.size());
          if (!scanChoice(s, out.choices.emplace_back(), index)) return false;
        } while (s.eat(','));
        if (!s.eat(']')) return false;
      } else if (is(key, "response")) {
        if (sawResponse) return false;
        sawResponse = true;
        if (s.next() == '"') {
          std::uint32_t begin = s.offset();
          if (!s.stringHere(&out.response)) return false;
          s.record(begin, Kind::Response);
        } else if (!s.skip(1)) {
          return false;
        }
      } else if (is(key, "error")) {
        if (!s.null()) return false;
      } else if (is(key, "tool_calls")) {
        if (s.next() == '[') return false;
        if (!s.skip(1)) return false;
      } else if (!s.skip(1)) {
        return false;
      }
    } while (s.eat(','));
    if (!s.eat('}')) return false;
  }
  return s.atEnd();
}

}  // namespace

ChunkRead scanSimpleChunk(std::string_view text, ChunkSummary& out) {
  Shape& shape = out.shape;
  if (shape.valid && scanAsShape(text, out)) return ChunkRead::Shape;
  shape.valid = false;
  shape.slots.clear();
  bool keep = text.size() <= MAX_SHAPE_BYTES;
  if (!scanInFull(text, out, keep ? &shape.slots : nullptr)) return ChunkRead::Declined;
  if (keep) {
    shape.text.assign(text);
    shape.choices = out.choices.size();
    shape.valid = true;
  }
  return ChunkRead::Scanned;
}

}  // namespace tavrine
