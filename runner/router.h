// A small path-pattern router for the runner's JSON API. Patterns use ":name"
// for one path segment and a trailing "*" for the rest of the path; handlers
// run in registration order and the first that answers ends the chain.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/platform/platform.h"

namespace tavrine::runner {

struct RouteContext {
  Request& request;
  Env& env;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a ":name" segment of the matched pattern ("" when absent).
  std::string param(std::string_view name) const;
};

// Answers a response to end the chain, or nullopt to pass on.
using RouteHandler = std::function<Task<std::optional<Response>>(RouteContext&)>;

// Matches `path` against `pattern`; fills `params` on success.
bool matchRoute(std::string_view pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>* params);

class Router {
 public:
  // `method` "*" matches every method.
  void add(std::string method, std::string pattern, RouteHandler handler);
  void get(std::string pattern, RouteHandler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, RouteHandler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, RouteHandler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, RouteHandler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, RouteHandler h) { add("DELETE", std::move(pattern), std::move(h)); }
  void all(std::string pattern, RouteHandler h) { add("*", std::move(pattern), std::move(h)); }

  // Runs the matching handlers in order; nullopt when none answered.
  Task<std::optional<Response>> dispatch(Request& request, Env& env) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tavrine::runner
