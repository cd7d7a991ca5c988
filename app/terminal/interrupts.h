// Ctrl-C in the terminal front-end: the first one asks the work under way to
// stop, the second quits at once. The signal handler only writes to a pipe
// that the main loop polls.
#pragma once

#include <atomic>

namespace tavrine::app::terminal {

// Installs the handler (once); throws when the pipe cannot be made.
void installInterruptHandler();
// The pipe's read end: readable after a Ctrl-C.
int interruptFd();
// How many Ctrl-C have arrived.
int interruptCount();
// Empties a pipe without blocking.
void drainFd(int fd);

}  // namespace tavrine::app::terminal
