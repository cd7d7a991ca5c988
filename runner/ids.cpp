#include "runner/ids.h"

#include "base/encoding.h"

namespace tavrine::runner {

namespace {
bool isHex(char c) { return hexDigitValue(c) >= 0; }
}  // namespace

bool isUuidId(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!isHex(t[i])) {
      return false;
    }
  }
  if (t[14] < '1' || t[14] > '5') return false;
  char variant = static_cast<char>(t[19] | 0x20);
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool isSha256Hex(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!isHex(c)) return false;
  return true;
}

bool isIdempotencyKey(std::string_view t) {
  if (t.size() < 8 || t.size() > 200) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavrine::runner
