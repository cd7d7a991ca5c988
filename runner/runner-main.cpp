// The deployed runner's entry: registers the Worker's fetch handler and the
// Durable Object classes.
#include "runner/platform/platform.h"

namespace tavrine::runner {

namespace {
Task<Response> fetchEntry(Request& request, Env& env) {
  if (request.path().rfind("/api/", 0) == 0 || request.path() == "/api")
    co_return Response::json(404, {{"error", "not found"}});
  if (auto* assets = env.fetcher("ASSETS")) {
    HttpRequest forward;
    forward.method = request.method;
    forward.url = request.url;
    forward.headers = request.headers;
    forward.signal = request.signal;
    co_return Response::fromHttp(co_await assets->fetch(std::move(forward)));
  }
  co_return Response::json(404, {{"error", "not found"}});
}
}  // namespace

void registerRunner(RunnerRegistry& registry) {
  registry.setFetch(fetchEntry);
  for (const char* name : {"SessionDO", "RegistryDO", "WorkspaceDO", "OwnerUsageDO", "TavrineThinkAgent"})
    registry.addClass(name, [](DurableObjectState& state, Env& env) {
      return std::make_unique<DurableObject>(state, env);
    });
}

}  // namespace tavrine::runner
