// The window's GTK facilities: message and file dialogs, the clipboard's
// text and the window's focus and drag. GTK is only touched on the main
// loop; callers on worker threads wait for the answer there.
#include <future>
#include <memory>

#include "shell/platform/linux/gtk-main.h"
#include "shell/platform/platform.h"

namespace tavrine::shell::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Runs `start` on the main loop and waits for the promise it is handed;
// `start` may keep the promise and settle it later (a dialog's answer).
// Never called on the main thread: the loop would wait for itself.
template <class T>
T awaitMain(std::function<void(std::shared_ptr<std::promise<T>>)> start) {
  if (onMainThread()) throw std::logic_error("a blocking facility was called on the UI thread");
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  runOnMain([start = std::move(start), done] { start(done); });
  return answer.get();
}

// Runs `fn` on the main loop and waits for it to return.
void onMain(std::function<void()> fn) {
  if (onMainThread()) {
    fn();
    return;
  }
  awaitMain<bool>([fn = std::move(fn)](auto done) {
    fn();
    done->set_value(true);
  });
}

// Shows `dialog` modal and calls `answered` with its response once.
void showDialog(GtkWidget* dialog, std::function<void(GtkDialog*, int)> answered, const std::string& label,
                int selfTestResponse) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* heap = new std::function<void(GtkDialog*, int)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<std::function<void(GtkDialog*, int)>*>(data))(d, response);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(dialog);
  if (!selfTestRunning()) return;
  // The self-test has nobody at the keyboard: the window answers.
  selfTestSay("dialog shown: " + label);
  g_object_set_data(G_OBJECT(dialog), "self-test-response", GINT_TO_POINTER(selfTestResponse));
  g_timeout_add(
      400,
      [](gpointer data) -> gboolean {
        auto* d = GTK_DIALOG(data);
        gtk_dialog_response(d, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "self-test-response")));
        return G_SOURCE_REMOVE;
      },
      dialog);
}

GtkWidget* messageWidget(const MessageDialog& d, bool question) {
  GtkMessageType type = d.kind == "error"     ? GTK_MESSAGE_ERROR
                        : d.kind == "warning" ? GTK_MESSAGE_WARNING
                        : question            ? GTK_MESSAGE_QUESTION
                                              : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(mainWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancelLabel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.okLabel.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
  }
}

std::vector<fs::path> chosenPaths(GtkFileChooser* chooser) {
  std::vector<fs::path> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* it = files; it; it = it->next) {
    char* path = g_file_get_path(G_FILE(it->data));
    if (path) out.emplace_back(path);
    g_free(path);
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

class GtkDialogs final : public Dialogs {
 public:
  void message(const MessageDialog& d) override {
    awaitMain<bool>([d](auto done) {
      showDialog(
          messageWidget(d, false), [done](GtkDialog*, int) { done->set_value(true); }, "message " + d.title,
          GTK_RESPONSE_OK);
    });
  }

  bool question(const MessageDialog& d) override {
    return awaitMain<bool>([d](auto done) {
      showDialog(
          messageWidget(d, true), [done](GtkDialog*, int response) { done->set_value(response == GTK_RESPONSE_OK); },
          "question " + d.title, GTK_RESPONSE_OK);
    });
  }

  std::optional<std::vector<fs::path>> open(const FileDialog& d) override {
    return awaitMain<std::optional<std::vector<fs::path>>>([d](auto done) {
      GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(), mainWindow(), action,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, d.directory ? "_Select" : "_Open",
                                                      GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, d.multiple);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      std::error_code ec;
      if (!d.defaultPath.empty() && fs::is_directory(d.defaultPath, ec)) {
        gtk_file_chooser_set_current_folder(chooser, d.defaultPath.c_str());
      } else if (!d.defaultPath.empty()) {
        gtk_file_chooser_set_filename(chooser, d.defaultPath.c_str());
      }
      addFilters(chooser, d.filters);
      showDialog(
          dialog,
          [done](GtkDialog* shown, int response) {
            if (response != GTK_RESPONSE_ACCEPT) return done->set_value(std::nullopt);
            done->set_value(chosenPaths(GTK_FILE_CHOOSER(shown)));
          },
          "open " + d.title, GTK_RESPONSE_CANCEL);
    });
  }

  std::optional<fs::path> save(const FileDialog& d) override {
    return awaitMain<std::optional<fs::path>>([d](auto done) {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(d.title.empty() ? nullptr : d.title.c_str(), mainWindow(),
                                                      GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      fs::path start(d.defaultPath);
      std::error_code ec;
      if (!d.defaultPath.empty() && fs::is_directory(start, ec)) {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      } else if (!d.defaultPath.empty()) {
        if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      }
      addFilters(chooser, d.filters);
      showDialog(
          dialog,
          [done](GtkDialog* shown, int response) {
            auto paths =
                response == GTK_RESPONSE_ACCEPT ? chosenPaths(GTK_FILE_CHOOSER(shown)) : std::vector<fs::path>{};
            if (paths.empty()) return done->set_value(std::nullopt);
            done->set_value(paths.front());
          },
          "save " + d.title, GTK_RESPONSE_CANCEL);
    });
  }
};

class GtkClipboardText final : public Clipboard {
 public:
  std::optional<std::string> readText() override {
    using Answer = std::promise<std::optional<std::string>>;
    return awaitMain<std::optional<std::string>>([](std::shared_ptr<Answer> done) {
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
            (*answer)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
            delete answer;
          },
          new std::shared_ptr<Answer>(done));
    });
  }

  void writeText(const std::string& text) override {
    onMain([text] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), text.size()); });
  }
};

class GtkWindowControl final : public WindowControl {
 public:
  void setFocus() override {
    onMain([] {
      if (GtkWindow* w = mainWindow()) gtk_window_present(w);
    });
  }

  // The pointer is already down on the page's drag area: the window
  // manager takes over the move from where it is now.
  void startDragging() override {
    onMain([] {
      GtkWindow* w = mainWindow();
      if (!w) return;
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    });
  }
};

}  // namespace

void installGtkFacilities() {
  static GtkDialogs dialogs;
  static GtkClipboardText clipboard;
  static GtkWindowControl window;
  services().dialogs = &dialogs;
  services().clipboard = &clipboard;
  services().window = &window;
}

}  // namespace tavrine::shell::platform::linux_impl
