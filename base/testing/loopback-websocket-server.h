// A WebSocket server on loopback for tests: one connection, driven by a
// script that gets the accepted socket, and the helpers such a script uses
// (the opening handshake, frames in both directions).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/websocket-client.h"

namespace tavrine::testing::websocket {

// A loopback server for one connection: `script` gets the accepted socket.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~LoopbackServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string url(const std::string& path = "/socket") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

inline std::string headerValue(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// The 101 answer to `head`; `extra` holds further header lines.
inline std::string upgradeAnswer(const std::string& head, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         webSocketAccept(headerValue(head, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
}

// The next frame the client sent (client frames must be masked).
inline std::optional<WebSocketFrame> readClientFrame(int fd, WebSocketFrameDecoder& decoder) {
  for (;;) {
    if (auto frame = decoder.next()) return frame;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// The code of a close frame (0 for anything else).
inline std::uint16_t closeCodeOf(const std::optional<WebSocketFrame>& frame) {
  if (!frame || frame->opcode != WebSocketOpcode::Close || frame->payload.size() < 2) return 0;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame->payload[0]) << 8) |
                                    static_cast<std::uint8_t>(frame->payload[1]));
}

}  // namespace tavrine::testing::websocket
