// Keychain items on the Secret Service (GNOME Keyring, KWallet, ...), one
// item per (service, account), stored in the default collection.
#include <libsecret/secret.h>

#include "shell/platform/linux/services.h"

namespace tavrine::shell::platform::linux_impl {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"dev.tavrine.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

[[noreturn]] void throwError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  throw SecretStoreError(text);
}

}  // namespace

std::optional<std::string> SecretServiceStore::get(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) throwError(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string out(data, length);
  secret_value_unref(value);
  return out;
}

void SecretServiceStore::set(const std::string& service, const std::string& account, const std::string& value) {
  GError* error = nullptr;
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = "Tavrine: " + account;
  gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr, &error,
                                        "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(secret);
  if (error) throwError(error);
  if (!ok) throw SecretStoreError("the Secret Service did not store the item");
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) throwError(error);
}

}  // namespace tavrine::shell::platform::linux_impl
