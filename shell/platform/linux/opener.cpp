// Opens folders with xdg-open and waits for it, like `open` on macOS.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/errors.h"
#include "shell/platform/linux/services.h"

extern char** environ;

namespace tavrine::shell::platform::linux_impl {

namespace {

// Runs xdg-open with one argument and waits for it.
void launch(std::string arg) {
  std::string launcher = "xdg-open";
  char* argv[] = {launcher.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, launcher.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) {
    throw OpenerError(true, osErrorText(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      throw OpenerError(true, osErrorText(e));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) throw OpenerError(false, "exit status: " + std::to_string(WEXITSTATUS(status)));
  throw OpenerError(false, "signal: " + std::to_string(WTERMSIG(status)));
}

}  // namespace

void XdgOpener::openFolder(const std::filesystem::path& folder) {
  // A leading "-" would read as an option.
  launch(folder.is_absolute() ? folder.native() : std::filesystem::absolute(folder).native());
}

void XdgOpener::openUrl(const std::string& url) {
  if (!isOpenableUrl(url)) throw OpenerError(true, "only mailto:, tel:, http: and https: URLs can be opened");
  launch(url);
}

}  // namespace tavrine::shell::platform::linux_impl
