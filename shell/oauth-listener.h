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
inline constexpr std::size_t OAUTH_READ_BUFFER = 8192;

// The page shown in the browser after a successful redirect.
std::string_view oauth_success_page();

// A listening socket on 127.0.0.1 and the wait for the redirect on it.
class OauthListener {
 public:
  // Binds and listens; port 0 takes a free port (see port()). Throws
  // tavrine::Error "port N: ..." when the port cannot be had.
  explicit OauthListener(std::uint16_t port);
  ~OauthListener();
  OauthListener(const OauthListener&) = delete;
  OauthListener& operator=(const OauthListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers requests until the callback arrives or the deadline passes and
  // returns the callback's raw query; throws tavrine::Error with the
  // user-facing text.
  std::string wait_for_callback(std::chrono::milliseconds deadline);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Listens on `port` until the callback arrives or the deadline passes.
std::string oauth_listen(std::uint16_t port, std::chrono::milliseconds deadline = OAUTH_DEADLINE);

void register_oauth_commands(CommandRegistry& registry);

}  // namespace tavrine::shell
