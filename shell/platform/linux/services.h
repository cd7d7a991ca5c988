// The Linux implementations of the headless facilities: the Secret Service
// keychain (libsecret) and the xdg-open launcher (D-Bus for revealing).
#pragma once

#include "shell/platform/platform.h"

namespace tavrine::shell::platform::linux_impl {

class SecretServiceStore final : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override;
  void set(const std::string& service, const std::string& account, const std::string& value) override;
  void remove(const std::string& service, const std::string& account) override;
};

class XdgOpener final : public Opener {
 public:
  void openFolder(const std::filesystem::path& folder) override;
  void openUrl(const std::string& url) override;
  void revealItem(const std::filesystem::path& item) override;
  void openFolderWith(const std::string& application, const std::filesystem::path& folder) override;
};

}  // namespace tavrine::shell::platform::linux_impl
