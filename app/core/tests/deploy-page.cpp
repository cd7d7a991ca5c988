// The page's side of a deployment, for end-to-end tests without a window:
// sends `deploy.deployTavrine` through the command table with the process's
// own keychain, local storage, sign-in and payload, prints every
// `deploy.event` as one JSON line and exits when the deployment ends (0 when
// it succeeded, 1 when it failed).
//
//   deploy-page --workers-dev http://127.0.0.1:PORT '{"accountId": ..., "subdomain": ...}'
//
// This machine cannot resolve workers.dev names to a local stand-in, so the
// readiness wait reaches https://<name>.workers.dev through the address given
// with --workers-dev, naming the host in the Host header; every other request
// is the desktop's own.
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>

#include "app/core/deploy-commands.h"
#include "app/core/desktop-http.h"
#include "app/core/runner-compatibility.h"
#include "base/json.h"
#include "base/url.h"
#include "shell/command-registry.h"
#include "shell/http-scope.h"
#include "shell/platform/platform.h"

namespace {

using namespace tavrine;

class WorkersDevEdge : public HttpClient {
 public:
  explicit WorkersDevEdge(std::string edge) : edge_(std::move(edge)) {}

  Task<HttpResponse> fetch(HttpRequest request) override {
    auto url = parseUrlStrict(request.url);
    if (url && url->scheme == "https" && !url->port && shell::isWorkersDevHost(url->host)) {
      request.headers.set("host", url->host);
      request.url = edge_ + url->target;
    }
    co_return co_await app::desktopHttpClient().fetch(std::move(request));
  }

 private:
  std::string edge_;
};

struct PrintedEvents : shell::platform::EventSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> ended;
  void emit(const std::string& name, const std::string& payload) override {
    if (name != "deploy.event") return;
    Json event = Json::parse(payload);
    std::lock_guard lock(mutex);
    std::cout << payload << std::endl;
    if (event.value("kind", "") == "end") {
      ended = event["payload"].value("ok", false);
      cv.notify_all();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--workers-dev") != 0) {
    std::cerr << "usage: deploy-page --workers-dev URL 'JSON-ARGS'\n";
    return 2;
  }
  shell::platform::installDefaultServices();
  PrintedEvents events;
  shell::platform::services().events = &events;

  static WorkersDevEdge edge(argv[2]);
  app::DeployCommandDeps deps;
  deps.checkReadiness = [](const app::RunnerDeployment& deployment) {
    app::RunnerCheckOptions options;
    options.fetchImpl = &edge;
    options.requireCurrent = true;
    options.forceRefresh = true;
    return app::checkRunnerReadiness(deployment, options);
  };
  shell::CommandRegistry registry;
  app::registerDeployCommands(registry, deps);
  auto args = parseJson(argv[3]);
  if (!args || !args->is_object()) {
    std::cerr << "arguments must be a JSON object\n";
    return 2;
  }
  shell::CommandResult started = registry.invokeAndWait("deploy.deployTavrine", *args);
  if (!started.ok) {
    std::cerr << started.error << std::endl;
    return 1;
  }
  std::unique_lock lock(events.mutex);
  events.cv.wait(lock, [&] { return events.ended.has_value(); });
  return *events.ended ? 0 : 1;
}
