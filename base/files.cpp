#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace tavrine {

namespace {
[[noreturn]] void throwErrno(int err) { throw std::system_error(err, std::generic_category()); }

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    if (n == 0) throwErrno(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::pair<std::filesystem::path, UniqueFd> createTempFileBeside(const std::filesystem::path& target) {
  if (!target.has_filename()) throwErrno(EISDIR);
  const std::filesystem::path folder = target.parent_path();
  const std::string name = "." + target.filename().native() + ".tavrine-tmp";
  for (unsigned i = 1;; ++i) {
    std::filesystem::path candidate = folder / (i == 1 ? name : name + "." + std::to_string(i));
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return {std::move(candidate), std::move(fd)};
    if (errno != EEXIST) throwErrno(errno);
  }
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         const std::function<void()>& beforeRename) {
  struct stat st;
  std::optional<mode_t> mode;
  if (::stat(target.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  else if (errno != ENOENT)
    throwErrno(errno);
  auto [tmp, fd] = createTempFileBeside(target);
  try {
    writeAll(fd.get(), bytes);
    if (mode && ::fchmod(fd.get(), *mode) != 0) throwErrno(errno);
    if (::fdatasync(fd.get()) != 0) throwErrno(errno);
    if (beforeRename) beforeRename();
    if (int err = fd.close()) throwErrno(err);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throwErrno(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename itself lasts once the folder's entry is on disk.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace tavrine
