// `tavrine chat --cloud`: a turn run in the user's runner and followed in the
// terminal. Ctrl-C detaches (the session goes on in the runner) and
// `--resume` follows it again, bringing its changes into the folder.
#pragma once

#include <string>

#include "app/core/runner-compatibility.h"
#include "app/terminal/terminal-output.h"
#include "shell/roots.h"

namespace tavrine::app::terminal {

struct CloudChatOptions {
  std::string folderArg;  // as typed, for the hints printed
  std::string prompt;
  std::string model;
  bool supervised = false;
  bool resume = false;
  bool stop = false;  // cancel the folder's unfinished cloud run
  bool continueChat = false;
};

// Returns the exit code: 0 done or detached, 1 error or a failed session,
// 130 stopped.
int runCloudChat(Output& out, const CloudChatOptions& options, const shell::WorkspaceRoot& root,
                 const RunnerDeployment& deployment);

}  // namespace tavrine::app::terminal
