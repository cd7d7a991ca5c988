/*
 * Provides the queue that carries run events from a worker thread to the main loop, a line reader
 * that gives up on Ctrl-C, and the newest-chat lookup. The queue pairs a mutex-guarded deque with
 * a pipe: each push writes one byte so that poll on fd() wakes, and the reader drains the pipe and
 * then takes everything with popAll.
 */
#include "app/terminal/terminal-io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/core/chat-store.h"
#include "app/core/local-storage.h"
#include "app/terminal/interrupts.h"
#include "base/errors.h"

namespace tavrine::app::terminal {

EventQueue::EventQueue() {
  if (pipe(wake_) != 0) throw Error("could not create a pipe: " + errnoText(errno));
}

EventQueue::~EventQueue() {
  close(wake_[0]);
  close(wake_[1]);
}

void EventQueue::push(Json event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  char c = 'e';
  // The byte is written after the event is stored, so a reader woken by it always finds the event.
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
}

std::deque<Json> EventQueue::popAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swaps in an empty deque, so the lock is held only for the swap.
  return std::exchange(events_, {});
}

std::optional<std::string> readAnswer() {
  std::string line;
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Ctrl-C takes precedence over waiting input and returns nullopt without draining the pipe;
    // the shown callers check interruptCount and drain it themselves.
    if (fds[1].revents & POLLIN) return std::nullopt;
    char c;
    // Reads one byte at a time, so nothing past the newline is taken from stdin. End of input
    // before a newline drops the partial line and returns nullopt.
    if (read(STDIN_FILENO, &c, 1) <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::optional<Json> newestChatForRoot(const std::string& rootPath) {
  // The first matching chat in loadChats' order is returned.
  for (const auto& chat : loadChats(localStorage()))
    if (chat.is_object() && chat.value("root", Json()) == Json(rootPath)) return chat;
  return std::nullopt;
}

}  // namespace tavrine::app::terminal
