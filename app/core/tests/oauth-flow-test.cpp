// The whole sign-in against the real loopback listener: the "browser" reads
// the consent page's address and redirects to the listener as a browser
// would, and the token endpoint is a scripted fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "app/core/oauth.h"
#include "app/core/signin-commands.h"
#include "app/core/tests/oauth-test-util.h"
#include "base/sha256.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/url.h"
#include "shell/command-registry.h"

using namespace tavrine;
using namespace tavrine::app;
using namespace tavrine::app::testing;

namespace {

// A missing field gives "<absent>" rather than an empty string, so a comparison against an
// expected value fails visibly.
std::string get(const FormFields& fields, const std::string& name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "<absent>";
}

class SignIn : public OauthFixture {
 protected:
  // Each simulated browser runs on its own thread; TearDown joins them all before the base
  // teardown.
  std::vector<std::thread> browsers;
  std::string consentUrl;

  // On opening the consent page, the browser asks the listener for a stray
  // path first and then follows the redirect whose query `redirect` builds
  // from the consent page's parameters.
  void browserRedirects(const std::function<std::string(const FormFields&)>& redirect) {
    // Records the consent URL, then targets the path of its redirect_uri with the query that the
    // test's callback builds. The requests run on a separate thread so this callback returns
    // without waiting for them.
    browser = [this, redirect](const std::string& url) {
      consentUrl = url;
      FormFields query = parseFormEncoded(splitUrl(url).query);
      const std::string redirectUri = get(query, "redirect_uri");
      UrlView callback = splitUrl(redirectUri);
      std::string target = std::string(callback.path) + "?" + redirect(query);
      std::string host(callback.hostAndPort());
      browsers.emplace_back([host, target] {
        httplib::Client http("http://" + host);
        http.set_url_encode(false);  // the target goes out as written, as a browser sends it
        // The stray request must get a 404 and leave the sign-in waiting for the real callback.
        auto stray = http.Get("/favicon.ico");
        EXPECT_TRUE(stray && stray->status == 404);
        auto done = http.Get(target);
        EXPECT_TRUE(done && done->status == 200);
      });
    };
  }
  void TearDown() override {
    for (auto& t : browsers) t.join();
    OauthFixture::TearDown();
  }
};

}  // namespace

TEST_F(SignIn, CodeIsExchangedWithTheVerifierOfTheChallenge) {
  endpoint.script({{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"x"})"}});
  // The code carries an encoded slash, and the token form must contain it decoded as "the/code".
  browserRedirects([](const FormFields& q) { return "code=the%2Fcode&state=" + get(q, "state"); });

  Json token = syncWait(client->loginWithCloudflare());
  EXPECT_EQ(token["access_token"], "at-1");
  EXPECT_FALSE(storedToken()) << "the caller saves the token";

  FormFields consent = parseFormEncoded(splitUrl(consentUrl).query);
  EXPECT_EQ(get(consent, "client_id"), "client-123");
  EXPECT_EQ(get(consent, "code_challenge_method"), "S256");
  auto forms = endpoint.forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(endpoint.contentTypes()[0], "application/x-www-form-urlencoded");
  EXPECT_EQ(forms[0]["grant_type"], "authorization_code");
  EXPECT_EQ(forms[0]["code"], "the/code");
  EXPECT_EQ(forms[0]["client_id"], "client-123");
  EXPECT_EQ(forms[0]["redirect_uri"], get(consent, "redirect_uri"));
  // Hashing the verifier sent to the token endpoint must reproduce the challenge from the consent
  // URL, tying the exchange to this sign-in.
  EXPECT_EQ(pkceChallenge(forms[0]["code_verifier"]), get(consent, "code_challenge"));
  EXPECT_EQ(forms.size(), 1u);
}

TEST_F(SignIn, RedirectsThatEndTheSignInWithoutAnExchange) {
  struct Case {
    std::function<std::string(const FormFields&)> redirect;
    std::string error;
  } cases[] = {
      {[](const FormFields&) { return std::string("code=c&state=forged"); }, "OAuth state mismatch"},
      {[](const FormFields& q) { return "state=" + get(q, "state"); }, "No authorization code returned"},
      {[](const FormFields&) { return std::string("error=access_denied&error_description=User+said+no"); },
       "User said no"},
      {[](const FormFields&) { return std::string("error=access_denied"); }, "access_denied"},
  };
  for (const auto& c : cases) {
    browserRedirects(c.redirect);
    EXPECT_THROW_TYPED_TEXT(OauthError, syncWait(client->loginWithCloudflare()), c.error);
  }
  // No case ever posts to the token endpoint.
  EXPECT_TRUE(endpoint.forms().empty());
}

TEST_F(SignIn, TokenEndpointRefusals) {
  struct Case {
    TokenAnswer answer;
    std::string error;
    std::optional<std::string> code;
  } cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"Code expired"})"}, "Code expired", "invalid_grant"},
      {{401, R"({"error":"invalid_client"})"}, "invalid_client", "invalid_client"},
      {{503, "upstream down"}, "Token exchange failed (503)", std::nullopt},
      {{200, R"({"token_type":"bearer"})"}, "Token exchange failed (200)", std::nullopt},
  };
  for (const auto& c : cases) {
    endpoint.script({c.answer});
    auto error = tavrine::testing::thrownBy<OauthError>([&] { syncWait(client->refreshToken("rt")); });
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->what(), c.error);
    EXPECT_EQ(error->code(), c.code);
  }
}

TEST_F(SignIn, CommandSignsInAndReportsByEvents) {
  struct Sink : shell::platform::EventSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> events;
    void emit(const std::string& name, const std::string& payload) override {
      EXPECT_EQ(name, "oauth.event");
      std::lock_guard lock(mutex);
      events.push_back(Json::parse(payload));
      cv.notify_all();
    }
    Json waitForEnd() {
      std::unique_lock lock(mutex);
      // Waits up to ten seconds for an "end" event and then returns the last event, whether or not
      // one arrived.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty() && events.back()["kind"] == "end"; });
      return events.back();
    }
  } sink;
  // Swaps in this sink for the global event sink; the old one is put back once the second sign-in
  // has ended.
  auto* savedSink = std::exchange(shell::platform::services().events, &sink);
  shell::CommandRegistry registry;
  registerSigninCommands(registry, client.get());

  // Cancelled while waiting for the browser: the listener is let go.
  browser = [](const std::string&) {};
  auto started = registry.invokeAndWait("oauth.startSignIn", Json::object());
  ASSERT_TRUE(started.ok) << started.error;
  std::string first = started.value["id"];
  // The short sleep gives the started sign-in time to begin waiting before the cancel arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(registry.invokeAndWait("oauth.cancelSignIn", {{"id", first}}).ok);
  Json cancelled = sink.waitForEnd();
  EXPECT_EQ(cancelled["id"], first);
  EXPECT_EQ(cancelled["payload"]["cancelled"], true);

  endpoint.script({{200, R"({"access_token":"at-9","refresh_token":"rt-9","expires_in":3600})"}});
  browserRedirects([](const FormFields& q) { return "code=c&state=" + get(q, "state"); });
  // Drops the cancelled flow's events so the counts below cover only the second sign-in.
  sink.events.clear();
  std::string second = registry.invokeAndWait("oauth.startSignIn", Json::object()).value["id"];
  Json end = sink.waitForEnd();
  shell::platform::services().events = savedSink;

  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0]["kind"], "opened");
  EXPECT_EQ(sink.events[0]["payload"]["url"], consentUrl);
  EXPECT_EQ(end["id"], second);
  // The "end" event follows the single "opened" event, so its sequence number is 1.
  EXPECT_EQ(end["seq"], 1);
  EXPECT_EQ(end["payload"], Json({{"signedIn", true}}));
  EXPECT_EQ(Json::parse(*storedToken())["access_token"], "at-9");
  EXPECT_EQ(registry.invokeAndWait("oauth.isSignedIn", Json::object()).value, true);
  // Signing out removes the stored token, and isSignedIn turns false.
  EXPECT_TRUE(registry.invokeAndWait("oauth.signOut", Json::object()).ok);
  EXPECT_FALSE(storedToken());
  EXPECT_EQ(registry.invokeAndWait("oauth.isSignedIn", Json::object()).value, false);
}
