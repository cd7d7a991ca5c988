// The Linux window: GTK 3 + WebKitGTK. The page is served from the app://
// scheme out of the files embedded at build time; it reaches the commands
// only through the "tavrine" script message handler, which checks every call
// against the command registry before anything runs.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/platform/linux/gtk-main.h"
#include "shell/platform/platform.h"
#include "shell/platform/window.h"

namespace tavrine::shell::platform {
namespace {

constexpr int INNER_WIDTH = 760;
constexpr int INNER_HEIGHT = 640;
constexpr int MIN_WIDTH = 600;
constexpr int MIN_HEIGHT = 520;
constexpr const char* SCHEME = "app";
constexpr const char* START_URL = "app://main/index.html";
constexpr const char* HANDLER = "tavrine";

// The global front-end API, installed before any page script runs.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.tavrine;
  // Results arrive as JSON text: parsing it here keeps each record's keys in
  // the order the command wrote them (a structured reply does not).
  const invoke = (cmd, args = {}) =>
    handler.postMessage({ cmd: String(cmd), args }).then((text) => JSON.parse(text), (e) => {
      throw (e && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
    });
  const listeners = new Map();
  const listen = (event, callback) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  };
  Object.defineProperty(window, "__TAVRINE_EVENT__", {
    value: (event, payload) => {
      for (const callback of [...(listeners.get(event) ?? [])]) {
        try { callback(payload); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false,
  });
  const api = Object.freeze({
    invoke, listen, core: Object.freeze({ invoke }), event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, "__TAVRINE__", { value: api, writable: false, configurable: false });
})();)JS";

std::thread::id mainThread;

struct App {
  CommandRegistry* registry = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exitCode = 0;
};

App* theApp = nullptr;

using linux_impl::runOnMain;

// ---- app:// scheme -------------------------------------------------------

const char* mimeType(std::string_view name) {
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void serveAppScheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string name = path.empty() || path == "/" ? "index.html" : path.substr(1);
  auto file = embedded_ui_file(name);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", name.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data(), static_cast<gssize>(file->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mimeType(name));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mimeType(name));
  soup_message_headers_append(headers, "Content-Security-Policy", PAGE_CONTENT_SECURITY_POLICY);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Keeps the view on its own pages: any other navigation is refused.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, "app://main/")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- bridge --------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void answer(PendingReply pending, const CommandResult& result) {
  if (result.ok) {
    // The page's invoke() parses the text (see BRIDGE_SCRIPT).
    std::string text = toJsonText(result.value);
    JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, result.error.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

bool fromOwnPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && g_str_has_prefix(uri, "app://main/");
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!fromOwnPage(app->view)) {
    webkit_script_message_reply_return_error_message(reply, "commands are only available to the app's own page");
    return TRUE;
  }
  std::string name;
  Json args = Json::object();
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      name = s;
      g_free(s);
    }
    g_object_unref(cmd);
    JSCValue* rawArgs = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_undefined(rawArgs) && !jsc_value_is_null(rawArgs)) {
      char* json = jsc_value_to_json(rawArgs, 0);
      auto parsed = json ? parseJson(json) : std::nullopt;
      g_free(json);
      if (!parsed) {
        g_object_unref(rawArgs);
        webkit_script_message_reply_return_error_message(reply, "command arguments must be JSON");
        return TRUE;
      }
      args = std::move(*parsed);
    }
    g_object_unref(rawArgs);
  }
  if (name.empty()) {
    webkit_script_message_reply_return_error_message(reply, "a command call needs a command name");
    return TRUE;
  }

  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  app->registry->dispatch(name, args, [pending](CommandResult result) {
    if (std::this_thread::get_id() == mainThread) {
      answer(pending, result);
      return;
    }
    runOnMain([pending, result = std::move(result)] { answer(pending, result); });
  });
  return TRUE;
}

// ---- events to the page -------------------------------------------------

class PageEvents final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& payloadJson) override {
    std::string script = "window.__TAVRINE_EVENT__(" + toJsonText(Json(name)) + ", " + payloadJson + ");";
    runOnMain([script = std::move(script)] {
      if (!theApp || !theApp->view) return;
      webkit_web_view_evaluate_javascript(theApp->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }
};

// ---- folder chooser ------------------------------------------------------

void say(const std::string& line) { linux_impl::selfTestSay(line); }

using PickPromise = std::promise<std::optional<std::filesystem::path>>;

void answerPick(GtkDialog* dialog, gint response, gpointer data) {
  auto* promise = static_cast<std::shared_ptr<PickPromise>*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    (*promise)->set_value(std::nullopt);
  } else {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      (*promise)->set_value(std::filesystem::path(path));
    } else {
      char* uri = file ? g_file_get_uri(file) : nullptr;
      std::string text = std::string("the chosen folder is not a local path: ") + (uri ? uri : "");
      g_free(uri);
      (*promise)->set_exception(std::make_exception_ptr(std::runtime_error(text)));
    }
    g_free(path);
    if (file) g_object_unref(file);
  }
  delete promise;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The self-test answers the dialog itself: the first one with the folder in
// $TAVRINE_SELF_TEST_PICK, later ones with "cancel".
void answerPickForSelfTest(GtkWidget* dialog) {
  static int shown = 0;
  const char* folder = std::getenv("TAVRINE_SELF_TEST_PICK");
  bool accept = shown++ == 0 && folder && *folder;
  if (accept) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder);
  g_object_set_data(G_OBJECT(dialog), "self-test-accept", GINT_TO_POINTER(accept ? 1 : 0));
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* d = GTK_DIALOG(data);
        bool ok = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "self-test-accept")) != 0;
        say(std::string("dialog shown, answering ") + (ok ? "accept" : "cancel"));
        gtk_dialog_response(d, ok ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

// The standard GTK folder chooser, shown on the UI thread; the calling
// worker waits for the answer.
class GtkFolderPicker final : public FolderPicker {
 public:
  std::optional<std::filesystem::path> pickFolder() override {
    auto done = std::make_shared<PickPromise>();
    auto future = done->get_future();
    runOnMain([done] {
      GtkWindow* parent = theApp ? GTK_WINDOW(theApp->window) : nullptr;
      GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(answerPick), new std::shared_ptr<PickPromise>(done));
      gtk_widget_show(dialog);
      if (theApp && theApp->options.selfTest) answerPickForSelfTest(dialog);
    });
    return future.get();
  }
};

// The 32x32 window icon: a "T" on an orange rounded square.
GdkPixbuf* windowIcon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(surface);
  const double r = 7;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 32 - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, 32 - r, 32 - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, 32 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xf3 / 255.0, 0x80 / 255.0, 0x20 / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0x15 / 255.0, 0x11 / 255.0, 0x0d / 255.0);
  cairo_rectangle(cr, 8, 8, 16, 4);
  cairo_rectangle(cr, 14, 8, 4, 16);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
  cairo_surface_destroy(surface);
  return icon;
}

// ---- self-test -----------------------------------------------------------

void takeScreenshot(const std::string& path) {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) {
    say("screenshot failed");
    return;
  }
  // One pixel inside the window, away from the text (the empty middle of
  // the rail): the rail's background when the page really reached the
  // screen.
  int wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(theApp->window), &wx, &wy);
  int px = std::clamp(wx + 120, 0, w - 1), py = std::clamp(wy + 480, 0, h - 1);
  const guchar* p =
      gdk_pixbuf_get_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) + px * gdk_pixbuf_get_n_channels(shot);
  say("screenshot-pixel " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]));
  GError* error = nullptr;
  if (gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
    say("screenshot " + path);
  } else {
    say(std::string("screenshot failed: ") + (error ? error->message : "?"));
    if (error) g_error_free(error);
  }
  g_object_unref(shot);
}

// Reports the size hints the X server holds for the window, asks for a
// size below the minimum and reports the size the window really has.
void checkMinimumSize(App* app, std::function<void()> then) {
  GdkWindow* gdkWindow = gtk_widget_get_window(app->window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdkWindow));
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, GDK_WINDOW_XID(gdkWindow), &hints, &supplied) && (hints.flags & PMinSize)) {
    say("wm-min-size " + std::to_string(hints.min_width) + "x" + std::to_string(hints.min_height));
  } else {
    say("wm-min-size none");
  }
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(app->window), &w, &h);
  say("size-initial " + std::to_string(w) + "x" + std::to_string(h));
  gtk_window_resize(GTK_WINDOW(app->window), 300, 200);
  auto* next = new std::function<void()>(std::move(then));
  g_timeout_add(
      700,
      [](gpointer data) -> gboolean {
        auto* fn = static_cast<std::function<void()>*>(data);
        GdkWindow* win = gtk_widget_get_window(theApp->window);
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(win));
        Window rootReturn;
        int x, y;
        unsigned int width = 0, height = 0, border, depth;
        XGetGeometry(dpy, GDK_WINDOW_XID(win), &rootReturn, &x, &y, &width, &height, &border, &depth);
        say("size-after-shrink " + std::to_string(width) + "x" + std::to_string(height));
        (*fn)();
        delete fn;
        return G_SOURCE_REMOVE;
      },
      next);
}

void finishSelfTest(App* app) {
  // Let the page paint its final state before the screenshot.
  g_timeout_add(
      400,
      [](gpointer) -> gboolean {
        if (!theApp->options.screenshotPath.empty()) takeScreenshot(theApp->options.screenshotPath);
        checkMinimumSize(theApp, [] {
          say("end");
          gtk_main_quit();
        });
        return G_SOURCE_REMOVE;
      },
      app);
}

// Saves the window's own area of the screen as NAME beside the final
// screenshot (a plain file name; nothing is saved without --screenshot).
void saveWindowShot(App* app, const std::string& name) {
  if (app->options.screenshotPath.empty() || name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    say("screenshot skipped: " + name);
    return;
  }
  std::filesystem::path path = std::filesystem::path(app->options.screenshotPath).parent_path() / name;
  GdkWindow* win = gtk_widget_get_window(app->window);
  int x = 0, y = 0;
  gdk_window_get_origin(win, &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(win),
                                               gdk_window_get_height(win));
  GError* error = nullptr;
  if (shot && gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
    say("saved " + path.string());
  } else {
    say(std::string("screenshot failed: ") + (error ? error->message : "no pixels"));
    g_clear_error(&error);
  }
  if (shot) g_object_unref(shot);
}

void registerSelfTestCommand(App* app) {
  app->registry->addSync("self_test_report", [app](const Json& args) -> OrderedJson {
    std::string line = argString(args, "line");
    say(line);
    if (auto name = args.find("screenshot"); name != args.end() && name->is_string()) {
      saveWindowShot(app, name->get<std::string>());
    }
    if (line == "emit-request") {
      // Events sent from a worker thread arrive on the page in order.
      std::thread([] {
        for (int n = 1; n <= 3; ++n) services().events->emit("self-test-ping", "{\"n\":" + std::to_string(n) + "}");
      }).detach();
    }
    if (argBool(args, "done")) finishSelfTest(app);
    return nullptr;
  });
}

}  // namespace

namespace linux_impl {

void runOnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool onMainThread() { return std::this_thread::get_id() == mainThread; }

GtkWindow* mainWindow() { return theApp && theApp->window ? GTK_WINDOW(theApp->window) : nullptr; }

bool selfTestRunning() { return theApp && theApp->options.selfTest; }

void selfTestSay(const std::string& line) { std::cout << "self-test: " << line << std::endl; }

}  // namespace linux_impl

int run_window_app(int argc, char** argv, CommandRegistry& registry, const WindowOptions& options) {
  mainThread = std::this_thread::get_id();
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "tavrine: could not open a display" << std::endl;
    return 1;
  }
  static App app;
  app.registry = &registry;
  app.options = options;
  theApp = &app;
  static GtkFolderPicker picker;
  services().folders = &picker;
  static PageEvents events;
  services().events = &events;
  linux_impl::installGtkFacilities();
  if (options.selfTest) registerSelfTestCommand(&app);

  // Page storage lives with the app's other per-user data.
  std::string dataDir = std::string(g_get_user_data_dir()) + "/" + std::string(PRODUCT_NAME) + "/webview";
  std::string cacheDir = std::string(g_get_user_cache_dir()) + "/" + std::string(PRODUCT_NAME) + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, SCHEME, serveAppScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::tavrine", G_CALLBACK(onScriptMessage), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
  std::string bridge = BRIDGE_SCRIPT;
  if (options.selfTest) {
    const char* port = std::getenv("TAVRINE_SELF_TEST_PORT");
    // A run sequence against a runner instead of the bridge sequence.
    const char* runner = std::getenv("TAVRINE_SELF_TEST_RUNNER");
    const char* password = std::getenv("TAVRINE_SELF_TEST_RUNNER_PASSWORD");
    std::string run = "null";
    if (runner && *runner) {
      run = toJsonText(Json{{"url", runner}, {"password", password ? password : ""}});
    }
    // The workspace view driven end to end, against the same runner.
    const char* workspace = std::getenv("TAVRINE_SELF_TEST_WORKSPACE");
    // A first launch walked through the setup view.
    const char* setup = std::getenv("TAVRINE_SELF_TEST_SETUP");
    bridge +=
        "\nwindow.__TAVRINE_SELF_TEST__ = Object.freeze({ oauthPort: " + std::to_string(port ? std::atoi(port) : 0) +
        ", run: " + run + ", workspace: " + (workspace && *workspace ? "true" : "false") +
        ", setup: " + (setup && *setup ? "true" : "false") + " });";
  }
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  app.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TAVRINE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  if (options.selfTest) {
    // A first launch deploys a runner on the way, which takes longer.
    const char* setup = std::getenv("TAVRINE_SELF_TEST_SETUP");
    const guint seconds = setup && *setup ? 300 : 120;
    g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
          say("watchdog: the page did not finish within " + std::to_string(GPOINTER_TO_UINT(data)) + " seconds");
          theApp->exitCode = 1;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        GUINT_TO_POINTER(seconds));
    g_signal_connect(app.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                       say("web process terminated");
                       theApp->exitCode = 1;
                       gtk_main_quit();
                     }),
                     nullptr);
  }

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), std::string(PRODUCT_NAME).c_str());
  gtk_window_set_default_size(GTK_WINDOW(app.window), INNER_WIDTH, INNER_HEIGHT);
  GdkGeometry geometry{};
  geometry.min_width = MIN_WIDTH;
  geometry.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(app.window, "main");
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_icon(GTK_WINDOW(app.window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));

  webkit_web_view_load_uri(app.view, START_URL);
  gtk_widget_show_all(app.window);
  gtk_window_present(GTK_WINDOW(app.window));
  gtk_main();
  return app.exitCode;
}

}  // namespace tavrine::shell::platform
