// The application window and its page bridge. Each platform implements
// run_window_app (platform/linux/window.cpp now; platform/macos later); the
// commands never see which one runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrine::shell {

class CommandRegistry;

// The policy every page file is served with: the page talks to nothing but
// its own origin; the desktop core does the network.
inline constexpr const char* PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The page files embedded at build time ("index.html", ...).
std::optional<std::string_view> embedded_ui_file(std::string_view name);

namespace platform {

struct WindowOptions {
  // The page runs its scripted self-test, reports each step on stdout
  // (lines starting "self-test:") and the process exits when it is done.
  bool selfTest = false;
  // Where the self-test saves a screenshot of the screen (PNG); empty: none.
  std::string screenshotPath;
};

// Builds the window "main" on the embedded "index.html", serves `registry`
// to the page and runs the event loop until the window closes. Returns the
// process exit code.
int run_window_app(int argc, char** argv, CommandRegistry& registry, const WindowOptions& options);

}  // namespace platform
}  // namespace tavrine::shell
