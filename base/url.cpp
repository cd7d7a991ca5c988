#include "base/url.h"

#include "base/encoding.h"

namespace tavrine {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string_view UrlView::hostAndPort() const {
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

UrlView splitUrl(std::string_view url) {
  UrlView parts;
  std::string_view rest = url;
  if (auto colon = url.find("://"); colon != std::string_view::npos) {
    parts.scheme = url.substr(0, colon);
    rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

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

std::optional<Url> parseUrlStrict(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  UrlView view = splitUrl(url);
  if (view.scheme.empty() || view.authority.empty()) return std::nullopt;
  Url parts;
  for (std::size_t i = 0; i < view.scheme.size(); ++i) {
    char c = view.scheme[i];
    if (!(isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')))) return std::nullopt;
    parts.scheme.push_back(lower(c));
  }
  std::string_view authority = view.authority;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // Everything after the authority, as written.
  std::size_t targetStart = view.scheme.size() + 3 + authority.size();
  parts.target = targetStart < url.size() ? std::string(url.substr(targetStart)) : "/";
  if (parts.target.front() != '/') parts.target.insert(parts.target.begin(), '/');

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
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    hostPart = authority.substr(0, c);
    portPart = authority.substr(c + 1);
    hasPort = true;
  }
  for (char c : hostPart) parts.host.push_back(lower(c));
  if (parts.host.empty() || (parts.host.front() != '[' && !isDnsName(parts.host))) return std::nullopt;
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

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string encodeUriComponent(std::string_view text) {
  return percentEncode(text, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace tavrine
