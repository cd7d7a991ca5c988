// base64 (standard, padded) and base64url (unpadded), as the web platform's
// btoa/atob and JWT-style encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrine {

std::string base64Encode(std::string_view bytes);
// nullopt when the text is not valid base64 (padding optional).
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncode(std::string_view bytes);
// Accepts base64url with or without padding.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace tavrine
