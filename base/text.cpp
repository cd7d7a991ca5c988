#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace tavrine {

namespace {
// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}
}  // namespace

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++units;
      ++i;
      continue;
    }
    std::size_t n = sequenceLength(s, i);
    if (n == 0) {
      ++units;
      ++i;
    } else {
      units += n == 4 ? 2 : 1;
      i += n;
    }
  }
  return units;
}

std::string_view cutUtf16(std::string_view s, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = sequenceLength(s, i);
    std::size_t cost = n == 4 ? 2 : 1;
    if (n == 0) n = 1;
    if (used + cost > units) break;
    used += cost;
    i += n;
  }
  return s.substr(0, i);
}

std::string_view cutUtf8(std::string_view s, std::size_t bytes) {
  if (bytes >= s.size()) return s;
  // If the cut falls inside a well-formed sequence, cut before that sequence.
  std::size_t start = bytes;
  while (start > 0 && bytes - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  if (start < bytes) {
    std::size_t n = sequenceLength(s, start);
    if (n > 0 && start + n > bytes) return s.substr(0, start);
  }
  return s.substr(0, bytes);
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!(word & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    std::size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimAscii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {
// Length of the white-space character `text` starts with, 0 when none.
std::size_t leadingSpace(std::string_view t) {
  if (t.empty()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xC2 || t.size() < 2) return 0;
  if (c == 0xC2) return b(1) == 0xA0 ? 2 : 0;
  if (t.size() < 3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2 && c1 == 0x80) return c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  if (c == 0xE2) return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
  if (c == 0xEF) return c1 == 0xBB && c2 == 0xBF ? 3 : 0;  // U+FEFF
  return 0;
}

std::size_t trailingSpace(std::string_view t) {
  for (std::size_t n : {1, 2, 3})
    if (n <= t.size() && leadingSpace(t.substr(t.size() - n)) == n) return n;
  return 0;
}
}  // namespace

std::string_view trimText(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

bool hasVisibleText(std::string_view text) { return !trimText(text).empty(); }

std::size_t leadingWhitespaceLength(std::string_view text) { return leadingSpace(text); }

}  // namespace tavrine
