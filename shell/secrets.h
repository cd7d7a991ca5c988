// The three named secrets of the app, kept in the system keychain (service:
// the keychain service name; account: the key). Any other key is refused
// before the keychain is touched. Values are opaque and never logged.
#pragma once

#include <optional>
#include <string>

namespace tavrine::shell {

class CommandRegistry;

// Throws "unsupported secret key" for a key outside the allowed three.
void check_secret_key(const std::string& key);

std::optional<std::string> secret_get(const std::string& key);
void secret_set(const std::string& key, const std::string& value);
void secret_delete(const std::string& key);

void register_secret_commands(CommandRegistry& registry);

// Points the secret commands at another keychain service (tests only, so a
// test run never touches the app's real items).
void set_keychain_service_for_testing(std::string service);

}  // namespace tavrine::shell
