// Cloudflare sign-in: OAuth 2.0 authorization code with PKCE (S256) as a
// public desktop client, the token record in the keychain, and access
// tokens refreshed on demand with one refresh shared by every caller that
// arrives while it runs. Tokens stay in the core; nothing here logs them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/oauth-config.h"
#include "base/abort.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::shell {
class OauthListener;
}

namespace tavrine::app {

class LocalStorage;

// OAuth error codes meaning the refresh token itself is dead.
inline constexpr std::array<std::string_view, 2> DEFINITIVE_AUTH_ERRORS = {"invalid_grant", "invalid_client"};
// A token counts as expired this long before its stated end.
inline constexpr std::int64_t TOKEN_EXPIRY_MARGIN_SECONDS = 60;

// A failed sign-in or token request, with the text to show; `code` is the
// OAuth error code when the endpoint sent one.
class OauthError : public Error {
 public:
  explicit OauthError(const std::string& message, std::optional<std::string> code = std::nullopt)
      : Error(message), code_(std::move(code)) {}
  const std::optional<std::string>& code() const noexcept { return code_; }

 private:
  std::optional<std::string> code_;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and *-._ kept, space as
// "+", every other byte as %XX.
std::string formEncode(const FormFields& fields);
// The name/value pairs of form-encoded text, decoded, in order.
FormFields parseFormEncoded(std::string_view text);

struct Pkce {
  std::string verifier;   // 48 random bytes, base64url (64 characters)
  std::string challenge;  // base64url SHA-256 of the verifier
};
Pkce makePkce();
std::string pkceChallenge(std::string_view verifier);
// 16 random bytes, base64url (22 characters).
std::string makeOauthState();

// The consent page's address for this client, redirect, state and challenge.
std::string authorizationUrl(const OauthConfig& config, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge);

// What the sign-in reaches outside itself. Empty members take the process's
// own: oauthConfig(), desktopHttpClient(), localStorage(), the system
// browser, the system clock (whole seconds since the epoch).
struct OauthDeps {
  std::optional<OauthConfig> config;
  HttpClient* http = nullptr;
  LocalStorage* storage = nullptr;
  std::function<void(const std::string& url)> openUrl;
  std::function<std::int64_t()> nowSeconds;
};

class Oauth {
 public:
  explicit Oauth(OauthDeps deps = {});

  const OauthConfig& config() const { return config_; }

  // Listens for the redirect, opens the consent page in the browser (then
  // calls `onOpened` with its address), checks the redirect and exchanges
  // the code. Answers the token endpoint's record, not yet saved. Throws
  // OauthError (or the listener's or the signal's error) with the text to show.
  Task<Json> loginWithCloudflare(AbortSignalPtr signal = nullptr,
                                 std::function<void(const std::string& url)> onOpened = {});

  // POSTs the fields to the token endpoint; answers the parsed record.
  Task<Json> exchangeToken(const FormFields& fields);
  Task<Json> refreshToken(const std::string& refreshToken);

  // Stores the record with `obtained_at` (now, whole seconds) in the
  // keychain, then drops any copy in local storage.
  void saveToken(Json token);
  // The stored record (taking over one an older build left in local
  // storage); nullopt when none or not a JSON object.
  std::optional<Json> loadToken();
  // Deletes the keychain entry and, whatever happens, the local copy.
  void clearToken();

  // A valid access token, refreshed when it expires; nullopt when the user
  // must sign in again. Refresh failures never throw: a definitive one
  // (DEFINITIVE_AUTH_ERRORS) clears the stored token, any other keeps it.
  Task<std::optional<std::string>> getAccessToken();

  // Whether a refresh is running now (tests).
  bool refreshing() const;

 private:
  struct Flight;
  class FlightAwaiter;
  Task<std::optional<std::string>> runRefresh(std::shared_ptr<Flight> flight, std::string refreshToken,
                                              std::uint64_t generation);
  void storeToken(Json token);
  void removeToken();
  bool unexpired(const Json& record) const;
  std::string waitForRedirect(shell::OauthListener& listener, const AbortSignalPtr& signal);
  HttpClient& http();
  LocalStorage& storage();
  std::int64_t now() const;

  OauthConfig config_;
  OauthDeps deps_;
  mutable std::mutex mutex_;
  std::shared_ptr<Flight> flight_;  // the refresh in progress
  std::uint64_t generation_ = 0;    // counts saves and clears by the user
};

// The process's sign-in, on its own dependencies.
Oauth& oauth();

}  // namespace tavrine::app
