#include "shell/http-scope.h"

#include "base/url.h"

namespace tavrine::shell {

bool isWorkersDevHost(std::string_view host) {
  return host.size() > WORKERS_DEV_DOMAIN.size() + 1 && host.ends_with(WORKERS_DEV_DOMAIN) &&
         host[host.size() - WORKERS_DEV_DOMAIN.size() - 1] == '.' && isDnsName(host);
}

bool isAllowedHttpUrl(std::string_view url) {
  auto parts = parseUrlStrict(url);
  if (!parts || parts->scheme != "https") return false;
  if (parts->port && *parts->port != 443) return false;
  return parts->host == CLOUDFLARE_API_HOST || parts->host == CLOUDFLARE_DASHBOARD_HOST ||
         isWorkersDevHost(parts->host);
}

}  // namespace tavrine::shell
