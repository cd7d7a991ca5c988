// The API's JSON error envelope, and the error texts routes recognise.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "runner/platform/platform.h"

namespace tavrine::runner {

// {"error": message} with the status.
Response jsonError(int status, std::string_view message);

// Logs the escaping error as "api_error" and answers its envelope.
Response apiErrorResponse(const std::exception_ptr& error, const std::string& path);

bool isConflictMessage(std::string_view message);
bool isWorkspaceRetryableMessage(std::string_view message);

}  // namespace tavrine::runner
