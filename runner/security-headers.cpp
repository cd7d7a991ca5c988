#include "runner/security-headers.h"

#include "base/text.h"
#include "base/url.h"

namespace tavrine::runner {

void applySecurityHeaders(Response& response, const Request& request) {
  auto& h = response.headers;
  h.set("cross-origin-opener-policy", "same-origin");
  h.set("permissions-policy", "camera=(), geolocation=(), microphone=(), payment=(), usb=()");
  h.set("referrer-policy", "no-referrer");
  h.set("strict-transport-security", "max-age=31536000; includeSubDomains");
  h.set("x-content-type-options", "nosniff");
  h.set("x-frame-options", "DENY");
  const std::string host = asciiLower(splitUrl(request.url).hostAndPort());
  std::string csp = "default-src 'self'; base-uri 'none'; connect-src 'self'";
  if (!host.empty()) csp += " wss://" + host + " ws://" + host;
  csp +=
      "; form-action 'self'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; "
      "style-src 'self'; upgrade-insecure-requests";
  h.set("content-security-policy", csp);
  if (request.path().starts_with("/api/")) h.set("cache-control", "no-store");
}

}  // namespace tavrine::runner
