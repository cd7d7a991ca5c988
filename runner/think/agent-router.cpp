/*
 * Matches paths of the form /agents/<route>/<name>[/...], compares the route segment with
 * THINK_AGENT_ROUTE in any letter case, requires the name to be a session id, and forwards the
 * whole request to the object with that name. Any other path yields nullopt rather than a
 * response.
 */
#include "runner/think/agent-router.h"

#include "base/errors.h"
#include "base/text.h"
#include "runner/ids.h"

namespace tavrine::runner {

Task<std::optional<Response>> routeAgentRequest(Request& request, Env& env) {
  const std::string path = request.path();
  constexpr std::string_view prefix = "/agents/";
  if (!path.starts_with(prefix)) co_return std::nullopt;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  const auto slash = rest.find('/');
  // For example /agents/Tavrine-Think-Agent/<id>/x matches, while /agents/tavrine-think-agent with
  // no further slash does not.
  if (slash == std::string_view::npos || asciiLower(rest.substr(0, slash)) != THINK_AGENT_ROUTE) co_return std::nullopt;
  rest = rest.substr(slash + 1);
  // The name ends at the next slash or at the end of the path, so any trailing segments are left
  // to the object.
  const std::string name(rest.substr(0, rest.find('/')));
  if (!isSessionId(name)) co_return std::nullopt;
  auto* agents = env.durableObjects("TavrineThinkAgent");
  // A path that matches but has no binding is an error, not a miss.
  if (!agents) throw Error("TavrineThinkAgent binding is not configured");
  co_return Response::fromHttp(co_await agents->forward(name, request));
}

}  // namespace tavrine::runner
