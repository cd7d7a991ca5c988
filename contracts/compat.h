// Which desktop and runner builds may talk to each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"  // CompatibilityVerdict holds a Json by value
#include "base/version.h"

namespace tavrine {

inline constexpr std::string_view TAVRINE_RELEASE_VERSION = TAVRINE_VERSION;
inline constexpr std::int64_t TAVRINE_API_SCHEMA_VERSION = 2;
inline constexpr std::int64_t TAVRINE_DESKTOP_SCHEMA_VERSION = 2;
inline constexpr std::int64_t MINIMUM_SUPPORTED_WORKER_API_SCHEMA = TAVRINE_API_SCHEMA_VERSION - 1;
inline constexpr std::int64_t MAXIMUM_SUPPORTED_WORKER_API_SCHEMA = TAVRINE_API_SCHEMA_VERSION;
inline constexpr std::int64_t MINIMUM_SUPPORTED_DESKTOP_SCHEMA = TAVRINE_DESKTOP_SCHEMA_VERSION - 1;
inline constexpr std::int64_t MAXIMUM_SUPPORTED_DESKTOP_SCHEMA = TAVRINE_DESKTOP_SCHEMA_VERSION + 1;
// Proves that a Worker is this product's runner; the deployment sets the
// runner's TAVRINE_OWNERSHIP variable to the same value.
inline constexpr const char* TAVRINE_OWNERSHIP_MARKER = "dev.tavrine.runner/v1";

// "tavrine/worker@<release>;api=<schema>".
std::string tavrineWorkerBuildIdentity(std::string_view releaseVersion = TAVRINE_RELEASE_VERSION,
                                       std::int64_t apiSchemaVersion = TAVRINE_API_SCHEMA_VERSION);

struct CompatibilityContract {
  std::string releaseVersion;
  std::int64_t apiSchemaVersion = 0;
  std::int64_t minimumDesktopSchema = 0;
  std::int64_t maximumDesktopSchema = 0;
  std::string ownershipMarker;
  std::string buildIdentity;
};

// The runner's own contract; the runner passes the marker from its
// TAVRINE_OWNERSHIP variable.
CompatibilityContract currentCompatibilityContract(std::string_view ownershipMarker = TAVRINE_OWNERSHIP_MARKER);
Json toJson(const CompatibilityContract& contract);

struct CompatibilityVerdict {
  bool compatible = false;
  Json contract;       // the checked value, when compatible
  std::string action;  // "update-desktop" or "deploy-worker", when not
  std::string reason;
};
Json toJson(const CompatibilityVerdict& verdict);

// The desktop's verdict on a contract received from a runner.
CompatibilityVerdict checkDesktopWorkerCompatibility(const Json& value);

}  // namespace tavrine
