// The receiving end of the sign-in redirect: listens once on 127.0.0.1 and
// returns the raw query string of the first GET /callback?... request, after
// answering it with a confirmation page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrine::shell {

class CommandRegistry;

inline constexpr std::chrono::milliseconds OAUTH_DEADLINE{300'000};
inline constexpr std::chrono::milliseconds OAUTH_POLL_INTERVAL{150};
inline constexpr std::size_t OAUTH_READ_BUFFER = 8192;

// The page shown in the browser after a successful redirect.
std::string_view oauth_success_page();

// Blocks until the callback arrives or the deadline passes; throws
// tavrine::Error with the user-facing text.
std::string oauth_listen(std::uint16_t port, std::chrono::milliseconds deadline = OAUTH_DEADLINE);

void register_oauth_commands(CommandRegistry& registry);

}  // namespace tavrine::shell
