// The saved runner: one record holding the runner's origin, the Cloudflare
// identity it was deployed under and its password, kept whole in the
// keychain. Every connection to the runner is made from such a record, and a
// record exists only after it passed validation. Older builds kept parts of
// it in local storage; those keys are only compared with the record and then
// removed, never taken as a source of identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/runner-compatibility.h"
#include "base/errors.h"
#include "base/json.h"

namespace tavrine::app {

class LocalStorage;

inline constexpr int RUNNER_CREDENTIAL_VERSION = 1;
inline constexpr std::string_view RUNNER_RECOVERY_SUFFIX = " Reset the saved runner connection and sign in again.";
// Local storage keys of older builds.
inline constexpr std::string_view LEGACY_URL_KEY = "tavrine_url";
inline constexpr std::string_view LEGACY_ACCOUNT_ID_KEY = "tavrine_account_id";
inline constexpr std::string_view LEGACY_SUBDOMAIN_KEY = "tavrine_subdomain";
inline constexpr std::string_view LEGACY_LOCAL_PASSWORD_KEY = "tavrine_password";

// A saved runner that cannot be used; the app offers only a reset and a new
// sign-in.
class RunnerCredentialError : public Error {
 public:
  explicit RunnerCredentialError(const std::string& message) : Error(message) {}
  static constexpr const char* name = "RunnerCredentialError";
  static constexpr const char* code = "runner_recovery_required";
  // The message followed by RUNNER_RECOVERY_SUFFIX.
  static RunnerCredentialError recovery(const std::string& message);
};

// The fields a credential is made from; `origin` defaults to `url`.
struct RunnerCredentialFields {
  std::string url;
  std::optional<std::string> origin;
  std::string accountId;
  std::string subdomain;
  std::string scriptName;
  std::string password;
};

// A validated runner record. Only createRunnerCredential (and what calls it)
// makes one, so holding a RunnerCredential means it passed validation; its
// fields cannot change afterwards.
class RunnerCredential {
 public:
  int version() const { return RUNNER_CREDENTIAL_VERSION; }
  const std::string& origin() const { return origin_; }
  const std::string& accountId() const { return accountId_; }
  const std::string& scriptName() const { return scriptName_; }
  const std::string& subdomain() const { return subdomain_; }
  const std::string& password() const { return password_; }

  // The stored form: {version, origin, accountId, scriptName, subdomain,
  // password}.
  std::string toJsonText() const;

 private:
  friend RunnerCredential createRunnerCredential(const RunnerCredentialFields& fields);
  RunnerCredential() = default;

  std::string origin_;
  std::string accountId_;
  std::string scriptName_;
  std::string subdomain_;
  std::string password_;
};

// Validates every field (recovery errors "The saved runner <label> is
// invalid.") and the origin.
RunnerCredential createRunnerCredential(const RunnerCredentialFields& fields);

// "https://{scriptName}.{subdomain}.workers.dev" when `value` is exactly
// that address (scheme and host in any case, an empty path or "/"); refuses
// anything with user info, a port, a path, a query or a fragment.
std::string normalizeWorkersDevOrigin(std::string_view value, std::string_view scriptName, std::string_view subdomain);

// The credential of a stored record's JSON text, for this app's script name.
RunnerCredential validateRunnerCredential(std::string_view raw, std::string_view scriptName);

// What run code needs to reach the runner; registers the runner's origin with
// the desktop's HTTP client. No credential: "Cloud deployment is not
// configured." (not in the recovery form).
RunnerDeployment deploymentFromCredential(const std::optional<RunnerCredential>& credential);

// The keychain side of the record.
class RunnerCredentialKeychain {
 public:
  virtual ~RunnerCredentialKeychain() = default;
  virtual std::optional<std::string> readRecord() = 0;
  virtual void writeRecord(const std::string& json) = 0;
  virtual void deleteRecord() = 0;
  // Deletes the password older builds kept in the keychain, unread.
  virtual void deleteLegacyPassword() = 0;
};

// The system keychain through the shell's secret commands.
RunnerCredentialKeychain& systemRunnerCredentialKeychain();

// Creates the credential of a finished deployment, writes it to the keychain
// in one write, then drops the legacy local keys (failures ignored).
RunnerCredential persistDeployment(const RunnerCredentialFields& fields, RunnerCredentialKeychain& keychain,
                                   LocalStorage& storage);

// The saved credential, checked against whatever legacy local keys remain
// (which are then removed, with the legacy keychain password); nullopt on a
// first start. Legacy keys without a record are refused, never migrated.
std::optional<RunnerCredential> restoreDeployment(std::string_view scriptName, RunnerCredentialKeychain& keychain,
                                                  LocalStorage& storage);

// Sign-out: deletes the saved record, the legacy keychain password and the
// legacy local keys. Every step is tried; the texts of those that failed are
// answered (the runner itself stays in the account).
std::vector<std::string> forgetDeployment(RunnerCredentialKeychain& keychain, LocalStorage& storage);

}  // namespace tavrine::app
