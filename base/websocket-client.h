// A WebSocket client (RFC 6455) over a connection libcurl opens and hands
// over (CURLOPT_CONNECT_ONLY), so TLS, time-outs and proxies are curl's and
// the bytes on the wire are ours: the opening handshake with its offered
// subprotocols, masked client frames, fragmented messages reassembled,
// pings answered, and the closing handshake from either side.
//
// The framing is public for tests: an encoder and an incremental decoder.
#pragma once

#if defined(__wasm__)
#error "the runner's sockets are the platform's"
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http.h"

namespace tavrine {

enum class WebSocketOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

struct WebSocketFrame {
  bool fin = true;
  WebSocketOpcode opcode = WebSocketOpcode::Text;
  std::string payload;  // unmasked
};

// A peer that broke the protocol; `closeCode` is the code to close with
// (1002 protocol error, 1007 invalid text, 1009 too big).
class WebSocketProtocolError : public Error {
 public:
  WebSocketProtocolError(std::uint16_t closeCode, const std::string& message)
      : Error("WebSocket protocol error: " + message), closeCode(closeCode) {}
  std::uint16_t closeCode;
};

using WebSocketMask = std::array<std::uint8_t, 4>;

// One frame on the wire; with a mask (every client frame) the payload is
// masked with it.
std::string encodeWebSocketFrame(WebSocketOpcode opcode, std::string_view payload, bool fin = true,
                                 std::optional<WebSocketMask> mask = std::nullopt);

// Splits a byte stream into frames. `masked` says whether frames must be
// masked (what a server reads) or must not be (what a client reads).
class WebSocketFrameDecoder {
 public:
  explicit WebSocketFrameDecoder(std::size_t maxPayload, bool masked = false)
      : maxPayload_(maxPayload), masked_(masked) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, nullopt until one is complete. Throws
  // WebSocketProtocolError for reserved bits, unknown opcodes, the wrong
  // masking, a fragmented or oversized control frame, or a payload above
  // the limit (checked from the header, before the payload arrives).
  std::optional<WebSocketFrame> next();

 private:
  std::string buffer_;
  std::size_t maxPayload_;
  bool masked_;
};

// The Sec-WebSocket-Accept value a server answers to `key`.
std::string webSocketAccept(std::string_view key);

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

struct WebSocketOptions {
  // Offered in Sec-WebSocket-Protocol, in this order.
  std::vector<std::string> protocols;
  // Sent with the opening request (authorization, origin...).
  HttpHeaders headers;
  std::int64_t connectTimeoutMs = 30000;
  // A message (all its fragments) above this fails with close code 1009.
  std::size_t maxMessageBytes = 16 * 1024 * 1024;
  // How long a closing side waits for the peer's close frame.
  std::int64_t closeTimeoutMs = 1000;
};

// One connection. `receive` belongs to one thread; `sendText`, `ping` and
// `close` may be called from any thread, and `close` wakes a `receive` that
// is waiting.
class WebSocketClient {
 public:
  // ws://, wss://, http:// or https:// (the last two as ws and wss).
  WebSocketClient(std::string url, WebSocketOptions options = {});
  // Drops the connection (without a closing handshake unless one was done).
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and performs the opening handshake. Throws HttpError with the
  // status when the server answers other than 101, Error for a failed
  // connection or handshake, and AbortError when `close` came first.
  void open();
  // The subprotocol the server chose ("" when none).
  const std::string& protocol() const { return protocol_; }

  // Blocks for the next text or binary message, answering pings on the way.
  // Answers nullopt once the connection is closed (the peer's close frame,
  // `close`, or the connection lost). Throws WebSocketProtocolError after
  // closing with its code when the peer breaks the protocol.
  std::optional<WebSocketMessage> receive();

  void sendText(std::string_view text);
  void ping(std::string_view payload = {});
  // Sends the close frame (once) and wakes `receive`, which then waits up
  // to closeTimeoutMs for the peer's close frame.
  void close(std::uint16_t code = 1000, std::string_view reason = {});

  // The peer's close code: from its close frame, 1005 when it had none,
  // 1006 when the connection ended without one.
  std::optional<std::uint16_t> peerCloseCode() const { return peerCloseCode_; }

 private:
  struct Connection;
  enum class ReadResult { Data, End, Woken, TimedOut };
  // Appends what has arrived to `out`, waiting while nothing has (until the
  // wake pipe fires or the steady clock reaches `deadlineMs`). A lost
  // connection counts as its end.
  ReadResult readRaw(std::string& out, std::optional<std::int64_t> deadlineMs);
  void sendFrame(WebSocketOpcode opcode, std::string_view payload);
  void sendAllLocked(std::string_view bytes);
  void wake();
  // Ends receiving: what `receive` answers from then on.
  std::optional<WebSocketMessage> ended(std::uint16_t peerCode);

  std::string url_;
  WebSocketOptions options_;
  std::unique_ptr<Connection> conn_;
  std::mutex ioMutex_;  // every use of the curl handle
  std::atomic<bool> closing_{false};
  bool closeSent_ = false;  // under ioMutex_
  std::int64_t closeDeadlineMs_ = 0;
  bool opened_ = false;
  bool ended_ = false;  // receive's own
  std::optional<std::uint16_t> peerCloseCode_;
  std::string protocol_;
  WebSocketFrameDecoder decoder_;
  std::optional<WebSocketMessage> partial_;
};

}  // namespace tavrine
