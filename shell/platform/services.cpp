#include "shell/platform/platform.h"

namespace tavrine::shell::platform {

Services& services() {
  static Services current;
  return current;
}

}  // namespace tavrine::shell::platform
