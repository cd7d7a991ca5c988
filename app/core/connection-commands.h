// The page commands of the runner connection check (see app/README.md).
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

#include "base/json.h"

namespace tavrine::app {

struct RunnerDeployment;

// The runner the desktop's runs use: TAVRINE_RUNNER_URL (a runner on this
// machine, its password in TAVRINE_RUNNER_PASSWORD) when set, else the
// deployment saved in the keychain, with the readout of its last successful
// check this session. Throws "Cloud deployment is not configured." when
// there is none, and the credential's error for a damaged record. The
// password stays in the core: the page never receives it.
RunnerDeployment currentRunnerDeployment();
// A run's deployment: the one in `args.deployment` when it names a url (the
// window's self-test), else currentRunnerDeployment().
RunnerDeployment runDeploymentArg(const Json& args);

// runner-compatibility.* and connection.current / connection.check.
void registerConnectionCommands(shell::CommandRegistry& registry);

}  // namespace tavrine::app
