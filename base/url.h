// URLs: a split into parts as written (for URLs the platform hands us), a
// strict parse (for URLs from outside that decide where a request goes),
// and percent-decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine {

// The parts of "scheme://authority/path?query#fragment" as views into the
// text: nothing decoded, nothing checked.
struct UrlView {
  std::string_view scheme;     // "" when the text has no "://"
  std::string_view authority;  // user info, host and port
  std::string_view path;       // "" when absent
  std::string_view query;      // without the "?"
  std::string_view fragment;   // without the "#"

  // The authority without its user info: "host" or "host:port".
  std::string_view hostAndPort() const;
};

// Splits a URL; text without "://" is taken as a path with optional query
// and fragment ("/p?q#f").
UrlView splitUrl(std::string_view url);

// An absolute URL split the strict way. Scheme and host are lower-cased.
struct Url {
  std::string scheme;
  std::string host;                   // a DNS name, or "[...]" for IPv6
  std::optional<std::uint16_t> port;  // when written in the URL
  std::string target;                 // path, query and fragment; "/" when empty
};

// nullopt for anything that is not a plain absolute URL with a host, or that
// a browser might read differently from us: user info, a backslash, white
// space or a control character, non-ASCII text, host labels other than
// letters, digits and "-" (so no trailing dot), a port that is not a number
// up to 65535.
std::optional<Url> parseUrlStrict(std::string_view url);

// True for dot-separated labels of [a-z0-9-] (lower case), none empty, none
// longer than 63, none starting or ending with "-".
bool isDnsName(std::string_view host);

// Resolves "%XX" escapes (a "%" not followed by two hex digits stays as it
// is); with `plusIsSpace`, "+" becomes a space as in form data.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

// Every byte for which `keep` is false as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte));

// Percent-encodes everything except ASCII letters, digits and -_.!~*'()
// (the set a URI component keeps as it is).
std::string encodeUriComponent(std::string_view text);

}  // namespace tavrine
