#include "base/url-policy.h"

namespace tavrine {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Dot-separated labels of [a-z0-9-], none empty, none starting or ending
// with "-". Expects lower case.
bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<UrlParts> parseUrlStrict(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!(isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')))) return std::nullopt;
    parts.scheme.push_back(lower(c));
  }
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  parts.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (parts.target.front() != '/') parts.target.insert(parts.target.begin(), '/');
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view hostPart = authority;
  std::string_view portPart;
  bool hasPort = false;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portPart = after.substr(1);
      hasPort = true;
    }
    for (char c : hostPart.substr(1, hostPart.size() - 2)) {
      if (!(isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return std::nullopt;
    }
  } else {
    std::size_t c = authority.find(':');
    if (c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      portPart = authority.substr(c + 1);
      hasPort = true;
    }
  }
  for (char c : hostPart) parts.host.push_back(lower(c));
  if (parts.host.front() != '[' && !isDnsName(parts.host)) return std::nullopt;
  if (hasPort) {
    if (portPart.empty() || portPart.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : portPart) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(port);
  }
  return parts;
}

bool isWorkersDevHost(std::string_view host) {
  constexpr std::string_view suffix = ".workers.dev";
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  return isDnsName(host);
}

bool isAllowedHttpUrl(std::string_view url) {
  auto parts = parseUrlStrict(url);
  if (!parts || parts->scheme != "https") return false;
  if (parts->port && *parts->port != 443) return false;
  return parts->host == CLOUDFLARE_API_HOST || parts->host == CLOUDFLARE_DASHBOARD_HOST ||
         isWorkersDevHost(parts->host);
}

}  // namespace tavrine
