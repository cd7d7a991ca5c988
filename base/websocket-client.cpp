#include "base/websocket-client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine {
namespace {

constexpr std::string_view ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t MAX_HANDSHAKE_BYTES = 64 * 1024;
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
constexpr std::int64_t SEND_TIMEOUT_MS = 30000;

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isKnownOpcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (lowerAscii(trimAscii(value.substr(start, comma - start))) == token) return true;
    start = comma + 1;
  }
  return false;
}

void ensureCurl() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) throw Error("WebSocket connection failed: cannot start libcurl");
}

int abortWhenClosing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::string encodeWebSocketFrame(WebSocketOpcode opcode, std::string_view payload, bool fin,
                                 std::optional<WebSocketMask> mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  for (std::uint8_t b : *mask) out.push_back(static_cast<char>(b));
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]));
  return out;
}

std::optional<WebSocketFrame> WebSocketFrameDecoder::next() {
  const std::size_t avail = buffer_.size();
  if (avail < 2) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
  const std::uint8_t b0 = byte(0), b1 = byte(1);
  if (b0 & 0x70) throw WebSocketProtocolError(1002, "reserved bits set");
  const std::uint8_t op = b0 & 0x0F;
  if (!isKnownOpcode(op)) throw WebSocketProtocolError(1002, "unknown opcode " + std::to_string(op));
  const bool fin = b0 & 0x80;
  const bool masked = b1 & 0x80;
  if (masked != masked_) throw WebSocketProtocolError(1002, masked ? "a masked frame" : "an unmasked frame");
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    if (avail < 4) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (avail < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    if (length >> 63) throw WebSocketProtocolError(1002, "invalid frame length");
    header = 10;
  }
  if (op >= 0x8) {
    if (!fin) throw WebSocketProtocolError(1002, "a fragmented control frame");
    if (length > MAX_CONTROL_PAYLOAD) throw WebSocketProtocolError(1002, "a control frame above 125 bytes");
  } else if (length > maxPayload_) {
    throw WebSocketProtocolError(
        1009, "a frame of " + std::to_string(length) + " bytes is above the limit of " + std::to_string(maxPayload_));
  }
  std::size_t maskAt = header;
  if (masked) header += 4;
  if (avail < header || avail - header < length) return std::nullopt;
  WebSocketFrame frame;
  frame.fin = fin;
  frame.opcode = static_cast<WebSocketOpcode>(op);
  frame.payload = buffer_.substr(header, static_cast<std::size_t>(length));
  if (masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer_[maskAt + i % 4];
  buffer_.erase(0, header + static_cast<std::size_t>(length));
  return frame;
}

std::string webSocketAccept(std::string_view key) {
  const std::string input = std::string(key) + std::string(ACCEPT_GUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw Error("WebSocket handshake failed: SHA-1 is unavailable");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct WebSocketClient::Connection {
  CURL* easy = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  int wakeRead = -1;
  int wakeWrite = -1;
  ~Connection() {
    if (easy) curl_easy_cleanup(easy);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }
};

WebSocketClient::WebSocketClient(std::string url, WebSocketOptions options)
    : url_(std::move(url)), options_(std::move(options)), decoder_(options_.maxMessageBytes) {
  conn_ = std::make_unique<Connection>();
  int fds[2];
  if (::pipe(fds) != 0) throw Error("WebSocket connection failed: " + errnoText(errno));
  conn_->wakeRead = fds[0];
  conn_->wakeWrite = fds[1];
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::wake() {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(conn_->wakeWrite, &b, 1);
}

void WebSocketClient::open() {
  ensureCurl();
  std::string target = url_;
  if (target.rfind("ws://", 0) == 0)
    target = "http://" + target.substr(5);
  else if (target.rfind("wss://", 0) == 0)
    target = "https://" + target.substr(6);
  auto parts = parseUrlStrict(target);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
    throw Error("WebSocket connection failed: not a ws or wss address: " + url_);
  if (closing_) throw AbortError();

  CURL* e = curl_easy_init();
  if (!e) throw Error("WebSocket connection failed: cannot start a transfer");
  conn_->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Through a proxy the connection must be a tunnel: the upgrade request
  // and the frames are ours end to end.
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, abortWhenClosing);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &closing_);
  const CURLcode rc = curl_easy_perform(e);
  if (closing_) throw AbortError();
  if (rc != CURLE_OK) throw Error(std::string("WebSocket connection failed: ") + curl_easy_strerror(rc));
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &conn_->socket) != CURLE_OK || conn_->socket == CURL_SOCKET_BAD)
    throw Error("WebSocket connection failed: no socket");

  const std::string key = base64Encode(randomBytes(16));
  std::string request = "GET " + parts->target + " HTTP/1.1\r\nHost: " + parts->host;
  if (parts->port) request += ":" + std::to_string(*parts->port);
  request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
             "\r\n";
  if (!options_.protocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    for (std::size_t i = 0; i < options_.protocols.size(); ++i) request += (i ? ", " : "") + options_.protocols[i];
    request += "\r\n";
  }
  for (const auto& [name, value] : options_.headers.entries()) request += name + ": " + value + "\r\n";
  request += "\r\n";
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    sendAllLocked(request);
  }

  // The answer's head; bytes after it are the first frames.
  std::string head;
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > MAX_HANDSHAKE_BYTES) throw Error("WebSocket handshake failed: the answer's head is too large");
    if (closing_) throw AbortError();
    const std::int64_t deadline = steadyMs() + options_.connectTimeoutMs;
    const ReadResult r = readRaw(head, deadline);
    if (r == ReadResult::End) throw Error("WebSocket handshake failed: the connection closed");
    if (r == ReadResult::TimedOut) throw Error("WebSocket handshake failed: no answer");
  }
  decoder_.feed(std::string_view(head).substr(end + 4));
  head.resize(end);

  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  int status = 0;
  if (statusLine.rfind("HTTP/1.1 ", 0) == 0 && statusLine.size() >= 12)
    for (std::size_t i = 9; i < 12 && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i)
      status = status * 10 + (statusLine[i] - '0');
  if (status != 101) throw HttpError(status, "WebSocket handshake refused (" + std::to_string(status) + ")");
  HttpHeaders headers;
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line =
        std::string_view(head).substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      headers.append(std::string(trimAscii(line.substr(0, colon))), std::string(trimAscii(line.substr(colon + 1))));
  }
  if (lowerAscii(headers.get("upgrade").value_or("")) != "websocket" ||
      !hasToken(headers.get("connection").value_or(""), "upgrade"))
    throw Error("WebSocket handshake failed: the server did not upgrade the connection");
  if (headers.get("sec-websocket-accept") != webSocketAccept(key))
    throw Error("WebSocket handshake failed: wrong Sec-WebSocket-Accept");
  if (headers.has("sec-websocket-extensions"))
    throw Error("WebSocket handshake failed: the server chose an extension that was not offered");
  protocol_ = headers.get("sec-websocket-protocol").value_or("");
  if (!protocol_.empty() &&
      std::find(options_.protocols.begin(), options_.protocols.end(), protocol_) == options_.protocols.end())
    throw Error("WebSocket handshake failed: the server chose a subprotocol that was not offered");
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    opened_ = true;
  }
  // A close that came before the connection counted as open sent nothing.
  if (closing_) throw AbortError();
}

WebSocketClient::ReadResult WebSocketClient::readRaw(std::string& out, std::optional<std::int64_t> deadlineMs) {
  char buf[64 * 1024];
  bool got = false;
  for (;;) {
    std::size_t n = 0;
    CURLcode rc;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      rc = curl_easy_recv(conn_->easy, buf, sizeof buf, &n);
    }
    if (rc == CURLE_OK && n > 0) {
      out.append(buf, n);
      got = true;
      // Read on until the socket has nothing more: TLS may hold decrypted
      // bytes that a poll on the socket would not announce.
      if (out.size() < 1024 * 1024) continue;
      return ReadResult::Data;
    }
    if (got) return ReadResult::Data;
    if (rc == CURLE_OK) return ReadResult::End;
    if (rc != CURLE_AGAIN) return ReadResult::End;
    int timeout = -1;
    if (deadlineMs) {
      const std::int64_t left = *deadlineMs - steadyMs();
      if (left <= 0) return ReadResult::TimedOut;
      timeout = static_cast<int>(std::min<std::int64_t>(left, 60000));
    }
    pollfd fds[2] = {{static_cast<int>(conn_->socket), POLLIN, 0}, {conn_->wakeRead, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return ReadResult::End;
    if (fds[1].revents & POLLIN) {
      drain(conn_->wakeRead);
      return ReadResult::Woken;
    }
  }
}

void WebSocketClient::sendAllLocked(std::string_view bytes) {
  const std::int64_t deadline = steadyMs() + SEND_TIMEOUT_MS;
  while (!bytes.empty()) {
    std::size_t sent = 0;
    const CURLcode rc = curl_easy_send(conn_->easy, bytes.data(), bytes.size(), &sent);
    if (rc == CURLE_OK) {
      bytes.remove_prefix(sent);
      continue;
    }
    if (rc != CURLE_AGAIN) throw Error(std::string("WebSocket send failed: ") + curl_easy_strerror(rc));
    const std::int64_t left = deadline - steadyMs();
    if (left <= 0) throw Error("WebSocket send failed: timed out");
    pollfd fd{static_cast<int>(conn_->socket), POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      throw Error("WebSocket send failed: " + errnoText(errno));
  }
}

void WebSocketClient::sendFrame(WebSocketOpcode opcode, std::string_view payload) {
  WebSocketMask mask;
  randomBytes(mask.data(), mask.size());
  const std::string frame = encodeWebSocketFrame(opcode, payload, true, mask);
  std::lock_guard<std::mutex> lock(ioMutex_);
  if (!opened_) throw Error("WebSocket is not open");
  if (closeSent_) throw Error("WebSocket is closing");
  sendAllLocked(frame);
}

void WebSocketClient::sendText(std::string_view text) { sendFrame(WebSocketOpcode::Text, text); }

void WebSocketClient::ping(std::string_view payload) {
  if (payload.size() > MAX_CONTROL_PAYLOAD) throw Error("WebSocket ping payload is above 125 bytes");
  sendFrame(WebSocketOpcode::Ping, payload);
}

void WebSocketClient::close(std::uint16_t code, std::string_view reason) {
  closing_ = true;
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (opened_ && !closeSent_) {
      closeSent_ = true;
      closeDeadlineMs_ = steadyMs() + options_.closeTimeoutMs;
      std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      payload.append(cutUtf8(reason, MAX_CONTROL_PAYLOAD - 2));
      WebSocketMask mask;
      randomBytes(mask.data(), mask.size());
      try {
        sendAllLocked(encodeWebSocketFrame(WebSocketOpcode::Close, payload, true, mask));
      } catch (const std::exception&) {
        closeDeadlineMs_ = 0;  // nothing to wait for
      }
    }
  }
  wake();
}

std::optional<WebSocketMessage> WebSocketClient::ended(std::uint16_t peerCode) {
  ended_ = true;
  if (!peerCloseCode_) peerCloseCode_ = peerCode;
  partial_.reset();
  return std::nullopt;
}

std::optional<WebSocketMessage> WebSocketClient::receive() {
  if (ended_ || !opened_) return std::nullopt;
  for (;;) {
    std::optional<WebSocketFrame> frame;
    try {
      frame = decoder_.next();
      if (frame && frame->opcode == WebSocketOpcode::Close && frame->payload.size() == 1)
        throw WebSocketProtocolError(1002, "a close frame of one byte");
      if (frame && frame->opcode == WebSocketOpcode::Continuation && !partial_)
        throw WebSocketProtocolError(1002, "a continuation frame without a message");
      if (frame && (frame->opcode == WebSocketOpcode::Text || frame->opcode == WebSocketOpcode::Binary) && partial_)
        throw WebSocketProtocolError(1002, "a new message inside a fragmented one");
      if (frame && frame->opcode == WebSocketOpcode::Continuation &&
          partial_->data.size() + frame->payload.size() > options_.maxMessageBytes)
        throw WebSocketProtocolError(
            1009, "a message above the limit of " + std::to_string(options_.maxMessageBytes) + " bytes");
    } catch (const WebSocketProtocolError& e) {
      close(e.closeCode);
      ended(1006);
      throw;
    }
    if (frame) {
      switch (frame->opcode) {
        case WebSocketOpcode::Ping: {
          WebSocketMask mask;
          randomBytes(mask.data(), mask.size());
          std::lock_guard<std::mutex> lock(ioMutex_);
          if (!closeSent_) {
            try {
              sendAllLocked(encodeWebSocketFrame(WebSocketOpcode::Pong, frame->payload, true, mask));
            } catch (const std::exception&) {
              return ended(1006);
            }
          }
          continue;
        }
        case WebSocketOpcode::Pong: continue;
        case WebSocketOpcode::Close: {
          std::uint16_t code = 1005;
          if (frame->payload.size() >= 2)
            code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame->payload[0]) << 8) |
                                              static_cast<std::uint8_t>(frame->payload[1]));
          bool echo = false;
          {
            std::lock_guard<std::mutex> lock(ioMutex_);
            echo = !closeSent_;
          }
          // The answer echoes the peer's code; a close without one is
          // answered without one.
          if (echo) {
            if (code == 1005) {
              std::lock_guard<std::mutex> lock(ioMutex_);
              closeSent_ = true;
              WebSocketMask mask;
              randomBytes(mask.data(), mask.size());
              try {
                sendAllLocked(encodeWebSocketFrame(WebSocketOpcode::Close, {}, true, mask));
              } catch (const std::exception&) {
              }
            } else {
              close(code);
            }
          }
          return ended(code);
        }
        default: {
          const bool binary = frame->opcode == WebSocketOpcode::Binary;
          if (frame->opcode != WebSocketOpcode::Continuation) partial_ = WebSocketMessage{binary, {}};
          partial_->data += frame->payload;
          if (!frame->fin) continue;
          WebSocketMessage message = std::move(*partial_);
          partial_.reset();
          if (!message.binary && !isValidUtf8(message.data)) {
            close(1007);
            ended(1006);
            throw WebSocketProtocolError(1007, "a text message that is not UTF-8");
          }
          return message;
        }
      }
    }
    bool closing = false;
    std::int64_t deadline = 0;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      closing = closeSent_;
      deadline = closeDeadlineMs_;
    }
    if (closing && steadyMs() >= deadline) return ended(1006);
    if (closing_ && !closing) return ended(1006);  // closed with nothing sent
    std::string bytes;
    const ReadResult r = readRaw(bytes, closing ? std::optional<std::int64_t>(deadline) : std::nullopt);
    if (r == ReadResult::End) return ended(1006);
    if (!bytes.empty()) decoder_.feed(bytes);
  }
}

}  // namespace tavrine
