#include "shell/secrets.h"

#include <array>
#include <mutex>
#include <string_view>

#include "base/errors.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::shell {
namespace {

constexpr std::array<std::string_view, 3> ALLOWED_KEYS = {"tavrine_cf_token", "tavrine_runner_credentials",
                                                          "tavrine_password"};

std::mutex serviceMutex;
std::string& serviceOverride() {
  static std::string s;
  return s;
}

std::string serviceName() {
  std::lock_guard lock(serviceMutex);
  return serviceOverride().empty() ? keychain_service_name() : serviceOverride();
}

platform::SecretStore& store() {
  platform::SecretStore* s = platform::services().secrets;
  if (!s) throw Error("could not open secure storage: no keychain is available");
  return *s;
}

}  // namespace

void check_secret_key(const std::string& key) {
  for (auto allowed : ALLOWED_KEYS) {
    if (key == allowed) return;
  }
  throw Error("unsupported secret key");
}

std::optional<std::string> secret_get(const std::string& key) {
  check_secret_key(key);
  platform::SecretStore& s = store();
  try {
    return s.get(serviceName(), key);
  } catch (const platform::SecretStoreError& e) {
    throw Error(std::string("could not read secure storage: ") + e.what());
  }
}

void secret_set(const std::string& key, const std::string& value) {
  check_secret_key(key);
  platform::SecretStore& s = store();
  try {
    s.set(serviceName(), key, value);
  } catch (const platform::SecretStoreError& e) {
    throw Error(std::string("could not write secure storage: ") + e.what());
  }
}

void secret_delete(const std::string& key) {
  check_secret_key(key);
  platform::SecretStore& s = store();
  try {
    s.remove(serviceName(), key);
  } catch (const platform::SecretStoreError& e) {
    throw Error(std::string("could not delete secure storage: ") + e.what());
  }
}

void register_secret_commands(CommandRegistry& registry) {
  registry.addSync("secret_get", [](const Json& args) -> OrderedJson {
    auto value = secret_get(argString(args, "key"));
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  });
  registry.addSync("secret_set", [](const Json& args) -> OrderedJson {
    std::string key = argString(args, "key");
    std::string value = argString(args, "value");
    secret_set(key, value);
    return nullptr;
  });
  registry.addSync("secret_delete", [](const Json& args) -> OrderedJson {
    secret_delete(argString(args, "key"));
    return nullptr;
  });
}

void set_keychain_service_for_testing(std::string service) {
  std::lock_guard lock(serviceMutex);
  serviceOverride() = std::move(service);
}

}  // namespace tavrine::shell
