// Which URLs the desktop's HTTP client may reach: https on the Cloudflare
// API host, https on the Cloudflare dashboard host, and https on any
// *.workers.dev subdomain, each on the default port. Everything else is
// refused, and so is anything a browser might read differently from us
// (user info, backslashes, control characters, non-ASCII hosts, trailing
// dots). Pure C++, built for native and wasm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine {

inline constexpr std::string_view CLOUDFLARE_API_HOST = "api.cloudflare.com";
inline constexpr std::string_view CLOUDFLARE_API_BASE = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view CLOUDFLARE_DASHBOARD_HOST = "dash.cloudflare.com";
inline constexpr std::string_view WORKERS_DEV_DOMAIN = "workers.dev";

// An absolute URL split the strict way. Scheme and host are lower-cased.
struct UrlParts {
  std::string scheme;
  std::string host;                   // a DNS name, or "[...]" for IPv6
  std::optional<std::uint16_t> port;  // when written in the URL
  std::string target;                 // path, query and fragment; "/" when empty
};

// nullopt for anything that is not a plain absolute URL with a host:
// no user info, no backslash, no white space or control character, ASCII
// only, host labels of letters, digits and "-", a numeric port.
std::optional<UrlParts> parseUrlStrict(std::string_view url);

// True for a subdomain of workers.dev (at least one label before it).
bool isWorkersDevHost(std::string_view host);

// The HTTP client's scope (see above).
bool isAllowedHttpUrl(std::string_view url);

}  // namespace tavrine
