// tavrine-page-server: a test-only server of the page over loopback HTTP, so
// a browser driven by the UI tests loads the real bundled page and reaches
// the real desktop core. It serves the embedded page files with the window's
// content security policy, installs a bridge with the window's
// `window.__TAVRINE__` API, answers every call through the same command
// registry (the allow-list) as the window and pushes the core's events over
// server-sent events. It is a separate executable: nothing of it is linked
// into `tavrine`.
//
// The desktop facilities (opener, dialogs, clipboard, window, folder
// picker) are recording stand-ins: GET /__test/facilities answers the calls
// so far, POST /__test/facilities {"answers": [...], "clear": bool,
// "applications": [...]} queues the answers of the next dialogs and folder
// picks and names the applications a folder can be opened with.
//
// Prints "page-server: http://127.0.0.1:PORT/" once listening; exits when
// its standard input closes.
//
//   tavrine-page-server [--workers-dev http://127.0.0.1:PORT]
//
// With --workers-dev, the core reaches https://<name>.workers.dev through
// that address (a fake Cloudflare's edge), naming the host in the Host
// header; the desktop's scope check still sees the real address. URLs the
// core opens in the system browser are only recorded (GET /__test/opened,
// or every facility call at /__test/facilities).
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/core-commands.h"
#include "app/core/desktop-http.h"
#include "app/self-test-edge.h"
#include "base/curl-http-client.h"
#include "base/json.h"
#include "base/url.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/http-scope.h"
#include "shell/platform/platform.h"
#include "shell/platform/recording-services.h"
#include "shell/platform/window.h"

namespace {

using namespace tavrine;
using namespace tavrine::shell;

// The same API the window installs, over fetch and EventSource. The server
// only sends events to streams open when they are emitted, so a command
// waits for the page's stream to be open: nothing it starts (a run picked up
// as the page loads) can emit before the page listens, as in the window.
// `window.__TAVRINE_TEST_READY__` settles once the event stream is open.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const invoke = async (cmd, args = {}) => {
    await ready;
    const response = await fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ cmd: String(cmd), args }),
    });
    const text = await response.text();
    if (!response.ok) throw text;
    return JSON.parse(text);
  };
  const listeners = new Map();
  const listen = (event, callback) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  };
  const source = new EventSource("/__bridge/events");
  const ready = new Promise((resolve) => source.addEventListener("open", () => resolve(true), { once: true }));
  source.addEventListener("message", (message) => {
    const { event, payload } = JSON.parse(message.data);
    for (const callback of [...(listeners.get(event) ?? [])]) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  });
  const api = Object.freeze({
    invoke, listen, core: Object.freeze({ invoke }), event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, "__TAVRINE__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__TAVRINE_TEST_READY__", { value: ready, writable: false, configurable: false });
})();
)JS";

const char* mimeType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// Every event goes to every open stream, in the order emit() was called.
class EventStreams final : public platform::EventSink {
 public:
  struct Stream {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> frames;
  };

  std::shared_ptr<Stream> open() {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
  }

  void close(const std::shared_ptr<Stream>& stream) {
    std::lock_guard lock(mutex_);
    std::erase(streams_, stream);
  }

  void emit(const std::string& name, const std::string& payloadJson) override {
    // One "data:" line per line of the JSON text; the browser joins them.
    std::string data = "{\"event\":" + toJsonText(Json(name)) + ",\"payload\":" + payloadJson + "}";
    std::string frame = "data: ";
    for (char c : data) frame += c == '\n' ? std::string("\ndata: ") : std::string(1, c);
    frame += "\n\n";
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
      std::lock_guard streamLock(stream->mutex);
      stream->frames.push_back(frame);
      stream->ready.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

// A thread for every connection. An open event stream keeps its
// connection's thread for as long as its page is open, and a kept-alive
// connection keeps its thread between requests: with a fixed pool, a few
// open pages leave a new request (a page load, a decision) queued behind
// idle connections for seconds, and enough of them leave it there for good.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  // Nothing to wait for: the process ends as soon as the server stops.
  void shutdown() override {}
};

void setPageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", PAGE_CONTENT_SECURITY_POLICY);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--workers-dev" && i + 1 < argc) {
      tavrine::app::desktopHttpClient().setTransport(std::make_shared<app::SelfTestWorkersDevEdge>(argv[++i]));
    } else {
      std::cerr << "usage: tavrine-page-server [--workers-dev URL]" << std::endl;
      return 2;
    }
  }
  CommandRegistry& registry = commandRegistry();
  register_shell_commands(registry);
  register_fs_commands(registry);
  tavrine::app::registerCoreCommands(registry);
  platform::installDefaultServices();
  static EventStreams events;
  platform::services().events = &events;
  static platform::RecordingFacilities facilities;
  facilities.install();

  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection; };
  std::string origin;
  // The window answers synchronous commands on its one UI thread; so does
  // this server, one call at a time.
  std::mutex uiThread;

  server.Get("/__bridge.js", [](const httplib::Request&, httplib::Response& res) {
    setPageHeaders(res);
    res.set_content(BRIDGE_SCRIPT, mimeType(".js"));
  });

  server.Post("/__bridge/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    auto fail = [&](int status, const std::string& text) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
    };
    // Only the page itself: another local page cannot send a JSON request
    // without a preflight, and its Origin differs.
    if (req.get_header_value("Content-Type") != "application/json" ||
        (req.has_header("Origin") && req.get_header_value("Origin") != origin)) {
      return fail(403, "commands are only available to the app's own page");
    }
    auto body = parseJson(req.body);
    std::string name;
    Json args = Json::object();
    if (body && body->is_object()) {
      if (auto cmd = body->find("cmd"); cmd != body->end() && cmd->is_string()) name = cmd->get<std::string>();
      if (auto a = body->find("args"); a != body->end() && !a->is_null()) args = *a;
    }
    if (name.empty()) return fail(422, "a command call needs a command name");
    std::promise<CommandResult> answer;
    auto answered = answer.get_future();
    {
      std::lock_guard lock(uiThread);
      registry.dispatch(name, args, [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    }
    CommandResult result = answered.get();
    if (!result.ok) return fail(422, result.error);
    res.set_content(toJsonText(result.value), "application/json");
  });

  // The folders and URLs opened so far, in order.
  server.Get("/__test/opened", [](const httplib::Request&, httplib::Response& res) {
    Json opened = Json::array();
    for (const Json& call : facilities.calls()) {
      if (call["op"] == "openUrl") opened.push_back(call["url"]);
      if (call["op"] == "openFolder") opened.push_back(call["path"]);
    }
    res.set_content(toJsonText(opened), "application/json");
  });
  server.Get("/__test/facilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(facilities.calls().dump(), "application/json");
  });
  server.Post("/__test/facilities", [](const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body);
    if (!body || !body->is_object()) {
      res.status = 400;
      return;
    }
    if (body->value("clear", false)) facilities.clear();
    if (auto answers = body->find("answers"); answers != body->end() && answers->is_array()) {
      for (const Json& answer : *answers) facilities.queueAnswer(answer);
    }
    if (auto apps = body->find("applications"); apps != body->end() && apps->is_array()) {
      facilities.setInstalledApplications(apps->get<std::vector<std::string>>());
    }
    res.set_content("null", "application/json");
  });

  server.Get("/__bridge/events", [](const httplib::Request&, httplib::Response& res) {
    auto stream = events.open();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, opened = false](size_t, httplib::DataSink& sink) mutable {
          if (!opened) {
            opened = true;
            return sink.write(": open\n\n", 8);
          }
          std::unique_lock lock(stream->mutex);
          stream->ready.wait_for(lock, std::chrono::milliseconds(200), [&] { return !stream->frames.empty(); });
          while (!stream->frames.empty()) {
            std::string frame = std::move(stream->frames.front());
            stream->frames.pop_front();
            lock.unlock();
            if (!sink.write(frame.data(), frame.size())) return false;
            lock.lock();
          }
          return sink.is_writable();
        },
        [stream](bool) { events.close(stream); });
  });

  server.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name.empty()) name = "index.html";
    auto file = embedded_ui_file(name);
    if (!file) {
      res.status = 404;
      return;
    }
    std::string content(*file);
    // The bridge runs before any page script, as the window's does.
    if (name == "index.html") {
      auto head = content.find("<head>");
      if (head != std::string::npos) content.insert(head + 6, "\n<script src=\"__bridge.js\"></script>");
    }
    setPageHeaders(res);
    res.set_content(content, mimeType(name));
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page-server: could not listen on 127.0.0.1" << std::endl;
    return 1;
  }
  origin = "http://127.0.0.1:" + std::to_string(port);
  std::cout << "page-server: " << origin << "/" << std::endl;
  std::thread([&server] {
    while (std::getchar() != EOF) {
    }
    server.stop();
  }).detach();
  server.listen_after_bind();
  std::fflush(stdout);
  std::_Exit(0);
}
