// The application's identity and the shell's own command set, shared by the
// window and by the scripting entry (`tavrine --invoke NAME 'JSON-ARGS'`).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/version.h"

namespace tavrine::shell {

class CommandRegistry;

inline constexpr std::string_view PRODUCT_NAME = "Tavrine";
inline constexpr std::string_view APP_VERSION = TAVRINE_VERSION;
inline constexpr std::string_view PACKAGE_NAME = "tavrine-mac";
// Never change: keychain items are found again through it.
inline constexpr std::string_view BUNDLE_IDENTIFIER = "dev.tavrine.desktop";

// The keychain service name: the bundle identifier's first two labels.
std::string keychain_service_name();

// Registers the workspace-root, secret, sign-in listener and facility
// (facilities.h) commands.
void register_shell_commands(CommandRegistry& registry);

// Runs one command without a window: prints its JSON result on `out` and
// returns 0, or prints the error text on `err` and returns 1.
int run_invoke(const CommandRegistry& registry, const std::string& name, const std::string& argsText, std::ostream& out,
               std::ostream& err);

}  // namespace tavrine::shell
