#include "runner/settings.h"

#include "base/text.h"

namespace tavrine::runner {

std::vector<std::string> csvEnv(const Env& env, std::string_view name) {
  std::vector<std::string> out;
  auto value = env.var(name);
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    auto item = trimAscii(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> egressAllowlist(const Env& env) { return csvEnv(env, "EGRESS_ALLOWLIST"); }
std::vector<std::string> aiSearchInstanceIds(const Env& env) { return csvEnv(env, "AI_SEARCH_INSTANCE_IDS"); }

bool devBypassOn(const Env& env) {
  auto v = env.var("ALLOW_UNAUTHENTICATED_DEV");
  if (!v) return false;
  auto lower = asciiLower(*v);
  return lower == "1" || lower == "true" || lower == "yes";
}

std::string configuredPassword(const Env& env) { return env.var("TAVRINE_PASSWORD").value_or(""); }

}  // namespace tavrine::runner
