// Which URLs the desktop's HTTP client may reach: https on the Cloudflare
// API host, https on the Cloudflare dashboard host, and https on any
// *.workers.dev subdomain, each on the default port. Everything else is
// refused, and so is anything a browser might read differently from us
// (see base/url.h's strict parse).
#pragma once

#include <string_view>

namespace tavrine::shell {

inline constexpr std::string_view CLOUDFLARE_API_HOST = "api.cloudflare.com";
inline constexpr std::string_view CLOUDFLARE_API_BASE = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view CLOUDFLARE_DASHBOARD_HOST = "dash.cloudflare.com";
inline constexpr std::string_view WORKERS_DEV_DOMAIN = "workers.dev";

// True for a subdomain of workers.dev (at least one label before it).
bool isWorkersDevHost(std::string_view host);

// The HTTP client's scope (see above).
bool isAllowedHttpUrl(std::string_view url);

}  // namespace tavrine::shell
