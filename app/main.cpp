// The process entry: the window by default, or one command without a window
// (`tavrine --invoke NAME 'JSON-ARGS'`), or a terminal command (`tavrine chat`).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "app/core/core-commands.h"
#include "app/core/desktop-http.h"
#include "app/self-test-edge.h"
#include "app/terminal/terminal.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/platform/platform.h"
#include "shell/platform/window.h"

namespace {

void usage() {
  std::cerr << "usage: tavrine [--version | --self-test-page [--screenshot FILE.png]]\n"
               "       tavrine --invoke COMMAND ['JSON-ARGS']\n";
}

}  // namespace

// Command registration and default services come first, so the terminal, --invoke and the window
// all share the same registry.
int main(int argc, char** argv) {
  using namespace tavrine::shell;
  CommandRegistry& registry = commandRegistry();
  register_shell_commands(registry);
  register_fs_commands(registry);
  tavrine::app::registerCoreCommands(registry);
  platform::installDefaultServices();

  // Terminal commands are matched on argv[1] alone and take over all remaining arguments.
  if (tavrine::app::terminal::isTerminalCommand(argc, argv)) return tavrine::app::terminal::runTerminal(argc, argv);

  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << PRODUCT_NAME << " " << APP_VERSION << std::endl;
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--invoke") == 0) {
    if (argc < 3 || argc > 4) {
      usage();
      return 2;
    }
    // --invoke takes a command name and at most one JSON argument; a missing JSON argument is
    // passed as an empty string.
    return run_invoke(registry, argv[2], argc == 4 ? argv[3] : "", std::cout, std::cerr);
  }

  platform::WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--self-test-page") {
      options.selfTest = true;
    } else if (a == "--screenshot" && i + 1 < argc) {
      options.screenshotPath = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  // The edge transport replaces the shared desktop HTTP client's transport only with
  // --self-test-page and a non-empty variable; an unset or empty variable leaves normal fetching.
  if (const char* edge = std::getenv("TAVRINE_SELF_TEST_WORKERS_DEV"); options.selfTest && edge && *edge) {
    tavrine::app::desktopHttpClient().setTransport(std::make_shared<tavrine::app::SelfTestWorkersDevEdge>(edge));
  }
  return platform::run_window_app(argc, argv, registry, options);
}
