#include "shell/facilities.h"

#include <filesystem>

#include "base/errors.h"
#include "base/json.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"
#include "shell/roots.h"

namespace tavrine::shell {
namespace {

namespace fs = std::filesystem;
using platform::services;

// An optional string argument: absent or null gives `fallback`; any other
// type is the platform's argument error.
std::string optString(const Json& args, std::string_view key, std::string fallback = {}) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return fallback;
  return argString(args, key);
}

bool optBool(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return false;
  return argBool(args, key);
}

platform::Opener& opener() {
  if (!services().opener) throw Error("no system opener is available");
  return *services().opener;
}

platform::Dialogs& dialogs() {
  if (!services().dialogs) throw Error("native dialogs are only available in the app window");
  return *services().dialogs;
}

platform::Clipboard& clipboard() {
  if (!services().clipboard) throw Error("the clipboard is only available in the app window");
  return *services().clipboard;
}

platform::WindowControl& window() {
  if (!services().window) throw Error("there is no app window");
  return *services().window;
}

// The opener's failure as the user's text.
template <class F>
void openWith(F&& open, const std::string& what) {
  try {
    open();
  } catch (const platform::OpenerError& e) {
    throw Error("could not open " + what + ": " + e.what());
  }
}

platform::MessageDialog messageDialog(const Json& args, const char* okLabel, const char* cancelLabel) {
  platform::MessageDialog d;
  d.message = argString(args, "message");
  d.title = optString(args, "title", std::string(PRODUCT_NAME));
  d.kind = optString(args, "kind", "info");
  if (d.kind != "info" && d.kind != "warning" && d.kind != "error") {
    throw Error("a dialog's kind is \"info\", \"warning\" or \"error\"");
  }
  d.okLabel = optString(args, "okLabel", okLabel);
  d.cancelLabel = optString(args, "cancelLabel", cancelLabel);
  return d;
}

platform::FileDialog fileDialog(const Json& args) {
  platform::FileDialog d;
  d.title = optString(args, "title");
  d.defaultPath = optString(args, "defaultPath");
  d.directory = optBool(args, "directory");
  d.multiple = optBool(args, "multiple");
  auto filters = args.find("filters");
  if (filters != args.end() && !filters->is_null()) {
    if (!filters->is_array()) throw Error("filters must be a list of {name, extensions}");
    for (const Json& f : *filters) {
      if (!f.is_object()) throw Error("filters must be a list of {name, extensions}");
      platform::FileFilter filter{argString(f, "name"), argStringArray(f, "extensions")};
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

OrderedJson pathJson(const fs::path& p) { return path_text(p); }

}  // namespace

void register_facility_commands(CommandRegistry& registry) {
  registry.addSync("shell.appVersion", [](const Json&) -> OrderedJson { return std::string(APP_VERSION); });

  // The launcher is waited for: off the UI thread.
  registry.addBlocking("shell.openUrl", [](const Json& args) -> OrderedJson {
    std::string url = argString(args, "url");
    if (!platform::isOpenableUrl(url)) throw Error("only mailto:, tel:, http: and https: URLs can be opened");
    openWith([&] { opener().openUrl(url); }, "the link");
    return nullptr;
  });
  registry.addBlocking("shell.revealItem", [](const Json& args) -> OrderedJson {
    fs::path item(argString(args, "path"));
    if (!item.is_absolute()) throw Error("only an absolute path can be revealed");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(item, ec))) throw Error("nothing exists at " + path_text(item));
    openWith([&] { opener().revealItem(item); }, "the file manager");
    return nullptr;
  });
  // Only an existing folder, handed to the application as one argument;
  // the answer says whether the application is missing or did not start.
  registry.addBlocking("shell.openFolderWith", [](const Json& args) -> OrderedJson {
    std::string application = argString(args, "application");
    fs::path folder(argString(args, "path"));
    if (application.empty()) throw Error("an application name is needed");
    if (!folder.is_absolute()) throw Error("only an absolute folder path can be opened");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw Error("not a folder: " + path_text(folder));
    try {
      opener().openFolderWith(application, folder);
    } catch (const platform::ApplicationNotInstalled& e) {
      throw Error(e.what());
    } catch (const platform::OpenerError& e) {
      throw Error("could not open " + path_text(folder) + " with " + application + ": " + e.what());
    }
    return nullptr;
  });

  registry.addBlocking("shell.dialogMessage", [](const Json& args) -> OrderedJson {
    auto d = messageDialog(args, "OK", "");
    dialogs().message(d);
    return nullptr;
  });
  registry.addBlocking("shell.dialogAsk", [](const Json& args) -> OrderedJson {
    return dialogs().question(messageDialog(args, "Yes", "No"));
  });
  registry.addBlocking("shell.dialogConfirm", [](const Json& args) -> OrderedJson {
    return dialogs().question(messageDialog(args, "OK", "Cancel"));
  });
  // A path, an array of paths (multiple) or null when cancelled.
  registry.addBlocking("shell.dialogOpen", [](const Json& args) -> OrderedJson {
    auto d = fileDialog(args);
    auto chosen = dialogs().open(d);
    if (!chosen) return nullptr;
    if (!d.multiple) return chosen->empty() ? OrderedJson(nullptr) : pathJson(chosen->front());
    OrderedJson out = OrderedJson::array();
    for (const auto& p : *chosen) out.push_back(pathJson(p));
    return out;
  });
  registry.addBlocking("shell.dialogSave", [](const Json& args) -> OrderedJson {
    auto d = fileDialog(args);
    d.directory = d.multiple = false;
    auto chosen = dialogs().save(d);
    return chosen ? pathJson(*chosen) : OrderedJson(nullptr);
  });

  registry.addBlocking("shell.clipboardReadText", [](const Json&) -> OrderedJson {
    auto text = clipboard().readText();
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
  });
  registry.addBlocking("shell.clipboardWriteText", [](const Json& args) -> OrderedJson {
    clipboard().writeText(argString(args, "text"));
    return nullptr;
  });

  registry.addSync("shell.setFocus", [](const Json&) -> OrderedJson {
    window().setFocus();
    return nullptr;
  });
  registry.addSync("shell.startDragging", [](const Json&) -> OrderedJson {
    window().startDragging();
    return nullptr;
  });
}

}  // namespace tavrine::shell
