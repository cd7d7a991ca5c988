/*
 * Forwards secret reads, writes and deletes to the shell's keychain commands, and moves secrets
 * left in local storage into the keychain, where the keychain's value always wins.
 */
#include "app/core/secrets-store.h"

#include "app/core/local-storage.h"
#include "shell/secrets.h"

namespace tavrine::app {

std::optional<std::string> getSecret(const std::string& key) { return shell::secret_get(key); }

void setSecret(const std::string& key, const std::string& value) { shell::secret_set(key, value); }

void deleteSecret(const std::string& key) { shell::secret_delete(key); }

std::optional<std::string> migrateLocalStorageSecret(const std::string& key, LocalStorage& storage) {
  std::optional<std::string> stored = getSecret(key);
  std::optional<std::string> local = storage.getItem(key);
  // A keychain value wins, and a stale local copy is only removed.
  if (stored) {
    if (local) storage.removeItem(key);
    return stored;
  }
  if (!local || local->empty()) return std::nullopt;
  // Writes to the keychain before removing locally, so if the write throws the local copy stays.
  setSecret(key, *local);
  storage.removeItem(key);
  return local;
}

std::optional<std::string> getRunnerCredentialRecord() { return getSecret(std::string(RUNNER_CREDENTIAL_KEY)); }

void setRunnerCredentialRecord(const std::string& value) { setSecret(std::string(RUNNER_CREDENTIAL_KEY), value); }

void deleteRunnerCredentialRecord() { deleteSecret(std::string(RUNNER_CREDENTIAL_KEY)); }

}  // namespace tavrine::app
