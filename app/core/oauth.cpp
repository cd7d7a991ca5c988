/*
 * Runs the Cloudflare sign-in and keeps its token. loginWithCloudflare opens a loopback listener,
 * sends the browser to a consent URL built from a fresh PKCE pair and state, checks the redirect
 * and passes the code to exchangeToken, which POSTs form fields to the token endpoint. saveToken,
 * loadToken and clearToken keep the record in the secret store and remove copies from local
 * storage. getAccessToken answers the stored access token while it is unexpired; otherwise it
 * starts one refresh (a Flight) that later callers await. generation_ counts user saves and
 * clears, so a refresh that finishes after one of them is discarded.
 */
#include "app/core/oauth.h"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <exception>

#include "app/core/desktop-http.h"
#include "app/core/local-storage.h"
#include "app/core/secrets-store.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/url.h"
#include "shell/oauth-listener.h"
#include "shell/platform/platform.h"

namespace tavrine::app {
namespace {

// Caps the token endpoint's answer that exchangeToken reads at 1 MiB.
constexpr std::size_t TOKEN_RESPONSE_LIMIT = 1024 * 1024;
// The listener is waited on in slices so that a cancel is seen promptly.
constexpr std::chrono::milliseconds LISTEN_SLICE{200};
// waitForRedirect treats a listener error with exactly this text as the end of one slice, and
// throws the same text itself when the overall deadline passes.
constexpr const char* LISTEN_TIMEOUT_TEXT = "Timed out waiting for the login to finish";

// The bytes formComponent leaves unescaped. Space is kept here only so the next step can turn it
// into '+'.
bool keepInForm(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_' || c == ' ';
}

// Every other byte is percent-encoded, then spaces become '+', so "a b/c" gives "a+b%2Fc".
std::string formComponent(std::string_view text) {
  std::string out = percentEncode(text, keepInForm);
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// Returns the first value for the name, so a repeated field keeps its first occurrence. An absent
// field gives nullopt, which differs from a field present with an empty value.
std::optional<std::string> field(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A JSON number member as whole seconds; 0 when absent or not a number.
std::int64_t seconds(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  // Floats are truncated toward zero, so 3599.9 gives 3599.
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

// True only for a code listed in DEFINITIVE_AUTH_ERRORS. A missing code, as after a network or
// parse failure, is never definitive.
bool isDefinitive(const std::optional<std::string>& code) {
  return code &&
         std::find(DEFINITIVE_AUTH_ERRORS.begin(), DEFINITIVE_AUTH_ERRORS.end(), *code) != DEFINITIVE_AUTH_ERRORS.end();
}

// The key as a std::string, used for both the secret store and local storage.
const std::string TOKEN_KEY(CF_TOKEN_KEY);

}  // namespace

// Pairs are joined with '&' in the given order, and names and values both go through
// formComponent. Empty input gives "".
std::string formEncode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += formComponent(name);
    out += '=';
    out += formComponent(value);
  }
  return out;
}

// Splits on '&', then on the first '='. Empty pairs, as in "a=1&&b=2", are skipped. A pair without
// '=' gets an empty value, and any later '=' stays in the value.
FormFields parseFormEncoded(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    fields.emplace_back(percentDecode(name, true), percentDecode(value, true));
  }
  return fields;
}

// S256 challenge: the raw 32-byte SHA-256 digest of the verifier's characters, base64url-encoded.
std::string pkceChallenge(std::string_view verifier) {
  Sha256 sha;
  sha.update(verifier);
  Sha256Digest digest = sha.finish();
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Pkce makePkce() {
  Pkce pkce;
  // 48 bytes encode to 64 base64url characters, which is within the verifier length PKCE allows.
  pkce.verifier = base64UrlEncode(randomBytes(48));
  pkce.challenge = pkceChallenge(pkce.verifier);
  return pkce;
}

std::string makeOauthState() { return base64UrlEncode(randomBytes(16)); }

std::string authorizationUrl(const OauthConfig& config, const std::string& redirectUri, const std::string& state,
                             const std::string& challenge) {
  // The space-joined scope text reaches the URL with its spaces as '+'.
  return config.authEndpoint + "?" +
         formEncode({{"response_type", "code"},
                     {"client_id", config.clientId},
                     {"redirect_uri", redirectUri},
                     {"scope", oauthScopeText()},
                     {"state", state},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"}});
}

// One refresh and the callers waiting for it. Waiters are resumed by the
// thread that settles it.
struct Oauth::Flight {
  // Guards settled, result and waiters across the leading coroutine and every waiter.
  std::mutex mutex;
  bool settled = false;
  std::optional<std::string> result;
  std::vector<std::coroutine_handle<>> waiters;

  // The waiters are moved out under the lock and resumed after it is released, so a resumed
  // coroutine that reads the flight does not block on this mutex. Any awaiter arriving after
  // settled is set sees it and never parks.
  void settle(std::optional<std::string> value) {
    std::vector<std::coroutine_handle<>> resume;
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
      settled = true;
      resume.swap(waiters);
    }
    for (auto h : resume) h.resume();
  }
};

class Oauth::FlightAwaiter {
 public:
  explicit FlightAwaiter(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
  // Fast path: an already settled flight is read without suspending.
  bool await_ready() {
    std::lock_guard lock(flight_->mutex);
    return flight_->settled;
  }
  // Checks again under the lock. If the flight settled after await_ready, returning false resumes
  // at once instead of parking a handle that settle has already passed over.
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lock(flight_->mutex);
    if (flight_->settled) return false;
    flight_->waiters.push_back(h);
    return true;
  }
  // Each waiter gets its own copy of the result, so the lead and all waiters see the same value.
  std::optional<std::string> await_resume() {
    std::lock_guard lock(flight_->mutex);
    return flight_->result;
  }

 private:
  std::shared_ptr<Flight> flight_;
};

// config_ is declared before deps_, so it is initialised from deps before deps is moved into
// deps_.
Oauth::Oauth(OauthDeps deps) : config_(deps.config ? *deps.config : oauthConfig()), deps_(std::move(deps)) {}

HttpClient& Oauth::http() { return deps_.http ? *deps_.http : desktopHttpClient(); }

LocalStorage& Oauth::storage() { return deps_.storage ? *deps_.storage : localStorage(); }

// An injected clock wins; otherwise milliseconds are floored to whole seconds.
std::int64_t Oauth::now() const {
  if (deps_.nowSeconds) return deps_.nowSeconds();
  return nowMs() / 1000;
}

// Polls the listener in slices of at most LISTEN_SLICE until a deadline fixed on entry, checking
// the signal before each slice, so a cancel is seen within about 200 ms. A slice timeout loops;
// any other listener error propagates.
std::string Oauth::waitForRedirect(shell::OauthListener& listener, const AbortSignalPtr& signal) {
  const auto end = std::chrono::steady_clock::now() + shell::OAUTH_DEADLINE;
  for (;;) {
    if (signal) signal->throwIfAborted();
    // Rounded up, so a remaining fraction of a millisecond still gets a slice instead of counting
    // as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error(LISTEN_TIMEOUT_TEXT);
    try {
      return listener.wait_for_callback(std::min(left, LISTEN_SLICE));
    } catch (const Error& e) {
      if (std::string_view(e.what()) != LISTEN_TIMEOUT_TEXT) throw;
    }
  }
}

Task<Json> Oauth::loginWithCloudflare(AbortSignalPtr signal, std::function<void(const std::string&)> onOpened) {
  const Pkce pkce = makePkce();
  const std::string state = makeOauthState();
  // Listening before the browser opens: the redirect cannot come too early.
  shell::OauthListener listener(config_.port);
  const std::string redirectUri =
      config_.port == 0 ? "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback" : config_.redirectUri;
  const std::string url = authorizationUrl(config_, redirectUri, state, pkce.challenge);
  if (deps_.openUrl) {
    deps_.openUrl(url);
  } else {
    auto* opener = shell::platform::services().opener;
    if (!opener) throw Error("No browser is available to sign in with");
    opener->openUrl(url);
  }
  if (onOpened) onOpened(url);

  // The listener's answer is parsed as form fields, such as "code=...&state=...".
  const FormFields redirect = parseFormEncoded(waitForRedirect(listener, signal));
  // An error redirect is reported before state is checked. Its description is shown when present
  // and non-empty, and the error code stays on the exception.
  if (auto error = field(redirect, "error")) {
    auto description = field(redirect, "error_description");
    throw OauthError(description && !description->empty() ? *description : *error, *error);
  }
  // Comparing the optional with the string also rejects a redirect that has no state.
  if (field(redirect, "state") != state) throw OauthError("OAuth state mismatch");
  auto code = field(redirect, "code");
  if (!code) throw OauthError("No authorization code returned");
  // The verifier ties the exchange to the challenge sent earlier, and redirect_uri repeats the one
  // used for the consent page.
  co_return co_await exchangeToken({{"grant_type", "authorization_code"},
                                    {"code", *code},
                                    {"redirect_uri", redirectUri},
                                    {"client_id", config_.clientId},
                                    {"code_verifier", pkce.verifier}});
}

Task<Json> Oauth::exchangeToken(const FormFields& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = config_.tokenEndpoint;
  request.headers.set("content-type", "application/x-www-form-urlencoded");
  request.body = formEncode(fields);
  HttpResponse response = co_await http().fetch(std::move(request));
  const std::string text = co_await response.text(TOKEN_RESPONSE_LIMIT);
  std::optional<Json> body = parseJson(text);
  // Used when the body gives no usable text, e.g. "Token exchange failed (500)".
  const std::string fallback = "Token exchange failed (" + std::to_string(response.status) + ")";
  if (!response.ok()) {
    // A refusal that is not a JSON object is read as an empty object. The message then prefers the
    // description, then the code, then the status text.
    const Json record = body && body->is_object() ? *body : Json::object();
    auto code = jsonString(record, "error");
    auto description = jsonString(record, "error_description");
    std::string message = description && !description->empty() ? *description
                          : code && !code->empty()             ? *code
                                                               : fallback;
    throw OauthError(message, code);
  }
  // A 2xx answer still fails unless it is a JSON object with a string access_token.
  if (!body || !body->is_object() || !jsonString(*body, "access_token")) throw OauthError(fallback);
  co_return std::move(*body);
}

Task<Json> Oauth::refreshToken(const std::string& refreshToken) {
  co_return co_await exchangeToken(
      {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", config_.clientId}});
}

// generation_ is bumped before storing, so any refresh in progress counts as superseded and does
// not store its record over this one.
void Oauth::saveToken(Json token) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  storeToken(std::move(token));
}

void Oauth::storeToken(Json token) {
  // obtained_at, together with expires_in, is what unexpired judges later.
  token["obtained_at"] = now();
  setSecret(TOKEN_KEY, token.dump());
  // If setSecret throws, this line is not reached and the local copy stays.
  storage().removeItem(TOKEN_KEY);
}

std::optional<Json> Oauth::loadToken() {
  // Goes through migrateLocalStorageSecret, which takes over a copy an older build left in local
  // storage.
  std::optional<std::string> text = migrateLocalStorageSecret(TOKEN_KEY, storage());
  if (!text) return std::nullopt;
  std::optional<Json> record = parseJson(*text);
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

void Oauth::clearToken() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  removeToken();
}

// The local copy is removed on both paths, and a failed delete is still rethrown after that.
void Oauth::removeToken() {
  try {
    deleteSecret(TOKEN_KEY);
  } catch (...) {
    storage().removeItem(TOKEN_KEY);
    throw;
  }
  storage().removeItem(TOKEN_KEY);
}

bool Oauth::refreshing() const {
  std::lock_guard lock(mutex_);
  return flight_ != nullptr;
}

// Answers without a network call while the stored token is unexpired. It gives nullopt when there
// is no record, or when the token has expired and there is no refresh token.
Task<std::optional<std::string>> Oauth::getAccessToken() {
  std::shared_ptr<Flight> flight;
  std::string refresh;
  std::uint64_t generation = 0;
  bool lead = false;
  {
    // Reading the record and claiming the refresh under one lock: a caller
    // either joins the refresh in progress or sees the token it saved.
    std::lock_guard lock(mutex_);
    if (flight_) {
      flight = flight_;
    } else {
      std::optional<Json> record = loadToken();
      if (!record) co_return std::nullopt;
      if (unexpired(*record)) co_return jsonString(*record, "access_token");
      auto stored = jsonString(*record, "refresh_token");
      if (!stored) co_return std::nullopt;
      refresh = *stored;
      // The caller that creates the flight leads the refresh, and generation records the count it
      // started under.
      flight = flight_ = std::make_shared<Flight>();
      generation = generation_;
      lead = true;
    }
  }
  // Awaited outside the lock, since runRefresh takes mutex_ itself.
  if (lead) co_return co_await runRefresh(std::move(flight), std::move(refresh), generation);
  co_return co_await FlightAwaiter(std::move(flight));
}

// Expires 60 s early: with obtained_at 1000 and expires_in 3600, the token is unexpired while now
// < 4540. Missing fields count as 0, so a record without them is treated as expired.
bool Oauth::unexpired(const Json& record) const {
  return now() < seconds(record, "obtained_at") + seconds(record, "expires_in") - TOKEN_EXPIRY_MARGIN_SECONDS;
}

// A sign-out or a new sign-in while the refresh runs wins over it: the
// refreshed token is then dropped (and a dead refresh token no longer
// clears anything) and the callers get whatever is stored now.
Task<std::optional<std::string>> Oauth::runRefresh(std::shared_ptr<Flight> flight, std::string refresh,
                                                   std::uint64_t generation) {
  std::optional<std::string> result;
  std::optional<std::string> code;
  bool superseded = false;
  try {
    // The old refresh token is carried forward in case the answer omits it; any fields in the
    // answer replace it.
    Json fresh = co_await refreshToken(refresh);
    Json record = Json::object();
    record["refresh_token"] = refresh;
    record.update(fresh);
    // The generation check and the store happen under one lock, so they cannot interleave with a
    // save or clear bumping generation_.
    std::lock_guard lock(mutex_);
    superseded = generation_ != generation;
    if (!superseded) {
      storeToken(record);
      result = jsonString(record, "access_token");
    }
  } catch (const OauthError& e) {
    // Only an OauthError carries a code. Other failures leave code empty, which keeps the stored
    // token.
    code = e.code();
  } catch (...) {
  }
  // A dead refresh token clears the store unless the user has saved or cleared since the refresh
  // began. The bump also supersedes other refreshes. The lock is released before removal, and
  // removal errors are ignored.
  if (isDefinitive(code)) {
    std::unique_lock lock(mutex_);
    superseded = generation_ != generation;
    if (!superseded) {
      ++generation_;
      lock.unlock();
      try {
        removeToken();
      } catch (...) {
      }
    }
  }
  // When superseded, callers get the currently stored token if it is still unexpired, and nullopt
  // otherwise; load errors are ignored.
  if (superseded) {
    try {
      std::optional<Json> current = loadToken();
      if (current && unexpired(*current)) result = jsonString(*current, "access_token");
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    // flight_ is cleared before settling, so a caller arriving now starts a new refresh rather
    // than joining a settled flight.
    flight_.reset();
  }
  flight->settle(result);
  co_return result;
}

// One instance for the process, built with default dependencies on first use.
Oauth& oauth() {
  static Oauth instance;
  return instance;
}

}  // namespace tavrine::app
