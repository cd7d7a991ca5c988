// The web tools' egress allowlist: default-deny, https only.
//
// A host is allowed when, lower-cased, it equals an allowlist entry or ends
// with "." and an entry. On top of that rule, anything a fetch might read
// differently from this check is refused:
// - user info ("https://allowed@evil") and URLs the strict parser refuses
//   (backslashes, white space, control characters, percent-escapes in the
//   host);
// - IP literals in every spelling: IPv6 and IPv4-mapped IPv6 in brackets,
//   and any host whose last label is a number (dotted decimal, a single
//   decimal integer, octal with leading zeros, hex "0x..."), which is how
//   URL parsers decide that a host is an IPv4 address;
// - hosts with a trailing dot or non-ASCII characters;
// - punycode labels ("xn--") outside the part of the host the matching
//   entry names: "xn--bcher-kva.example" may be an entry, but an entry
//   "github.com" does not allow "xn--gthub-n4a.github.com";
// - ports other than 443, unless the entry names that port ("host:8443"
//   allows that port only, for the host and its subdomains).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrine::runner {

// A comma-separated setting as a list: entries trimmed, empty ones dropped.
std::vector<std::string> splitSettingList(std::string_view setting);

// The allowlist as given, cleaned: entries trimmed, empty ones dropped.
std::vector<std::string> cleanAllowlist(const std::vector<std::string>& entries);

// The cleaned entries joined with ", ", or "none".
std::string allowlistText(const std::vector<std::string>& entries);

// An https URL that passed the checks, in the parts it was checked in.
struct EgressUrl {
  std::string host;                   // lower case
  std::optional<std::uint16_t> port;  // a port other than 443
  std::string path;                   // starts with "/"
  std::string query;                  // "" or "?..."
  std::string fragment;               // "" or "#..."

  // "host" or "host:port".
  std::string authority() const;
  // The URL without its fragment: what is requested.
  std::string requestUrl() const;
  // The whole URL.
  std::string href() const;
};

// A checked URL, or the refusal text returned to the model.
struct EgressCheck {
  std::optional<EgressUrl> url;
  std::string refusal;
};

// Checks URL text against the allowlist. Refusals: "Invalid URL: <text>",
// "Egress denied: only https URLs are allowed.", "Egress denied: <host> is
// not on the allowlist (<entries>). Ask the user to add it to
// EGRESS_ALLOWLIST if genuinely needed.", and for the stricter rules above
// "Egress denied: URLs with user info are not allowed.", "Egress denied:
// IP address hosts are not allowed (<host>).", "Egress denied: port <port>
// is not allowed for <host>."
EgressCheck checkEgressUrl(std::string_view url, const std::vector<std::string>& allowlist);

// The `url` argument (non-text counts as empty) checked as above.
EgressCheck parseAllowedHttpsUrl(const Json& url, const std::vector<std::string>& allowlist);

// True when the host (lower case) and port (nullopt for 443) are allowed.
bool isAllowedHost(std::string_view host, std::optional<std::uint16_t> port, const std::vector<std::string>& allowlist);

// Resolves a reference (a redirect's location, a discovered link) against
// an absolute URL the way a browser does for http(s) URLs; nullopt when it
// cannot be resolved. The result is checked again before use.
std::optional<std::string> resolveUrl(const EgressUrl& base, std::string_view reference);

// The Browser Rendering `allowRequestPattern` list: per entry
// "^https://([^/?#]+\.)?<entry>(:443)?([/?#]|$)" with the entry's regular
// expression metacharacters escaped; an entry with a port gets that port
// instead of the optional ":443", so the browser loads nothing our own
// check would refuse.
std::vector<std::string> allowRequestPatterns(const std::vector<std::string>& allowlist);

}  // namespace tavrine::runner
