// The three authentication gates (the API, its WebSockets, the agents
// path): the coarse per-client rate limit, the configured password, the
// failure limiter.
#pragma once

#include <optional>
#include <string>

#include "runner/platform/platform.h"

namespace tavrine::runner {

enum class Gate { Api, WebSocket, Agents };

// cf-connecting-ip, else the first x-forwarded-for entry, else "anon".
std::string authClientKey(const Request& request);

// The password the request presents to the gate.
std::string presentedPassword(const Request& request, Gate gate);

// Runs the gate's steps; nullopt lets the request through, else the refusal.
Task<std::optional<Response>> authGate(Request& request, Env& env, Gate gate);

}  // namespace tavrine::runner
