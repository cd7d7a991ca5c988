// `tavrine --invoke` without the window libraries: the same registry and
// dispatcher, started in a few milliseconds. The crash-safety harness runs
// it many times.
#include <iostream>

#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"

int main(int argc, char** argv) {
  using namespace tavrine::shell;
  if (argc < 3 || argc > 4 || std::string(argv[1]) != "--invoke") {
    std::cerr << "usage: fs-invoke --invoke COMMAND ['JSON-ARGS']\n";
    return 2;
  }
  CommandRegistry& registry = commandRegistry();
  register_shell_commands(registry);
  register_fs_commands(registry);
  return run_invoke(registry, argv[2], argc == 4 ? argv[3] : "", std::cout, std::cerr);
}
