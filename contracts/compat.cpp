#include "contracts/compat.h"

#include <cmath>
#include <optional>

namespace tavrine {

std::string tavrineWorkerBuildIdentity(std::string_view releaseVersion, std::int64_t apiSchemaVersion) {
  return "tavrine/worker@" + std::string(releaseVersion) + ";api=" + std::to_string(apiSchemaVersion);
}

CompatibilityContract currentCompatibilityContract(std::string_view ownershipMarker) {
  return CompatibilityContract{std::string(TAVRINE_RELEASE_VERSION), TAVRINE_API_SCHEMA_VERSION,
                               MINIMUM_SUPPORTED_DESKTOP_SCHEMA,     MAXIMUM_SUPPORTED_DESKTOP_SCHEMA,
                               std::string(ownershipMarker),         tavrineWorkerBuildIdentity()};
}

Json toJson(const CompatibilityContract& c) {
  return {{"releaseVersion", c.releaseVersion},
          {"apiSchemaVersion", c.apiSchemaVersion},
          {"minimumDesktopSchema", c.minimumDesktopSchema},
          {"maximumDesktopSchema", c.maximumDesktopSchema},
          {"ownershipMarker", c.ownershipMarker},
          {"buildIdentity", c.buildIdentity}};
}

Json toJson(const CompatibilityVerdict& v) {
  if (v.compatible) return {{"compatible", true}, {"contract", v.contract}};
  return {{"compatible", false}, {"action", v.action}, {"reason", v.reason}};
}

namespace {
// An integer in JavaScript's sense (2.0 counts).
std::optional<std::int64_t> integerField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

CompatibilityVerdict refuse(const char* action, std::string reason) {
  return CompatibilityVerdict{false, nullptr, action, std::move(reason)};
}
}  // namespace

CompatibilityVerdict checkDesktopWorkerCompatibility(const Json& value) {
  if (!value.is_object()) return refuse("deploy-worker", "The Worker does not expose a compatibility contract.");
  auto release = jsonString(value, "releaseVersion");
  auto api = integerField(value, "apiSchemaVersion");
  auto minDesktop = integerField(value, "minimumDesktopSchema");
  auto maxDesktop = integerField(value, "maximumDesktopSchema");
  auto marker = jsonString(value, "ownershipMarker");
  auto identity = jsonString(value, "buildIdentity");
  if (!release || !api || !minDesktop || !maxDesktop || !marker || !identity)
    return refuse("deploy-worker", "The Worker compatibility contract is incomplete.");
  if (*marker != TAVRINE_OWNERSHIP_MARKER)
    return refuse("deploy-worker", "The configured Worker is not a verified Tavrine deployment.");
  if (*identity != tavrineWorkerBuildIdentity(*release, *api))
    return refuse("deploy-worker", "The Worker build identity does not match its release metadata.");
  if (*api > MAXIMUM_SUPPORTED_WORKER_API_SCHEMA)
    return refuse("update-desktop", "Worker API schema " + std::to_string(*api) +
                                        " is newer than this desktop supports (maximum " +
                                        std::to_string(MAXIMUM_SUPPORTED_WORKER_API_SCHEMA) + ").");
  if (*api < MINIMUM_SUPPORTED_WORKER_API_SCHEMA)
    return refuse("deploy-worker", "Worker API schema " + std::to_string(*api) +
                                       " is older than this desktop supports (minimum " +
                                       std::to_string(MINIMUM_SUPPORTED_WORKER_API_SCHEMA) + ").");
  if (TAVRINE_DESKTOP_SCHEMA_VERSION < *minDesktop)
    return refuse("update-desktop", "Desktop schema " + std::to_string(TAVRINE_DESKTOP_SCHEMA_VERSION) +
                                        " is older than this Worker supports.");
  if (TAVRINE_DESKTOP_SCHEMA_VERSION > *maxDesktop)
    return refuse("deploy-worker", "Desktop schema " + std::to_string(TAVRINE_DESKTOP_SCHEMA_VERSION) +
                                       " is newer than this Worker supports.");
  return CompatibilityVerdict{true, value, "", ""};
}

}  // namespace tavrine
