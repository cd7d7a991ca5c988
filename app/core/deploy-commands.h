// The page commands of the runner deployment (see app/README.md). The
// runner's password never crosses to the page: it stays in the keychain
// record, and the page learns the runner's address and identity only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/task.h"

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class CloudflareApi;
class LocalStorage;
class RunnerCredentialKeychain;
struct DeployPayload;
struct RunnerDeployment;
struct RunnerReadiness;

// What the commands use; null members: the process's own.
struct DeployCommandDeps {
  CloudflareApi* api = nullptr;
  RunnerCredentialKeychain* keychain = nullptr;
  LocalStorage* storage = nullptr;
  // The OAuth access token (null: the sign-in's).
  std::function<Task<std::optional<std::string>>()> accessToken;
  // The payload to deploy (null: loadDeployPayload over the build's payload).
  std::function<DeployPayload()> payload;
  // Passed on to deployTavrine (tests replace the readiness wait).
  std::function<Task<RunnerReadiness>(const RunnerDeployment&)> checkReadiness;
  std::function<Task<void>(std::int64_t)> sleep;
};

void registerDeployCommands(shell::CommandRegistry& registry, DeployCommandDeps deps = {});

}  // namespace tavrine::app
