#include "base/websocket-client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/testing/expect-error.h"
#include "base/testing/loopback-websocket-server.h"

namespace tavrine {
namespace {

using namespace tavrine::testing::websocket;

using Op = WebSocketOpcode;
constexpr WebSocketMask kMask{0x12, 0x34, 0x56, 0x78};

std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out.append(reason);
}

TEST(WebSocketFrames, EncodeAndDecodeEveryLengthFormMaskedOrNot) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (masked ? " masked" : ""));
      std::string payload(size, 'x');
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
      const std::string wire =
          encodeWebSocketFrame(Op::Binary, payload, false, masked ? std::optional(kMask) : std::nullopt);
      const std::size_t header = (size < 126 ? 2 : size <= 65535 ? 4 : 10) + (masked ? 4 : 0);
      ASSERT_EQ(wire.size(), header + size);
      if (masked && size > 0) EXPECT_NE(wire.substr(header), payload);
      WebSocketFrameDecoder decoder(1 << 20, masked);
      // Fed in two parts: nothing until the last byte is in.
      decoder.feed(std::string_view(wire).substr(0, wire.size() - 1));
      EXPECT_FALSE(decoder.next());
      decoder.feed(std::string_view(wire).substr(wire.size() - 1));
      auto frame = decoder.next();
      ASSERT_TRUE(frame);
      EXPECT_FALSE(frame->fin);
      EXPECT_EQ(frame->opcode, Op::Binary);
      EXPECT_EQ(frame->payload, payload);
      EXPECT_FALSE(decoder.next());
    }
  }
}

TEST(WebSocketFrames, DecoderRefusesWhatBreaksTheProtocol) {
  struct Case {
    const char* name;
    std::string wire;
    std::uint16_t code;
    const char* text;
  };
  const Case cases[] = {
      {"reserved bit", std::string("\xC1\x00", 2), 1002, "reserved bits set"},
      {"unknown opcode", std::string("\x83\x00", 2), 1002, "unknown opcode 3"},
      {"masked server frame", encodeWebSocketFrame(Op::Text, "hi", true, kMask), 1002, "a masked frame"},
      {"fragmented ping", encodeWebSocketFrame(Op::Ping, "p", false), 1002, "a fragmented control frame"},
      {"long ping", encodeWebSocketFrame(Op::Ping, std::string(126, 'p')), 1002, "a control frame above 125 bytes"},
      // Refused from the header alone, before the payload arrives.
      {"above the limit", encodeWebSocketFrame(Op::Text, std::string(101, 'a')).substr(0, 4), 1009,
       "a frame of 101 bytes is above the limit of 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketFrameDecoder decoder(100);
    decoder.feed(c.wire);
    auto error = testing::thrownBy<WebSocketProtocolError>([&] { decoder.next(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->closeCode, c.code);
    EXPECT_EQ(std::string(error->what()), std::string("WebSocket protocol error: ") + c.text);
  }
}

TEST(WebSocketFrames, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketClient, HandshakeMessagesPingsAndTheServersClose) {
  std::string head;
  std::vector<WebSocketFrame> fromClient;
  {
    LoopbackServer server([&](int fd) {
      head = readHead(fd);
      // The first frame rides in the same packet as the answer's head.
      sendAll(fd,
              upgradeAnswer(head, "Sec-WebSocket-Protocol: tavrine\r\n") + encodeWebSocketFrame(Op::Text, "welcome"));
      WebSocketFrameDecoder decoder(1 << 20, true);
      sendAll(fd, encodeWebSocketFrame(Op::Ping, "p1"));
      if (auto pong = readClientFrame(fd, decoder)) fromClient.push_back(*pong);
      // A fragmented message with a ping between its parts.
      sendAll(fd, encodeWebSocketFrame(Op::Text, "Hel", false) + encodeWebSocketFrame(Op::Ping, "p2") +
                      encodeWebSocketFrame(Op::Continuation, "lo", false) +
                      encodeWebSocketFrame(Op::Continuation, std::string(70000, '!'), true));
      for (int i = 0; i < 2; ++i)
        if (auto frame = readClientFrame(fd, decoder)) fromClient.push_back(*frame);
      sendAll(fd, encodeWebSocketFrame(Op::Close, closePayload(1001, "going away")));
      if (auto frame = readClientFrame(fd, decoder)) fromClient.push_back(*frame);
    });
    WebSocketOptions options;
    options.protocols = {"tavrine", "bearer.cGFzcw"};
    options.headers.set("X-Test", "yes");
    WebSocketClient ws(server.url("/api/sessions/s1/ws?since=999999999"), options);
    ws.open();
    EXPECT_EQ(ws.protocol(), "tavrine");
    auto first = ws.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "welcome");
    EXPECT_FALSE(first->binary);
    auto second = ws.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data, "Hello" + std::string(70000, '!'));
    ws.sendText("from the client");
    EXPECT_FALSE(ws.receive());
    EXPECT_EQ(ws.peerCloseCode(), 1001);
    EXPECT_FALSE(ws.receive());  // stays ended
  }                              // the server has read everything the client sent

  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /api/sessions/s1/ws?since=999999999 HTTP/1.1");
  EXPECT_EQ(headerValue(head, "Upgrade"), "websocket");
  EXPECT_EQ(headerValue(head, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(headerValue(head, "Sec-WebSocket-Protocol"), "tavrine, bearer.cGFzcw");
  EXPECT_EQ(headerValue(head, "X-Test"), "yes");
  ASSERT_EQ(fromClient.size(), 4u);
  EXPECT_EQ(fromClient[0].opcode, Op::Pong);
  EXPECT_EQ(fromClient[0].payload, "p1");
  EXPECT_EQ(fromClient[1].opcode, Op::Pong);
  EXPECT_EQ(fromClient[1].payload, "p2");
  EXPECT_EQ(fromClient[2].opcode, Op::Text);
  EXPECT_EQ(fromClient[2].payload, "from the client");
  EXPECT_EQ(closeCodeOf(fromClient[3]), 1001);
}

TEST(WebSocketClient, OpenFailsOnAnAnswerThatIsNoUpgrade) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    const char* error;
  };
  const Case cases[] = {
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 401 Unauthorized\r\n\r\n"); },
       "WebSocket handshake refused (401)"},
      {"wrong accept",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzJ1x0YzmWzo=\r\n\r\n");
       },
       "WebSocket handshake failed: wrong Sec-WebSocket-Accept"},
      {"protocol not offered",
       [](const std::string& head) { return upgradeAnswer(head, "Sec-WebSocket-Protocol: other\r\n"); },
       "WebSocket handshake failed: the server chose a subprotocol that was not offered"},
      {"closed", [](const std::string&) { return std::string("HTTP/1.1 101 Swi"); },
       "WebSocket handshake failed: the connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](int fd) { sendAll(fd, c.answer(readHead(fd))); });
    WebSocketClient ws(server.url(), {.protocols = {"tavrine"}});
    EXPECT_THROW_TEXT(ws.open(), c.error);
  }
  LoopbackServer refused([](int fd) { sendAll(fd, "HTTP/1.1 403 Forbidden\r\n\r\n"); });
  WebSocketClient ws(refused.url());
  auto error = testing::thrownBy<HttpError>([&] { ws.open(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), 403);
}

TEST(WebSocketClient, CloseFromAnotherThreadEndsAWaitingReceive) {
  // The server answers the close frame, or never does (the client then
  // gives up after its close time-out).
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered" : "unanswered");
    std::uint16_t received = 0;
    {
      LoopbackServer server([&](int fd) {
        sendAll(fd, upgradeAnswer(readHead(fd)));
        WebSocketFrameDecoder decoder(1 << 20, true);
        auto frame = readClientFrame(fd, decoder);
        received = closeCodeOf(frame);
        if (answers && frame) sendAll(fd, encodeWebSocketFrame(Op::Close, frame->payload));
        if (!answers) readClientFrame(fd, decoder);  // until the client hangs up
      });
      WebSocketClient ws(server.url(), {.closeTimeoutMs = 200});
      ws.open();
      std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ws.close(1000, "done");
      });
      EXPECT_FALSE(ws.receive());
      closer.join();
      EXPECT_EQ(ws.peerCloseCode(), answers ? 1000 : 1006);
    }  // the client hangs up before the server's thread is joined
    EXPECT_EQ(received, 1000);
  }
}

TEST(WebSocketClient, APeerThatBreaksTheProtocolIsClosedWithTheCode) {
  struct Case {
    const char* name;
    std::string frames;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"masked frame", encodeWebSocketFrame(Op::Text, "x", true, kMask), 1002},
      {"text not UTF-8", encodeWebSocketFrame(Op::Text, "\xC3\x28"), 1007},
      {"stray continuation", encodeWebSocketFrame(Op::Continuation, "x"), 1002},
      {"message above the limit",
       encodeWebSocketFrame(Op::Text, std::string(60, 'a'), false) +
           encodeWebSocketFrame(Op::Continuation, std::string(60, 'a')),
       1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t received = 0;
    {
      LoopbackServer server([&](int fd) {
        sendAll(fd, upgradeAnswer(readHead(fd)) + c.frames);
        WebSocketFrameDecoder decoder(1 << 20, true);
        received = closeCodeOf(readClientFrame(fd, decoder));
      });
      WebSocketClient ws(server.url(), {.maxMessageBytes = 100, .closeTimeoutMs = 100});
      ws.open();
      auto error = testing::thrownBy<WebSocketProtocolError>([&] { ws.receive(); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->closeCode, c.code);
      EXPECT_FALSE(ws.receive());
    }
    EXPECT_EQ(received, c.code);
  }
}

TEST(WebSocketClient, AConnectionLostWithoutACloseFrameEndsReceiving) {
  LoopbackServer server([](int fd) { sendAll(fd, upgradeAnswer(readHead(fd)) + encodeWebSocketFrame(Op::Text, "a")); });
  WebSocketClient ws(server.url());
  ws.open();
  EXPECT_EQ(ws.receive()->data, "a");
  EXPECT_FALSE(ws.receive());
  EXPECT_EQ(ws.peerCloseCode(), 1006);
}

}  // namespace
}  // namespace tavrine
