#include "agent-core/chunk-scanner.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

namespace tavrine {

namespace {

constexpr int kMaxDepth = 64;

template <std::size_t N>
bool is(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// The first byte at or after `p` that ends a plain run of string text: a
// quote, a backslash or a control character. Eight bytes at a time.
inline const char* plainRun(const char* p, const char* end) {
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

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() {
    ws();
    return p_ == end_;
  }
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // A JSON string; decoded into `out` when given. Fails on anything the
  // full parser would refuse (raw control characters, bad escapes, lone
  // surrogates).
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (out) out->clear();
    for (;;) {
      const char* start = p_;
      p_ = plainRun(p_, end_);
      if (out) out->append(start, p_ - start);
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
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
  }

  // A member name: a view into the text unless it has escapes.
  bool keyView(std::string_view& key, std::string& scratch) {
    if (!peek('"')) return false;
    const char* start = p_ + 1;
    const char* stop = plainRun(start, end_);
    if (stop < end_ && *stop == '"') {
      key = std::string_view(start, stop - start);
      p_ = stop + 1;
      return true;
    }
    if (!string(&scratch)) return false;
    key = scratch;
    return true;
  }

  // Any JSON value, validated and skipped.
  bool skip(int depth = 0) {
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case '{': {
        ++p_;
        if (eat('}')) return true;
        do {
          if (!string(nullptr) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool isNull() { return peek('n') && end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0; }
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Object members: calls `member(key)` positioned at each value; the
  // callback consumes the value and returns false to give up.
  template <typename F>
  bool object(F&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string scratch;
    do {
      std::string_view key;
      if (!keyView(key, scratch) || !eat(':')) return false;
      if (!member(key)) return false;
    } while (eat(','));
    return eat('}');
  }

 private:
  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool scanSimpleChunk(std::string_view text, ChunkSummary& out) {
  out.response.reset();
  out.choices.clear();
  Scanner s(text);
  bool sawResponse = false, sawChoices = false;
  bool ok = s.object([&](std::string_view key) {
    if (is(key, "error")) {
      if (!s.isNull()) return false;
      return s.literal("null");
    }
    if (is(key, "tool_calls")) {
      if (s.peek('[')) return false;
      return s.skip(1);
    }
    if (is(key, "response")) {
      if (sawResponse) return false;
      sawResponse = true;
      if (s.peek('"')) {
        std::string value;
        if (!s.string(&value)) return false;
        out.response = std::move(value);
        return true;
      }
      return s.skip(1);
    }
    if (is(key, "choices")) {
      if (sawChoices) return false;
      sawChoices = true;
      if (!s.peek('[')) return s.skip(1);
      s.eat('[');
      if (s.eat(']')) return true;
      do {
        if (!s.peek('{')) {
          if (!s.skip(2)) return false;
          continue;
        }
        ChunkSummary::Choice choice;
        bool sawDelta = false, sawFinish = false;
        bool good = s.object([&](std::string_view ckey) {
          if (is(ckey, "message")) {
            if (!s.isNull()) return false;
            return s.literal("null");
          }
          if (is(ckey, "finish_reason")) {
            if (sawFinish) return false;
            sawFinish = true;
            if (s.peek('"')) {
              std::string reason;
              if (!s.string(&reason)) return false;
              choice.finishLength = reason == "length";
              return true;
            }
            return s.skip(3);
          }
          if (is(ckey, "delta")) {
            if (sawDelta) return false;
            sawDelta = true;
            if (!s.peek('{')) return s.skip(3);
            bool sawContent = false;
            return s.object([&](std::string_view dkey) {
              if (is(dkey, "tool_calls")) {
                if (!s.isNull()) return false;
                return s.literal("null");
              }
              if (is(dkey, "content")) {
                if (sawContent) return false;
                sawContent = true;
                if (s.peek('"')) {
                  std::string content;
                  if (!s.string(&content)) return false;
                  choice.deltaContent = std::move(content);
                  return true;
                }
                return s.skip(4);
              }
              return s.skip(4);
            });
          }
          return s.skip(3);
        });
        if (!good) return false;
        out.choices.push_back(std::move(choice));
      } while (s.eat(','));
      return s.eat(']');
    }
    return s.skip(1);
  });
  return ok && s.atEnd();
}

}  // namespace tavrine

namespace tavrine {

bool jsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::json> parseShallowJson(std::string_view text, int maxDepth) {
  if (!jsonNestingWithin(text, maxDepth)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tavrine
