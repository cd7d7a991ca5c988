#include "runner/router.h"

#include "base/url.h"

namespace tavrine::runner {

namespace {
// Next "/"-separated segment of `s` starting at `pos` (pos moves past it).
std::string_view nextSegment(std::string_view s, std::size_t& pos) {
  auto end = s.find('/', pos);
  if (end == std::string_view::npos) end = s.size();
  auto seg = s.substr(pos, end - pos);
  pos = end < s.size() ? end + 1 : s.size() + 1;
  return seg;
}
}  // namespace

std::string RouteContext::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

bool matchRoute(std::string_view pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>* params) {
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t pp = 0, sp = 0;
  while (pp <= pattern.size()) {
    auto pseg = nextSegment(pattern, pp);
    if (pseg == "*" && pp > pattern.size()) {
      if (params) *params = std::move(found);
      return true;  // the rest of the path, whatever it is
    }
    if (sp > path.size()) return false;
    auto seg = nextSegment(path, sp);
    if (!pseg.empty() && pseg[0] == ':') {
      if (seg.empty()) return false;
      found.emplace_back(std::string(pseg.substr(1)), percentDecode(seg));
    } else if (pseg != seg) {
      return false;
    }
  }
  if (sp <= path.size()) return false;  // path has more segments
  if (params) *params = std::move(found);
  return true;
}

void Router::add(std::string method, std::string pattern, RouteHandler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

Task<std::optional<Response>> Router::dispatch(Request& request, Env& env) const {
  const std::string path = request.path();
  for (const auto& route : routes_) {
    if (route.method != "*" && route.method != request.method) continue;
    RouteContext ctx{request, env, {}};
    if (!matchRoute(route.pattern, path, &ctx.params)) continue;
    auto res = co_await route.handler(ctx);
    if (res) co_return res;
  }
  co_return std::nullopt;
}

}  // namespace tavrine::runner
