#include "base/errors.h"

#include <cstring>

namespace tavrine {

std::string errorText(const std::exception_ptr& error, std::string_view fallback) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : std::string(fallback);
  } catch (...) {
    return std::string(fallback);
  }
}

namespace {
// strerror_r comes in two forms: the GNU one answers the text, the POSIX one
// fills the buffer and answers 0.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorResult(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
}  // namespace

std::string errnoText(int err) {
  char buffer[256] = {};
  const char* text = strerrorResult(strerror_r(err, buffer, sizeof buffer), buffer);
  return text && *text ? std::string(text) : "Unknown error " + std::to_string(err);
}

std::string osErrorText(int err) { return errnoText(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace tavrine
