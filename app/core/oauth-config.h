// The sign-in client's settings: the public OAuth client id, the loopback
// redirect, the scopes asked for, and the Cloudflare endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrine::app {

// The client id used when TAVRINE_OAUTH_CLIENT_ID is not set. A build
// registered with Cloudflare under another id sets that variable (or
// changes this value); the client authenticates with no secret.
inline constexpr std::string_view DEFAULT_OAUTH_CLIENT_ID = "tavrine-desktop";

inline constexpr std::uint16_t OAUTH_PORT = 8976;
// Must equal the redirect URI registered for the client, byte for byte.
inline constexpr std::string_view OAUTH_REDIRECT_URI = "http://127.0.0.1:8976/callback";

inline constexpr std::string_view CLOUDFLARE_DASHBOARD_BASE = "https://dash.cloudflare.com";

// Asked for in this order, joined by single spaces.
inline constexpr std::array<std::string_view, 8> OAUTH_SCOPES = {
    "account-settings.read", "user-details.read", "ai.read", "ai.write", "aig.read", "aig.write",
    "workers-scripts.write", "workers-r2.write",
};

struct OauthConfig {
  std::string clientId;
  // 0 lets the listener take a free port and derives the redirect URI from
  // it (tests); otherwise `redirectUri` is sent as it stands.
  std::uint16_t port = OAUTH_PORT;
  std::string redirectUri;
  std::string authEndpoint;   // <dashboard>/oauth2/auth
  std::string tokenEndpoint;  // <dashboard>/oauth2/token
  std::string apiBase;        // <api>/client/v4
};

// The settings of this process: TAVRINE_OAUTH_CLIENT_ID overrides the client
// id; TAVRINE_CLOUDFLARE_DASHBOARD_BASE and TAVRINE_CLOUDFLARE_API_BASE
// (origins without a trailing path, e.g. "http://127.0.0.1:9000") point
// the endpoints at a stand-in.
OauthConfig oauthConfig();

// The scopes joined by single spaces.
std::string oauthScopeText();

}  // namespace tavrine::app
