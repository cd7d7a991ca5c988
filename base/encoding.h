// base64 (standard, padded) and base64url (unpadded), as the web platform's
// btoa/atob and JWT-style encodings, and hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrine {

std::string base64Encode(std::string_view bytes);
// nullopt when the text is not valid base64. Padding may be left out; when
// present it is exactly what the length requires ("=" after three final
// characters, "==" after two) and only at the end.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes);
// base64url with or without padding, under the same rules.
std::optional<std::string> base64UrlDecode(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavrine
