#include "shell/platform/window.h"

namespace tavrine::shell::platform {

int run_window_app(int, char**, CommandRegistry&, const WindowOptions&) { return 1; }

}  // namespace tavrine::shell::platform
