#include "runner/platform/platform.h"

#include <cstdio>

#include "base/errors.h"
#include "base/url.h"

namespace tavrine::runner {

std::string Request::path() const {
  auto path = splitUrl(url).path;
  return path.empty() ? "/" : std::string(path);
}

std::string Request::query() const { return std::string(splitUrl(url).query); }

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string q = query();
  std::string_view rest = q;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (percentDecode(part.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response Response::json(int status, const Json& body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json; charset=UTF-8");
  r.body = toJsonText(body);
  return r;
}

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

Response Response::stream(int status, HttpHeaders headers, std::function<Task<void>(StreamWriter&)> producer) {
  Response r;
  r.kind = Kind::Stream;
  r.status = status;
  r.headers = std::move(headers);
  r.producer = std::move(producer);
  return r;
}

Response Response::webSocket(std::vector<std::string> tags, std::function<void(const WebSocketPtr&)> onAccept) {
  Response r;
  r.kind = Kind::WebSocket;
  r.status = 101;
  r.tags = std::move(tags);
  r.onAccept = std::move(onAccept);
  return r;
}

const Json& SqlStorage::Result::one() const {
  if (rows.size() != 1)
    throw Error(rows.empty() ? "Expected exactly one result from SQL query, but got no results."
                             : "Expected exactly one result from SQL query, but got multiple results.");
  return rows.front();
}

Task<Response> DurableObject::fetch(Request&) { co_return Response::json(404, {{"error", "not found"}}); }
Task<void> DurableObject::alarm(int) { co_return; }
Task<Json> DurableObject::call(const std::string& method, const Json&) {
  throw Error("unknown method " + method);
  co_return nullptr;
}
Task<void> DurableObject::webSocketMessage(WebSocketPtr, std::string, bool) { co_return; }
Task<void> DurableObject::webSocketClose(WebSocketPtr socket, int code, std::string, bool) {
  // Complete the closing handshake.
  socket->close(code == 1005 || code == 1006 ? 1000 : code, "");
  co_return;
}
Task<void> DurableObject::webSocketError(WebSocketPtr, std::string) { co_return; }

#if !defined(__wasm__)
Response Response::fromHttp(HttpResponse response) {
  auto body = std::shared_ptr<ByteStream>(std::move(response.body));
  return stream(response.status, response.headers, [body](StreamWriter& out) -> Task<void> {
    while (auto chunk = co_await body->read()) co_await out.write(std::move(*chunk));
  });
}

void logJson(const Json& line, bool error) { std::fprintf(error ? stderr : stdout, "%s\n", toJsonText(line).c_str()); }
#endif

}  // namespace tavrine::runner
