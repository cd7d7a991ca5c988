// The few operating-system facilities the shell's commands need, behind one
// small interface so a second platform (macOS) plugs in without touching the
// commands. The window and the page bridge live in the platform's own folder
// (platform/linux/window.h); everything the commands call is here.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrine::shell::platform {

// The system keychain. Items are addressed by (service, account). Every
// failure throws SecretStoreError carrying the keychain's own error text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, or nullopt when no item exists.
  virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual void set(const std::string& service, const std::string& account, const std::string& value) = 0;
  // Deletes the item; an absent item is not an error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens a folder in the system file manager and waits for the launcher to
// exit. Throws OpenerError: spawnFailed when the launcher could not be
// started (message: the io error text), otherwise the exit-status text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual void openFolder(const std::filesystem::path& folder) = 0;
  // Opens a mailto:, tel:, http: or https: URL in the user's default
  // application; other schemes throw OpenerError(true, ...) without
  // starting anything.
  virtual void openUrl(const std::string& url) = 0;
};

// True for the URL schemes the opener hands to the system.
bool isOpenableUrl(std::string_view url);

class OpenerError : public std::runtime_error {
 public:
  OpenerError(bool spawnFailed, const std::string& text) : std::runtime_error(text), spawnFailed_(spawnFailed) {}
  bool spawnFailed() const noexcept { return spawnFailed_; }

 private:
  bool spawnFailed_;
};

// The native folder chooser (no title, no starting folder, one folder).
// Called on a worker thread; blocks until the user answers. nullopt when
// cancelled; throws with the conversion's text when the choice is not a
// local path.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::optional<std::filesystem::path> pickFolder() = 0;
};

// Events pushed to the page (streamed text, run state, store changes). Safe
// to call from any thread; delivered on the UI thread in call order. The
// page receives them through window.__TAVRINE__.listen(name, callback).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payloadJson` is one JSON value as text.
  virtual void emit(const std::string& name, const std::string& payloadJson) = 0;
};

// The facilities in use by this process. Null members mean "not available"
// (a headless `--invoke` has no folder picker).
struct Services {
  SecretStore* secrets = nullptr;
  Opener* opener = nullptr;
  FolderPicker* folders = nullptr;
  EventSink* events = nullptr;  // null without a window: events are dropped
};

Services& services();

// The headless defaults of this platform: the system keychain and opener,
// no folder picker. Installed by the process entry before any command runs.
void installDefaultServices();

}  // namespace tavrine::shell::platform
