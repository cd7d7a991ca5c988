// Runs a fake server's command-line entry (a node script that prints
// {"url": ...} on its first line once it listens and exits when its stdin
// closes) as a child process, for native tests that talk to it over HTTP.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/json.h"

extern char** environ;

namespace tavrine::testing {

class NodeServerProcess {
 public:
  NodeServerProcess(std::string node, std::string cli) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string flag = "--stdin-exit";
    char* argv[] = {node.data(), cli.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto info = parseJson(line);
    if (!info || !info->contains("url")) throw std::runtime_error("fake server said: " + line);
    url_ = (*info)["url"].get<std::string>();
  }
  ~NodeServerProcess() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  NodeServerProcess(const NodeServerProcess&) = delete;
  NodeServerProcess& operator=(const NodeServerProcess&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string url_;
};

}  // namespace tavrine::testing
