#include "app/terminal/terminal.h"

#include <cstring>
#include <iostream>

namespace tavrine::app::terminal {

bool isTerminalCommand(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], "chat") == 0; }

int runTerminal(int, char**) {
  std::cerr << "tavrine chat: not available yet\n";
  return 2;
}

}  // namespace tavrine::app::terminal
