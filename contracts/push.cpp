#include "contracts/push.h"

#include "base/encoding.h"
#include "base/text.h"

namespace tavrine {

Json toJson(const StatusUpdate& u) {
  Json out = {{"status", u.status}, {"turns", u.turns}};
  if (u.error) out["error"] = *u.error;
  if (u.finalMessage) out["finalMessage"] = *u.finalMessage;
  if (u.pendingApproval)
    out["pendingApproval"] = {
        {"id", u.pendingApproval->id}, {"name", u.pendingApproval->name}, {"arguments", u.pendingApproval->arguments}};
  if (u.billing) out["billing"] = *u.billing;
  if (u.modelId) out["modelId"] = *u.modelId;
  return out;
}

Json makeWelcomeEvent(const std::string& sessionId, const StatusUpdate& update,
                      const std::vector<SequencedMessage>& messages, std::int64_t lastSeq, bool hasMoreMessages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back({{"seq", m.seq}, {"message", m.message}});
  return {{"type", "welcome"}, {"sessionId", sessionId}, {"update", toJson(update)},
          {"messages", list},  {"lastSeq", lastSeq},     {"hasMoreMessages", hasMoreMessages}};
}

Json makeMessageEvent(std::int64_t seq, const Json& message) {
  return {{"type", "message"}, {"seq", seq}, {"message", message}};
}

Json makeStatusEvent(const StatusUpdate& update) { return {{"type", "status"}, {"update", toJson(update)}}; }

Json makeDeltaEvent(std::int64_t turn, const std::string& text) {
  return {{"type", "delta"}, {"turn", turn}, {"text", text}};
}

Json makeSessionsChangedEvent() { return {{"type", "sessions_changed"}}; }

std::optional<Json> parsePushEvent(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = jsonString(value, "type");
  if (!type) return std::nullopt;
  for (const char* known : PUSH_EVENT_TYPES)
    if (*type == known) return value;
  return std::nullopt;
}

std::optional<Json> parsePushEvent(std::string_view raw) {
  auto value = parseJson(raw);
  if (!value) return std::nullopt;
  return parsePushEvent(*value);
}

std::string encodeWsBearerProtocol(std::string_view password) {
  return std::string(WS_BEARER_PREFIX) + base64UrlEncode(password);
}

std::optional<std::string> decodeWsBearerProtocol(std::string_view header) {
  const std::string_view prefix = WS_BEARER_PREFIX;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view entry = trimAscii(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.substr(0, prefix.size()) != prefix) continue;
    std::string_view encoded = entry.substr(prefix.size());
    // Only the URL-safe alphabet (and optional padding) is a valid entry.
    bool alphabet = true;
    for (char c : encoded)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '='))
        alphabet = false;
    if (!alphabet) continue;
    auto bytes = base64UrlDecode(encoded);
    // An empty password never authenticates; look further.
    if (!bytes || bytes->empty()) continue;
    return isValidUtf8(*bytes) ? *bytes : toValidUtf8(*bytes);
  }
  return std::nullopt;
}

std::vector<std::string> wsClientProtocols(const std::optional<std::string>& password) {
  std::vector<std::string> out{WS_PROTOCOL};
  if (password && !password->empty()) out.push_back(encodeWsBearerProtocol(*password));
  return out;
}

std::optional<std::string> wsRequestPassword(const std::optional<std::string>& authorization,
                                             const std::optional<std::string>& protocolHeader) {
  if (authorization) {
    std::string_view v = trimAscii(*authorization);
    if (v.size() > 7 && asciiLower(v.substr(0, 7)) == "bearer ") return std::string(trimAscii(v.substr(7)));
    return std::nullopt;
  }
  if (protocolHeader) return decodeWsBearerProtocol(*protocolHeader);
  return std::nullopt;
}

std::optional<std::string> wsAnswerProtocol(const std::optional<std::string>& protocolHeader) {
  if (!protocolHeader || trimAscii(*protocolHeader).empty()) return std::nullopt;
  return std::string(WS_PROTOCOL);
}

}  // namespace tavrine
