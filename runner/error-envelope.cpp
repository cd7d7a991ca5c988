#include "runner/error-envelope.h"

#include "base/errors.h"
#include "base/text.h"

namespace tavrine::runner {

bool isConflictMessage(std::string_view message) {
  return message.size() >= 8 && asciiLower(message.substr(0, 8)) == "conflict";
}

bool isWorkspaceRetryableMessage(std::string_view message) {
  return message == "workspace is busy" || message == "workspace object is being collected";
}

Response jsonError(int status, std::string_view message) { return Response::json(status, {{"error", message}}); }

Response apiErrorResponse(const std::exception_ptr& error, const std::string& path) {
  const std::string message = errorText(error);
  logJson({{"event", "api_error"}, {"path", path}, {"error", message}}, true);
  try {
    std::rethrow_exception(error);
  } catch (const BodyTooLargeError& e) {
    return jsonError(413, e.what());
  } catch (const HttpError& e) {
    Json body{{"error", e.what()}};
    if (!e.code().empty()) body["code"] = e.code();
    return Response::json(e.status(), body);
  } catch (...) {
  }
  return jsonError(500, "internal error");
}

}  // namespace tavrine::runner
