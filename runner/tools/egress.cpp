#include "runner/tools/egress.h"

#include "base/text.h"
#include "base/url.h"
#include "runner/tools/tool-util.h"

namespace tavrine::runner {
namespace {

constexpr std::uint16_t HTTPS_PORT = 443;
constexpr std::string_view ONLY_HTTPS = "Egress denied: only https URLs are allowed.";
constexpr std::string_view USER_INFO = "Egress denied: URLs with user info are not allowed.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (char c : text) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The scheme of an absolute URL reference, or "" for a relative one.
std::string_view schemeOf(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view scheme = text.substr(0, colon);
  return isScheme(scheme) ? scheme : std::string_view();
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

struct Entry {
  std::string host;
  std::uint16_t port = HTTPS_PORT;
};

Entry parseEntry(std::string_view cleaned) {
  Entry entry{asciiLower(cleaned)};
  std::size_t colon = entry.host.rfind(':');
  if (colon == std::string::npos) return entry;
  if (auto port = parsePort(std::string_view(entry.host).substr(colon + 1))) {
    entry.port = *port;
    entry.host.resize(colon);
  }
  return entry;
}

// Whether the host is the entry's host or a subdomain of it, with no
// punycode label in the part the entry does not name.
bool hostMatches(std::string_view host, const Entry& entry) {
  if (entry.host.empty()) return false;
  if (host == entry.host) return true;
  if (!host.ends_with("." + entry.host)) return false;
  std::string_view prefix = host.substr(0, host.size() - entry.host.size() - 1);
  std::size_t start = 0;
  while (start <= prefix.size()) {
    std::size_t dot = prefix.find('.', start);
    std::string_view label = prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.starts_with("xn--")) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// URL parsers take a host whose last label is a number (decimal, or hex
// with "0x") as an IPv4 address, whatever the other labels look like.
bool isIpLiteral(std::string_view host) {
  if (host.starts_with("[")) return true;
  std::size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && isDigit(c);
  if (digits) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (char c : last.substr(2)) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool hasNonAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

// The host part of an authority as written ("host", "host:port", "[v6]:port").
std::string_view hostOfAuthority(std::string_view authority) {
  if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.rfind(':'));
}

std::string notOnAllowlist(std::string_view host, const std::vector<std::string>& allowlist) {
  return "Egress denied: " + std::string(host) + " is not on the allowlist (" + allowlistText(allowlist) +
         "). Ask the user to add it to EGRESS_ALLOWLIST if genuinely needed.";
}

EgressCheck refuse(std::string text) { return EgressCheck{std::nullopt, std::move(text)}; }

// RFC 3986 section 5.2.4: "." and ".." segments removed from a path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = path.starts_with("/") ? 1 : 0;
  bool trailingSlash = false;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else if (segment == ".") {
      trailingSlash = true;
    } else {
      out.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (std::string_view segment : out) {
    result += '/';
    result += segment;
  }
  if (trailingSlash || result.empty()) result += '/';
  return result;
}

}  // namespace

std::vector<std::string> splitSettingList(std::string_view setting) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    std::string_view item =
        trimAscii(setting.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> cleanAllowlist(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view item = trimAscii(entry);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::string allowlistText(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& entry : cleanAllowlist(entries)) {
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out.empty() ? "none" : out;
}

std::string EgressUrl::authority() const { return port ? host + ":" + std::to_string(*port) : host; }
std::string EgressUrl::requestUrl() const { return "https://" + authority() + path + query; }
std::string EgressUrl::href() const { return requestUrl() + fragment; }

bool isAllowedHost(std::string_view host, std::optional<std::uint16_t> port,
                   const std::vector<std::string>& allowlist) {
  for (const auto& cleaned : cleanAllowlist(allowlist)) {
    Entry entry = parseEntry(cleaned);
    if (hostMatches(host, entry) && port.value_or(HTTPS_PORT) == entry.port) return true;
  }
  return false;
}

EgressCheck checkEgressUrl(std::string_view url, const std::vector<std::string>& allowlist) {
  const std::string invalid = "Invalid URL: " + std::string(url);
  std::string_view text = trimAscii(url);
  std::string_view scheme = schemeOf(text);
  if (scheme.empty()) return refuse(invalid);
  if (asciiLower(scheme) != "https") return refuse(std::string(ONLY_HTTPS));
  std::string_view rest = text.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return refuse(invalid);
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return refuse(std::string(USER_INFO));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  auto parts = parseUrlStrict("https://" + std::string(authority) +
                              percentEncode(tail, [](unsigned char c) { return c < 0x80; }));
  if (!parts) {
    // A trailing dot or non-ASCII text names a host our rule cannot match.
    std::string host = asciiLower(hostOfAuthority(authority));
    if (!host.empty() && (host.back() == '.' || hasNonAscii(host))) return refuse(notOnAllowlist(host, allowlist));
    return refuse(invalid);
  }
  if (isIpLiteral(parts->host)) return refuse("Egress denied: IP address hosts are not allowed (" + parts->host + ").");
  std::optional<std::uint16_t> port = parts->port;
  if (port == HTTPS_PORT) port.reset();
  if (!isAllowedHost(parts->host, port, allowlist)) {
    bool named = false;
    for (const auto& cleaned : cleanAllowlist(allowlist))
      named = named || hostMatches(parts->host, parseEntry(cleaned));
    if (!named) return refuse(notOnAllowlist(parts->host, allowlist));
    return refuse("Egress denied: port " + std::to_string(port.value_or(HTTPS_PORT)) + " is not allowed for " +
                  parts->host + ".");
  }

  EgressUrl checked{parts->host, port};
  std::string_view target = parts->target;
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) {
    checked.fragment = target.substr(hash);
    target = target.substr(0, hash);
  }
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    checked.query = target.substr(question);
    target = target.substr(0, question);
  }
  checked.path = target.empty() ? "/" : std::string(target);
  return EgressCheck{std::move(checked), {}};
}

EgressCheck parseAllowedHttpsUrl(const Json& url, const std::vector<std::string>& allowlist) {
  return checkEgressUrl(url.is_string() ? url.get_ref<const std::string&>() : std::string(), allowlist);
}

std::optional<std::string> resolveUrl(const EgressUrl& base, std::string_view reference) {
  std::string ref;
  for (char c : trimAscii(reference)) {
    if (c != '\t' && c != '\n' && c != '\r') ref += c;
  }
  if (!schemeOf(ref).empty()) return ref;
  if (ref.starts_with("//")) return "https:" + ref;
  const std::string origin = "https://" + base.authority();
  if (ref.empty()) return origin + base.path + base.query;
  if (ref.front() == '#') return origin + base.path + base.query + ref;
  if (ref.front() == '?') return origin + base.path + ref;
  std::size_t pathEnd = ref.find_first_of("?#");
  std::string_view refPath = std::string_view(ref).substr(0, pathEnd);
  std::string_view suffix = pathEnd == std::string::npos ? std::string_view() : std::string_view(ref).substr(pathEnd);
  std::string merged;
  if (refPath.starts_with("/")) {
    merged = refPath;
  } else {
    merged = base.path.substr(0, base.path.rfind('/') + 1);
    merged += refPath;
  }
  return origin + removeDotSegments(merged) + std::string(suffix);
}

std::vector<std::string> allowRequestPatterns(const std::vector<std::string>& allowlist) {
  std::vector<std::string> out;
  for (const auto& cleaned : cleanAllowlist(allowlist)) {
    Entry entry = parseEntry(cleaned);
    std::string pattern = "^https://([^/?#]+\\.)?";
    for (char c : entry.host) {
      if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    pattern += entry.port == HTTPS_PORT ? std::string("(:443)?") : ":" + std::to_string(entry.port);
    pattern += "([/?#]|$)";
    out.push_back(std::move(pattern));
  }
  return out;
}

}  // namespace tavrine::runner
