// Opens folders with xdg-open and waits for it, like `open` on macOS;
// reveals items through the desktop's file manager interface on D-Bus;
// opens a folder with a named application through GIO's registry of
// installed desktop entries, like `open -a` on macOS.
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

bool namedAs(GAppInfo* info, const std::string& name) {
  for (const char* candidate : {g_app_info_get_name(info), g_app_info_get_display_name(info)}) {
    if (candidate && g_ascii_strcasecmp(candidate, name.c_str()) == 0) return true;
  }
  return false;
}

// The installed application called `name` (a new reference), or null. An
// entry shown in menus wins over a hidden one of the same name (a URL
// handler next to the editor itself).
GAppInfo* findApplication(const std::string& name) {
  GList* all = g_app_info_get_all();
  GAppInfo* shown = nullptr;
  GAppInfo* hidden = nullptr;
  for (GList* l = all; l && !shown; l = l->next) {
    GAppInfo* info = G_APP_INFO(l->data);
    if (!namedAs(info, name)) continue;
    if (g_app_info_should_show(info)) {
      shown = info;
    } else if (!hidden) {
      hidden = info;
    }
  }
  GAppInfo* chosen = shown ? shown : hidden;
  if (chosen) g_object_ref(chosen);
  g_list_free_full(all, g_object_unref);
  return chosen;
}

}  // namespace

void XdgOpener::openFolderWith(const std::string& application, const std::filesystem::path& folder) {
  GAppInfo* app = application.empty() ? nullptr : findApplication(application);
  if (!app) throw ApplicationNotInstalled(application + " is not installed");
  // GIO puts the path (or its file:// URI) into the entry's Exec line as
  // one argument; no shell sees it.
  GFile* file = g_file_new_for_path(folder.c_str());
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  gboolean launched = g_app_info_launch(app, files, nullptr, &error);
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(app);
  if (launched) return;
  std::string text = error && error->message ? error->message : "the application did not start";
  g_clear_error(&error);
  throw OpenerError(true, text);
}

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
