// The terminal front-end: `tavrine chat ...` and friends, on the same core
// the window uses.
#pragma once

namespace tavrine::app::terminal {

// True when argv names a terminal command: "chat", "signin" or "signout".
bool isTerminalCommand(int argc, char** argv);

// Runs it; returns the process exit code.
int runTerminal(int argc, char** argv);

}  // namespace tavrine::app::terminal
