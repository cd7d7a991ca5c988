#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "shell/command-registry.h"
#include "shell/oauth-listener.h"

using namespace tavrine;
using namespace tavrine::shell;
using namespace std::chrono_literals;

namespace {

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

std::string errorOf(std::future<std::string>& f) {
  try {
    return "(returned " + f.get() + ")";
  } catch (const Error& e) {
    return e.what();
  }
}

}  // namespace

TEST(OauthListener, AnswersNonCallbacksWith404ThenReturnsTheRawQuery) {
  const std::uint16_t port = freePort();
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

  // The port is released once the command returns.
  auto second = std::async(std::launch::async, [port] { return oauth_listen(port, 20s); });
  EXPECT_EQ(roundTrip(port, "POST /callback?x HTTP/1.0\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(second.get(), "x");
}

TEST(OauthListener, SuccessPage) {
  std::string_view page = oauth_success_page();
  EXPECT_EQ(page.size(), 663u);
  for (const char* part : {"<title>Tavrine</title>", "charset=\"utf-8\"", "&#10003;", "<h1>You're logged in</h1>",
                           "Head back to the <strong>Tavrine</strong> app &mdash; it picked this up automatically. "
                           "You can close this tab.",
                           "background:#15110d", "color:#3fb950", "max-width:420px"}) {
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  }
}

TEST(OauthListener, SecondListenerOnTheSamePortFails) {
  const std::uint16_t port = freePort();
  auto first = std::async(std::launch::async, [port] { return oauth_listen(port, 20s); });
  ASSERT_EQ(roundTrip(port, "GET /ready HTTP/1.1\r\n\r\n"), NOT_FOUND);  // first is listening
  auto second = std::async(std::launch::async, [port] { return oauth_listen(port, 20s); });
  EXPECT_EQ(errorOf(second), "port " + std::to_string(port) + ": Address already in use (os error 98)");
  roundTrip(port, "GET /callback?done HTTP/1.1\r\n\r\n");
  EXPECT_EQ(first.get(), "done");
}

TEST(OauthListener, DeadlinePassesEvenWithASilentClient) {
  const std::uint16_t port = freePort();
  auto result = std::async(std::launch::async, [port] { return oauth_listen(port, 600ms); });
  int silent = connectTo(port);  // connects and never sends a line
  EXPECT_EQ(errorOf(result), "Timed out waiting for the login to finish");
  ::close(silent);
}

TEST(OauthListener, CommandRunsOnAWorker) {
  CommandRegistry registry;
  register_oauth_commands(registry);
  const std::uint16_t port = freePort();
  std::promise<CommandResult> answer;
  registry.dispatch("oauth_listen", {{"port", port}}, [&](CommandResult r) { answer.set_value(std::move(r)); });
  // dispatch returned while the listener waits.
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  roundTrip(port, "GET /callback?code=1 HTTP/1.1\r\n\r\n");
  CommandResult r = future.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "code=1");
}
