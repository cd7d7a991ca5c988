// Native only: an owned file descriptor and atomic file replacement.
#pragma once

#if defined(__wasm__)
#error "the runner has no file system of its own"
#endif

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace tavrine {

// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now; the errno of a failed close, or 0. Writers that must know
  // their data reached the file check it.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Creates ".NAME.tavrine-tmp" beside the target (".NAME.tavrine-tmp.2" and
// so on when taken), exclusively and write-only. Throws std::system_error.
std::pair<std::filesystem::path, UniqueFd> createTempFileBeside(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that readers see the old or the new file,
// never a part: writes a temporary file beside it (keeping the target's
// permission bits), makes the data durable, runs `beforeRename` (an exception
// from it abandons the write), renames it over the target and makes the
// rename durable. The temporary file never outlives a failure. Throws
// std::system_error with the failing call's errno.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         const std::function<void()>& beforeRename = {});

}  // namespace tavrine
