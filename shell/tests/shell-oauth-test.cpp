#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "base/testing/expect-error.h"
#include "shell/command-registry.h"
#include "shell/oauth-listener.h"

using namespace tavrine;
using namespace tavrine::shell;
using namespace std::chrono_literals;

namespace {

// Holds a port without listening on it: bound, it is never handed out for
// port 0 or an outgoing connection, and with SO_REUSEADDR on both sides
// (Linux) a listener can still bind it. Tests that listen on one number
// several times keep it reserved so no one else can take it in between.
class PortReservation {
 public:
  PortReservation() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~PortReservation() { ::close(fd_); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

int connectTo(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Sends `request` and returns everything the listener answers.
std::string roundTrip(std::uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "(no connection)";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

TEST(OauthListener, AnswersNonCallbacksWith404ThenReturnsTheRawQuery) {
  PortReservation reserved;
  ASSERT_NE(reserved.port(), 0);
  const std::uint16_t port = reserved.port();
  auto result = std::async(std::launch::async, [port] { return oauth_listen(port, 20s); });
  for (const char* request : {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "GET /callback HTTP/1.1\r\n\r\n",
                              "GET /callbackX?code=1 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                              "GET /callback/?code=1 HTTP/1.1\r\n\r\n", "GARBAGE\r\n"}) {
    EXPECT_EQ(roundTrip(port, request), NOT_FOUND) << request;
  }
  // A line longer than the read buffer is not a request we answer with the page.
  EXPECT_EQ(roundTrip(port, "GET /callback?" + std::string(9000, 'a') + " HTTP/1.1\r\n"), NOT_FOUND);

  const std::string answer =
      roundTrip(port, "GET /callback?code=a%20b%2Bc&state=xyz&error=access_denied HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string page(oauth_success_page());
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_EQ(result.get(), "code=a%20b%2Bc&state=xyz&error=access_denied");

  // The listening socket is closed once the call returns: the same port can
  // be listened on again.
  auto second = std::async(std::launch::async, [port] { return oauth_listen(port, 20s); });
  EXPECT_EQ(roundTrip(port, "POST /callback?x HTTP/1.0\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(second.get(), "x");
}

TEST(OauthListener, PortZeroReportsThePortItListensOn) {
  OauthListener listener(0);
  ASSERT_NE(listener.port(), 0);
  auto result = std::async(std::launch::async, [&] { return listener.wait_for_callback(20s); });
  roundTrip(listener.port(), "GET /callback?code=2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(result.get(), "code=2");
}

TEST(OauthListener, SuccessPageIsSelfContained) {
  // The browser shows it after leaving the sign-in site: nothing on it may
  // load from elsewhere or run.
  std::string_view page = oauth_success_page();
  EXPECT_EQ(page.substr(0, 15), "<!doctype html>");
  EXPECT_NE(page.find("</html>"), std::string_view::npos);
  for (const char* outside : {"://", "src=", "href=", "url(", "@import", "<script", "<link"})
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
}

TEST(OauthListener, SecondListenerOnTheSamePortFails) {
  OauthListener first(0);
  const std::string port = std::to_string(first.port());
  EXPECT_THROW_TYPED_TEXT(Error, OauthListener second(first.port()),
                          "port " + port + ": Address already in use (os error 98)");
  EXPECT_THROW_TYPED_TEXT(Error, oauth_listen(first.port(), 20s),
                          "port " + port + ": Address already in use (os error 98)");
  auto result = std::async(std::launch::async, [&] { return first.wait_for_callback(20s); });
  roundTrip(first.port(), "GET /callback?done HTTP/1.1\r\n\r\n");
  EXPECT_EQ(result.get(), "done");
}

TEST(OauthListener, DeadlinePassesEvenWithASilentClient) {
  OauthListener listener(0);
  auto started = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [&] { return listener.wait_for_callback(600ms); });
  int silent = connectTo(listener.port());  // connects and never sends a line
  EXPECT_THROW_TYPED_TEXT(Error, result.get(), "Timed out waiting for the login to finish");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  ::close(silent);
}

TEST(OauthListener, CommandRunsOnAWorker) {
  CommandRegistry registry;
  register_oauth_commands(registry);
  PortReservation reserved;
  ASSERT_NE(reserved.port(), 0);
  std::promise<CommandResult> answer;
  registry.dispatch("oauth_listen", {{"port", reserved.port()}},
                    [&](CommandResult r) { answer.set_value(std::move(r)); });
  // dispatch returned while the listener waits.
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  roundTrip(reserved.port(), "GET /callback?code=1 HTTP/1.1\r\n\r\n");
  CommandResult r = future.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "code=1");
}
