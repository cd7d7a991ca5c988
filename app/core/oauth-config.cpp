/*
 * Builds this process's sign-in settings from compiled defaults. Environment variables may replace
 * the client id and the dashboard and API origins, and each origin loses trailing slashes before a
 * path is appended. oauthScopeText joins the scope list into the single string that the
 * authorization request sends.
 */
#include "app/core/oauth-config.h"

#include <cstdlib>

#include "shell/http-scope.h"

namespace tavrine::app {
namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both take the fallback.
  std::string value = v && *v ? v : std::string(fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

OauthConfig oauthConfig() {
  OauthConfig config;
  config.clientId = envOr("TAVRINE_OAUTH_CLIENT_ID", DEFAULT_OAUTH_CLIENT_ID);
  config.redirectUri = std::string(OAUTH_REDIRECT_URI);
  const std::string dashboard = envOr("TAVRINE_CLOUDFLARE_DASHBOARD_BASE", CLOUDFLARE_DASHBOARD_BASE);
  config.authEndpoint = dashboard + "/oauth2/auth";
  config.tokenEndpoint = dashboard + "/oauth2/token";
  const char* api = std::getenv("TAVRINE_CLOUDFLARE_API_BASE");
  config.apiBase =
      api && *api ? envOr("TAVRINE_CLOUDFLARE_API_BASE", "") + "/client/v4" : std::string(shell::CLOUDFLARE_API_BASE);
  return config;
}

std::string oauthScopeText() {
  std::string text;
  for (auto scope : OAUTH_SCOPES) {
    if (!text.empty()) text += ' ';
    text += scope;
  }
  return text;
}

}  // namespace tavrine::app
