/*
 * Validates, stores, restores and deletes the saved runner credential. createRunnerCredential is
 * the single place where fields are checked. validateRunnerCredential parses a keychain record,
 * passes its fields back through createRunnerCredential, and then requires that the stored origin
 * was already in normalized form. persistDeployment writes a new record before it clears the
 * legacy local keys. restoreDeployment reads the record, refuses any legacy key that disagrees
 * with it, and only then clears those keys. Every refusal goes through refuse, so each of these
 * errors carries the recovery suffix.
 */
#include "app/core/deployment-state.h"

#include <algorithm>

#include "app/core/desktop-http.h"
#include "app/core/local-storage.h"
#include "app/core/secrets-store.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine::app {

namespace {

// These are the four keys older builds wrote. Each one is compared with the record and then
// removed, and if any of them is present without a record, restoring is refused.
constexpr std::string_view LEGACY_LOCAL_KEYS[] = {LEGACY_URL_KEY, LEGACY_ACCOUNT_ID_KEY, LEGACY_SUBDOMAIN_KEY,
                                                  LEGACY_LOCAL_PASSWORD_KEY};

// This throws instead of returning, so a call can end a branch, and the message always gains
// RUNNER_RECOVERY_SUFFIX.
[[noreturn]] void refuse(const std::string& message) { throw RunnerCredentialError::recovery(message); }

// Non-empty, without white space at either end.
bool passesTextRule(std::string_view value) { return !value.empty() && trimText(value) == value; }

// Accepts exactly 32 lower-case hex digits; upper-case digits are refused rather than folded to
// lower case.
bool isAccountId(std::string_view value) {
  return value.size() == 32 && std::all_of(value.begin(), value.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 1 to 63 lower-case letters, digits and hyphens that start and end with a letter or
// digit; for example "my-app" passes, while "-app", "app-" and "App" fail.
bool isDnsLabel(std::string_view value) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (value.empty() || value.size() > 63 || !alnum(value.front()) || !alnum(value.back())) return false;
  return std::all_of(value.begin(), value.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// The text rule is applied first and the pattern second; a null pattern means only the text rule
// is checked. The label only shapes the message, for example "The saved runner password is
// invalid."
std::string checked(std::string_view value, std::string_view label, bool (*pattern)(std::string_view) = nullptr) {
  if (!passesTextRule(value) || (pattern && !pattern(value))) {
    refuse("The saved runner " + std::string(label) + " is invalid.");
  }
  return std::string(value);
}

std::string checkedLabel(std::string_view value, std::string_view label) { return checked(value, label, isDnsLabel); }

// A character a URL parser would drop, encode or choke on.
bool hasUnsafeUrlCharacter(std::string_view value) {
  // Control characters, space, DEL and every byte of 0x80 or above (so any UTF-8 multibyte
  // character) count, as does a backslash; a single one refuses the whole URL.
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f || c == '\\';
  });
}

// An absent or non-text member becomes "", which the text rule then refuses with that field's own
// message.
std::string storedText(const Json& record, std::string_view key) { return jsonString(record, key).value_or(""); }

// Each key is removed on its own, so one failing removal does not stop the others.
void removeLegacyLocalKeys(LocalStorage& storage) {
  for (std::string_view key : LEGACY_LOCAL_KEYS) {
    try {
      storage.removeItem(key);
    } catch (const std::exception&) {
      // A key that stays behind is compared with the record again next time.
    }
  }
}

// Forwards each operation to the shell's secret commands; the legacy password is deleted by its
// key without being read.
class SystemKeychain : public RunnerCredentialKeychain {
 public:
  std::optional<std::string> readRecord() override { return getRunnerCredentialRecord(); }
  void writeRecord(const std::string& json) override { setRunnerCredentialRecord(json); }
  void deleteRecord() override { deleteRunnerCredentialRecord(); }
  void deleteLegacyPassword() override { deleteSecret(std::string(LEGACY_PASSWORD_KEY)); }
};

}  // namespace

RunnerCredentialError RunnerCredentialError::recovery(const std::string& message) {
  return RunnerCredentialError(message + std::string(RUNNER_RECOVERY_SUFFIX));
}

// OrderedJson keeps the members in this order in the stored text.
std::string RunnerCredential::toJsonText() const {
  OrderedJson record = {{"version", RUNNER_CREDENTIAL_VERSION},
                        {"origin", origin_},
                        {"accountId", accountId_},
                        {"scriptName", scriptName_},
                        {"subdomain", subdomain_},
                        {"password", password_}};
  return ::tavrine::toJsonText(record);
}

std::string normalizeWorkersDevOrigin(std::string_view value, std::string_view scriptName, std::string_view subdomain) {
  const std::string host =
      checkedLabel(scriptName, "script name") + "." + checkedLabel(subdomain, "workers.dev subdomain") + ".workers.dev";
  checked(value, "URL");
  UrlView url = splitUrl(value);
  if (url.scheme.empty() || url.authority.empty() || hasUnsafeUrlCharacter(value)) {
    refuse("The saved runner URL is malformed.");
  }
  // Scheme and authority are compared without regard to case, but the authority must equal the
  // host with nothing added, which rules out user info and a port. A "?" or "#" anywhere in the
  // value refuses it.
  bool exact = asciiLower(url.scheme) == "https" && asciiLower(url.authority) == host &&
               (url.path.empty() || url.path == "/") && value.find_first_of("?#") == std::string_view::npos;
  if (!exact) refuse("The saved runner URL must be exactly https://" + host + ".");
  return "https://" + host;
}

// The order of the checks decides which message a record with several bad fields gets: account ID,
// then script name, subdomain, URL and password. A present origin is used instead of url.
RunnerCredential createRunnerCredential(const RunnerCredentialFields& fields) {
  RunnerCredential credential;
  credential.accountId_ = checked(fields.accountId, "account ID", isAccountId);
  credential.scriptName_ = checkedLabel(fields.scriptName, "script name");
  credential.subdomain_ = checkedLabel(fields.subdomain, "workers.dev subdomain");
  credential.origin_ =
      normalizeWorkersDevOrigin(fields.origin.value_or(fields.url), fields.scriptName, fields.subdomain);
  credential.password_ = checked(fields.password, "password");
  return credential;
}

RunnerCredential validateRunnerCredential(std::string_view raw, std::string_view scriptName) {
  std::optional<Json> record = parseShallowJson(raw);
  if (!record || !record->is_object()) refuse("The saved runner credential record is malformed.");
  const Json version = record->value("version", Json());
  // The version must be a JSON number equal to RUNNER_CREDENTIAL_VERSION; a string such as "1" is
  // refused.
  if (!version.is_number() || version != RUNNER_CREDENTIAL_VERSION) {
    refuse("The saved runner credential version is not supported.");
  }
  // An absent or non-text scriptName gives nullopt, which never equals the app's script name.
  if (jsonString(*record, "scriptName") != scriptName) {
    refuse("The saved runner script identity does not match this app.");
  }
  // The raw stored origin is passed in as the URL and compared again after normalization. A record
  // whose origin has upper case or a trailing "/" therefore normalizes fine but is still refused
  // at the next check.
  const std::string origin = storedText(*record, "origin");
  RunnerCredential credential =
      createRunnerCredential({origin, std::nullopt, storedText(*record, "accountId"), storedText(*record, "subdomain"),
                              storedText(*record, "scriptName"), storedText(*record, "password")});
  if (credential.origin() != origin) refuse("The saved runner origin is not normalized.");
  return credential;
}

RunnerDeployment deploymentFromCredential(const std::optional<RunnerCredential>& credential) {
  if (!credential) throw RunnerCredentialError("Cloud deployment is not configured.");
  // Registering the origin is what lets the desktop HTTP client send requests to this runner. A
  // missing credential throws a plain RunnerCredentialError without the recovery suffix.
  desktopHttpClient().allowRunnerOrigin(credential->origin());
  return RunnerDeployment{credential->origin(), credential->password(), std::nullopt};
}

RunnerCredentialKeychain& systemRunnerCredentialKeychain() {
  static SystemKeychain keychain;
  return keychain;
}

RunnerCredential persistDeployment(const RunnerCredentialFields& fields, RunnerCredentialKeychain& keychain,
                                   LocalStorage& storage) {
  // The record is written before the legacy keys are removed, so a failing keychain write throws
  // and leaves the old local keys in place.
  RunnerCredential credential = createRunnerCredential(fields);
  keychain.writeRecord(credential.toJsonText());
  removeLegacyLocalKeys(storage);
  return credential;
}

std::optional<RunnerCredential> restoreDeployment(std::string_view scriptName, RunnerCredentialKeychain& keychain,
                                                  LocalStorage& storage) {
  std::optional<std::string> record = keychain.readRecord();
  if (!record) {
    // Without a record, any remaining legacy key is an older build's connection that cannot be
    // checked against anything, so it is refused instead of migrated.
    for (std::string_view key : LEGACY_LOCAL_KEYS) {
      if (storage.getItem(key)) refuse("The legacy runner connection cannot be migrated safely.");
    }
    return std::nullopt;
  }
  RunnerCredential credential = validateRunnerCredential(*record, scriptName);
  if (std::optional<std::string> url = storage.getItem(LEGACY_URL_KEY)) {
    bool same = false;
    // A legacy URL that cannot be normalized counts as a conflict, just like one that points
    // elsewhere.
    try {
      same = normalizeWorkersDevOrigin(*url, credential.scriptName(), credential.subdomain()) == credential.origin();
    } catch (const RunnerCredentialError&) {
    }
    if (!same) refuse("Local runner URL data conflicts with the secure credential record.");
  }
  if (std::optional<std::string> id = storage.getItem(LEGACY_ACCOUNT_ID_KEY); id && *id != credential.accountId()) {
    refuse("Local runner account data conflicts with the secure credential record.");
  }
  if (std::optional<std::string> sub = storage.getItem(LEGACY_SUBDOMAIN_KEY); sub && *sub != credential.subdomain()) {
    refuse("Local runner subdomain data conflicts with the secure credential record.");
  }
  // Cleanup runs only after every comparison has passed, so a refusal leaves the legacy keys and
  // the legacy password untouched.
  removeLegacyLocalKeys(storage);
  keychain.deleteLegacyPassword();
  return credential;
}

std::vector<std::string> forgetDeployment(RunnerCredentialKeychain& keychain, LocalStorage& storage) {
  std::vector<std::string> errors;
  // Each step runs inside attempt, so a failure is kept as its what() text and the remaining steps
  // still run; an empty result means every deletion succeeded.
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  };
  attempt([&] { keychain.deleteRecord(); });
  attempt([&] { keychain.deleteLegacyPassword(); });
  for (std::string_view key : LEGACY_LOCAL_KEYS) attempt([&] { storage.removeItem(key); });
  return errors;
}

}  // namespace tavrine::app
