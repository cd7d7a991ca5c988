#include "shell/oauth-listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "shell/command-registry.h"

namespace tavrine::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a connected client may take to send its request line, so a
// silent connection cannot hold the listener past its deadline.
constexpr milliseconds MAX_REQUEST_WAIT{10'000};

constexpr std::string_view SUCCESS_PAGE =
    "<!doctype html>\n<html lang=\"en\"><head><meta "
    "charset=\"utf-8\"><title>Tavrine</"
    "title><style>body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#15110d;"
    "color:#f2ece3;font-family:ui-sans-serif,system-ui,sans-serif;text-align:center}.card{max-width:420px;padding:2rem}"
    ".mark{font-size:2.2rem;color:#3fb950;margin-bottom:1rem}h1{font-size:1.4rem;margin:0 0 "
    ".5rem}p{color:#a99d8c;line-height:1.5}</style></head><body><div class=\"card\"><div "
    "class=\"mark\">&#10003;</div><h1>You're logged in</h1><p>Head back to the <strong>Tavrine</strong> app &mdash; it "
    "picked this up automatically. You can close this tab.</p></div></body></html>\n";
constexpr std::string_view NOT_FOUND_RESPONSE =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to do
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the exchange so the client reads the whole answer: no more writes,
// then whatever the client still sends is drained briefly before closing
// (closing with unread input would reset the connection).
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
}

// Reads up to and including the first line feed, at most OAUTH_READ_BUFFER
// bytes. nullopt when the read fails or times out.
std::optional<std::string> readRequestLine(int fd, milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char buf[OAUTH_READ_BUFFER];
  while (line.size() < OAUTH_READ_BUFFER) {
    ssize_t n = ::recv(fd, buf, OAUTH_READ_BUFFER - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl + 1);
      return line;
    }
  }
  // End of input before a line feed: the line is what arrived. A line that
  // fills the buffer without ending is not a request we answer.
  if (line.size() >= OAUTH_READ_BUFFER) return std::string();
  return line;
}

// The second white-space separated word of the line.
std::string_view requestTarget(std::string_view line) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (word == 1) return line.substr(start, i - start);
  }
  return {};
}

}  // namespace

std::string_view oauth_success_page() { return SUCCESS_PAGE; }

OauthListener::OauthListener(std::uint16_t port) {
  const std::string portText = "port " + std::to_string(port) + ": ";
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw Error(portText + osErrorText(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd_);
    throw Error(portText + osErrorText(err));
  }
  port_ = ntohs(addr.sin_port);
}

OauthListener::~OauthListener() { ::close(fd_); }

std::string OauthListener::wait_for_callback(milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    // Sleep in poll until a client connects or the deadline passes (rounded
    // up, so a wake-up just before the deadline does not spin).
    auto now = Clock::now();
    if (now >= end) throw Error("Timed out waiting for the login to finish");
    auto left = std::chrono::ceil<milliseconds>(end - now);
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) throw Error(osErrorText(errno));
    if (ready <= 0) continue;

    // The client may be gone again by now; the socket does not block.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      throw Error(osErrorText(err));
    }
    UniqueFd conn(c);
    auto wait = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    auto line = readRequestLine(conn.get(), std::clamp(wait, milliseconds(100), MAX_REQUEST_WAIT));
    // An unreadable or non-UTF-8 line is a failed read: drop the connection.
    if (!line || !isValidUtf8(*line)) continue;
    std::string_view target = requestTarget(*line);
    if (target.size() >= 10 && target.substr(0, 9) == "/callback" && target[9] == '?') {
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(SUCCESS_PAGE.size()) + "\r\nConnection: close\r\n\r\n";
      response += SUCCESS_PAGE;
      sendAll(conn.get(), response);
      finish(conn.get());
      return std::string(target.substr(10));
    }
    sendAll(conn.get(), NOT_FOUND_RESPONSE);
    finish(conn.get());
  }
}

std::string oauth_listen(std::uint16_t port, milliseconds deadline) {
  return OauthListener(port).wait_for_callback(deadline);
}

void register_oauth_commands(CommandRegistry& registry) {
  registry.addBlocking("oauth_listen",
                       [](const Json& args) -> OrderedJson { return oauth_listen(argU16(args, "port")); });
}

}  // namespace tavrine::shell
