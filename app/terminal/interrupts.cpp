/*
 * Keeps a process-wide pipe and a Ctrl-C counter. The SIGINT handler counts each Ctrl-C and writes
 * one byte to the pipe, and code that waits on input polls the read end and empties it with
 * drainFd.
 */
#include "app/terminal/interrupts.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/errors.h"

namespace tavrine::app::terminal {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_count{0};

void onInterrupt(int) {
  // The second Ctrl-C exits at once with 130 through _exit, which, unlike exit, may be called from
  // a signal handler.
  int n = ++g_count;
  if (n >= 2) _exit(130);
  char c = 'i';
  ssize_t ignored = write(g_pipe[1], &c, 1);
  (void)ignored;
}

}  // namespace

void installInterruptHandler() {
  // A second call does nothing, so every command may install the handler.
  if (g_pipe[0] >= 0) return;
  if (pipe(g_pipe) != 0) throw Error("could not create a pipe: " + errnoText(errno));
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns on Ctrl-C
  sigaction(SIGINT, &sa, nullptr);
}

int interruptFd() { return g_pipe[0]; }

int interruptCount() { return g_count; }

void drainFd(int fd) {
  char buf[64];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout returns as soon as nothing is left to read, so the pipe is emptied without
    // blocking.
    if (poll(&p, 1, 0) <= 0) return;
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace tavrine::app::terminal
