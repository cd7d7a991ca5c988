// Opens folders with xdg-open and waits for it, like `open` on macOS;
// reveals items through the desktop's file manager interface on D-Bus.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/errors.h"
#include "shell/platform/linux/services.h"

extern char** environ;

namespace tavrine::shell::platform::linux_impl {

namespace {

// Runs xdg-open with one argument and waits for it.
void launch(std::string arg) {
  std::string launcher = "xdg-open";
  char* argv[] = {launcher.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, launcher.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) {
    throw OpenerError(true, osErrorText(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      throw OpenerError(true, osErrorText(e));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw OpenerError(false, "exit status: " + std::to_string(WEXITSTATUS(status)));
  throw OpenerError(false, "signal: " + std::to_string(WTERMSIG(status)));
}

// Asks the session's file manager (org.freedesktop.FileManager1) to show
// the item selected; false when there is no bus or no such service.
bool showItemOverDbus(const std::filesystem::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GFile* file = g_file_new_for_path(item.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

void XdgOpener::openFolder(const std::filesystem::path& folder) {
  // A leading "-" would read as an option.
  launch(folder.is_absolute() ? folder.native() : std::filesystem::absolute(folder).native());
}

void XdgOpener::openUrl(const std::string& url) {
  if (!isOpenableUrl(url)) throw OpenerError(true, "only mailto:, tel:, http: and https: URLs can be opened");
  launch(url);
}

void XdgOpener::revealItem(const std::filesystem::path& item) {
  std::filesystem::path absolute = item.is_absolute() ? item : std::filesystem::absolute(item);
  if (showItemOverDbus(absolute)) return;
  std::filesystem::path parent = absolute.parent_path();
  openFolder(parent.empty() ? absolute : parent);
}

}  // namespace tavrine::shell::platform::linux_impl
