/*
 * Checks the OAuth helpers that need no network: the PKCE challenge of a fixed verifier, the
 * length, alphabet and freshness of generated verifiers and states, form encoding and decoding,
 * the authorization URL with its parameter order, and the configuration defaults with their
 * environment overrides.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/core/oauth.h"

using namespace tavrine::app;

namespace {

// Accepts only the base64url alphabet, so padding "=" fails; an empty string passes.
bool isBase64Url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

}  // namespace

TEST(OauthPkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OauthPkce, VerifierAndStateAreFreshBase64Url) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Pkce pkce = makePkce();
    std::string state = makeOauthState();
    EXPECT_EQ(pkce.verifier.size(), 64u);
    // A SHA-256 digest is 32 bytes, which is 43 characters of unpadded base64url.
    EXPECT_EQ(pkce.challenge.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(isBase64Url(pkce.verifier) && isBase64Url(pkce.challenge) && isBase64Url(state)) << pkce.verifier;
    EXPECT_EQ(pkce.challenge, pkceChallenge(pkce.verifier));
    // One set holds both verifiers and states, so no value may repeat across either kind over the
    // twenty rounds.
    EXPECT_TRUE(seen.insert(pkce.verifier).second && seen.insert(state).second);
  }
}

TEST(OauthForm, EncodesAsFormData) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"a b", "a+b"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"x+y/z?&=~!'()", "x%2By%2Fz%3F%26%3D%7E%21%27%28%29"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formEncode({{"k", c.value}}), "k=" + c.encoded) << c.value;
    FormFields back = parseFormEncoded("k=" + c.encoded);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second, c.value);
  }
  // Decoding skips the empty pair, gives a key without "=" an empty value, and keeps duplicate
  // keys in their order.
  EXPECT_EQ(parseFormEncoded("code=a%2Fb&&state=s+t&flag&code=second"),
            (FormFields{{"code", "a/b"}, {"state", "s t"}, {"flag", ""}, {"code", "second"}}));
}

TEST(OauthUrl, AuthorizationUrlCarriesEveryParameterInOrder) {
  OauthConfig config = oauthConfig();
  config.clientId = "my client";
  // The space in the client id becomes "+", the scopes are joined by "+", and the redirect URI is
  // fully percent-encoded.
  EXPECT_EQ(authorizationUrl(config, std::string(OAUTH_REDIRECT_URI), "st-1", "ch_2"),
            "https://dash.cloudflare.com/oauth2/auth?response_type=code&client_id=my+client"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8976%2Fcallback"
            "&scope=account-settings.read+user-details.read+ai.read+ai.write+aig.read+aig.write"
            "+workers-scripts.write+workers-r2.write"
            "&state=st-1&code_challenge=ch_2&code_challenge_method=S256");
}

TEST(OauthConfigTest, EnvironmentOverridesClientIdAndHosts) {
  OauthConfig plain = oauthConfig();
  EXPECT_EQ(plain.clientId, DEFAULT_OAUTH_CLIENT_ID);
  EXPECT_EQ(plain.port, 8976);
  EXPECT_EQ(plain.redirectUri, "http://127.0.0.1:8976/callback");
  EXPECT_EQ(plain.tokenEndpoint, "https://dash.cloudflare.com/oauth2/token");
  EXPECT_EQ(plain.apiBase, "https://api.cloudflare.com/client/v4");

  setenv("TAVRINE_OAUTH_CLIENT_ID", "registered-id", 1);
  setenv("TAVRINE_CLOUDFLARE_DASHBOARD_BASE", "http://127.0.0.1:9000/", 1);
  setenv("TAVRINE_CLOUDFLARE_API_BASE", "http://127.0.0.1:9001", 1);
  OauthConfig pointed = oauthConfig();
  // The variables are unset before the checks, so a failing expectation cannot leave them set for
  // later tests.
  unsetenv("TAVRINE_OAUTH_CLIENT_ID");
  unsetenv("TAVRINE_CLOUDFLARE_DASHBOARD_BASE");
  unsetenv("TAVRINE_CLOUDFLARE_API_BASE");
  EXPECT_EQ(pointed.clientId, "registered-id");
  // The trailing slash of the dashboard base is dropped before the OAuth paths are added, and the
  // API base gains /client/v4.
  EXPECT_EQ(pointed.authEndpoint, "http://127.0.0.1:9000/oauth2/auth");
  EXPECT_EQ(pointed.tokenEndpoint, "http://127.0.0.1:9000/oauth2/token");
  EXPECT_EQ(pointed.apiBase, "http://127.0.0.1:9001/client/v4");
}
