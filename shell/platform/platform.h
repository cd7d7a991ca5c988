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
#include <vector>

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
  // Shows the file manager with `item` selected (or, where the file
  // manager cannot select, opens the folder that holds it).
  virtual void revealItem(const std::filesystem::path& item) = 0;
  // Opens `folder` with the installed application whose name is
  // `application` (compared without regard to ASCII case), without waiting
  // for it. Throws ApplicationNotInstalled when no such application is
  // installed, OpenerError when it could not be started.
  virtual void openFolderWith(const std::string& application, const std::filesystem::path& folder) = 0;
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

class ApplicationNotInstalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// Native dialogs, shown modal to the window. Called on a worker thread;
// each blocks until the user answers.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string okLabel;
  std::string cancelLabel;  // unused by message()
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialog {
  std::string title;
  std::string defaultPath;  // a folder to start in, or (save) a file name or path
  bool directory = false;   // open(): folders instead of files
  bool multiple = false;    // open(): more than one item
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const MessageDialog& dialog) = 0;
  // Two buttons; true for the OK one, false for cancel or a closed dialog.
  virtual bool question(const MessageDialog& dialog) = 0;
  // The chosen items, or nullopt when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> open(const FileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> save(const FileDialog& dialog) = 0;
};

// The system clipboard's text. Called on a worker thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // nullopt when the clipboard holds no text.
  virtual std::optional<std::string> readText() = 0;
  virtual void writeText(const std::string& text) = 0;
};

// The application window itself.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Brings the window to the front and gives it the keyboard focus.
  virtual void setFocus() = 0;
  // Starts moving the window with the pointer (the button is held down).
  virtual void startDragging() = 0;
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
  Dialogs* dialogs = nullptr;       // null without a window
  Clipboard* clipboard = nullptr;   // null without a window
  WindowControl* window = nullptr;  // null without a window
  EventSink* events = nullptr;      // null without a window: events are dropped
};

Services& services();

// The headless defaults of this platform: the system keychain and opener,
// no folder picker. Installed by the process entry before any command runs.
void installDefaultServices();

}  // namespace tavrine::shell::platform
