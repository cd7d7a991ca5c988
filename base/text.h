// UTF-8 text helpers. Lengths that the product counts in UTF-16 code units
// (as JavaScript's String.length does) are counted here without converting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrine {

// Number of UTF-16 code units of the text. Invalid bytes count as one unit
// each (they decode to U+FFFD).
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most `units` UTF-16 code units; never splits a
// character, so a character that needs a surrogate pair is left out whole
// when only one unit remains.
std::string_view cutUtf16(std::string_view utf8, std::size_t units);

// The longest prefix of at most `bytes` bytes that does not split a UTF-8
// sequence.
std::string_view cutUtf8(std::string_view utf8, std::size_t bytes);

// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The text with each invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Lower-case ASCII copy.
std::string asciiLower(std::string_view text);

// The text without leading and trailing ASCII white space.
std::string_view trimAscii(std::string_view text);

// The text without leading and trailing white space as JavaScript's trim
// sees it: ASCII white space, NBSP, U+1680, U+2000 to U+200A, the line and
// paragraph separators, U+202F, U+205F, U+3000 and the BOM.
std::string_view trimText(std::string_view text);

// Whether the text has a character other than such white space.
bool hasVisibleText(std::string_view text);

// The byte length of the white-space character (as trimText sees it) that
// the text starts with; 0 when it starts with something else.
std::size_t leadingWhitespaceLength(std::string_view text);

}  // namespace tavrine
