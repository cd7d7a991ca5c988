// What the terminal's chat commands share: the run's events handed to the
// main thread, one typed line, the folder's chat.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace tavrine::app::terminal {

// Events from a run's thread, handed to the main thread in order; fd()
// becomes readable when some are waiting.
class EventQueue {
 public:
  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  void push(Json event);
  // Every event waiting, oldest first.
  std::deque<Json> popAll();
  int fd() const { return wake_[0]; }

 private:
  std::mutex mutex_;
  std::deque<Json> events_;
  int wake_[2] = {-1, -1};
};

// Reads one answer line from the terminal (or stdin), giving up when Ctrl-C
// arrives. nullopt: interrupted or end of input.
std::optional<std::string> readAnswer();

// The newest chat of the folder (for --continue, --resume and --undo).
std::optional<Json> newestChatForRoot(const std::string& rootPath);

}  // namespace tavrine::app::terminal
