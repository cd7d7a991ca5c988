// The formats of the identifiers the API accepts.
#pragma once

#include <string_view>

namespace tavrine::runner {

// Canonical 8-4-4-4-12 hexadecimal UUID, version digit 1-5, variant 8/9/a/b.
bool isUuidId(std::string_view text);
inline bool isWorkspaceId(std::string_view text) { return isUuidId(text); }
inline bool isSessionId(std::string_view text) { return isUuidId(text); }
// Exactly 64 hexadecimal digits.
bool isSha256Hex(std::string_view text);
// 8 to 200 characters of letters, digits, ".", "_", ":" and "-".
bool isIdempotencyKey(std::string_view text);

}  // namespace tavrine::runner
