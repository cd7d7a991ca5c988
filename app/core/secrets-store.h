// The desktop core's side of the keychain: the three secret operations on
// the shell's allowed keys, the runner credential record, and the move of a
// secret an older build left in local storage into the keychain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrine::app {

class LocalStorage;

inline constexpr std::string_view CF_TOKEN_KEY = "tavrine_cf_token";
inline constexpr std::string_view RUNNER_CREDENTIAL_KEY = "tavrine_runner_credentials";
inline constexpr std::string_view LEGACY_PASSWORD_KEY = "tavrine_password";

// Errors come from the shell's secret commands with their texts.
std::optional<std::string> getSecret(const std::string& key);
void setSecret(const std::string& key, const std::string& value);
void deleteSecret(const std::string& key);

// The keychain value of `key`, taking over a copy in local storage: with a
// keychain value the local copy is dropped; otherwise a non-empty local
// value is written to the keychain and then removed locally. nullopt when
// neither holds one.
std::optional<std::string> migrateLocalStorageSecret(const std::string& key, LocalStorage& storage);

std::optional<std::string> getRunnerCredentialRecord();
void setRunnerCredentialRecord(const std::string& value);
void deleteRunnerCredentialRecord();

}  // namespace tavrine::app
