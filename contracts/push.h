// The runner's WebSocket push protocol: event shapes, their parser, and the
// bearer subprotocol that carries the password from browsers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"  // SequencedMessage holds a Json by value

namespace tavrine {

inline constexpr const char* WS_PROTOCOL = "tavrine";
inline constexpr const char* WS_BEARER_PREFIX = "bearer.";
inline constexpr std::array<const char*, 5> PUSH_EVENT_TYPES = {"welcome", "message", "status", "delta",
                                                                "sessions_changed"};
// Sockets are receive-only except for this keep-alive exchange.
inline constexpr const char* WS_PING_FRAME = "ping";
inline constexpr const char* WS_PONG_FRAME = "pong";
// The `since` the desktop passes when it only wants live fragments.
inline constexpr std::int64_t WS_LIVE_ONLY_SINCE = 999999999;

struct PendingApproval {
  std::string id;
  std::string name;
  std::string arguments;
};

// A session's status as pushed to clients.
struct StatusUpdate {
  std::string status;  // "queued", "running", "awaiting_approval", ...
  std::int64_t turns = 0;
  std::optional<std::string> error;
  std::optional<std::string> finalMessage;
  std::optional<PendingApproval> pendingApproval;  // only while awaiting approval
  std::optional<std::string> billing;
  std::optional<std::string> modelId;
};
Json toJson(const StatusUpdate& update);

struct SequencedMessage {
  std::int64_t seq = 0;
  Json message;  // a ChatMessage in its JSON form
};

Json makeWelcomeEvent(const std::string& sessionId, const StatusUpdate& update,
                      const std::vector<SequencedMessage>& messages, std::int64_t lastSeq, bool hasMoreMessages);
Json makeMessageEvent(std::int64_t seq, const Json& message);
Json makeStatusEvent(const StatusUpdate& update);
Json makeDeltaEvent(std::int64_t turn, const std::string& text);
Json makeSessionsChangedEvent();

// The event, or nullopt when the text is not JSON, not an object, or its
// `type` is not one of PUSH_EVENT_TYPES. Only `type` is checked.
std::optional<Json> parsePushEvent(std::string_view raw);
std::optional<Json> parsePushEvent(const Json& value);

// WS_BEARER_PREFIX and the unpadded base64url of the password's UTF-8 bytes.
std::string encodeWsBearerProtocol(std::string_view password);
// The first password that decodes from a comma-separated entry beginning
// with WS_BEARER_PREFIX; nullopt when there is none.
std::optional<std::string> decodeWsBearerProtocol(std::string_view header);
// The subprotocol list a client offers.
std::vector<std::string> wsClientProtocols(const std::optional<std::string>& password);

// The password a socket request presents: from "authorization: Bearer <pw>"
// when that header is present, else from the subprotocol header.
std::optional<std::string> wsRequestPassword(const std::optional<std::string>& authorization,
                                             const std::optional<std::string>& protocolHeader);
// The `sec-websocket-protocol` answer: WS_PROTOCOL when the client offered
// any subprotocol (never the bearer entry), else none.
std::optional<std::string> wsAnswerProtocol(const std::optional<std::string>& protocolHeader);
}  // namespace tavrine
