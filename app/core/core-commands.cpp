/*
 * Fills the shell's command registry with every page command of the desktop core by handing the
 * same registry to each module's register function in turn, one call per module.
 */
#include "app/core/core-commands.h"

#include "app/core/cloud-runs.h"
#include "app/core/connection-commands.h"
#include "app/core/deploy-commands.h"
#include "app/core/gateway-commands.h"
#include "app/core/local-agent-runs.h"
#include "app/core/model-commands.h"
#include "app/core/signin-commands.h"
#include "app/core/store-commands.h"
#include "shell/command-registry.h"

namespace tavrine::app {

void registerCoreCommands(shell::CommandRegistry& registry) {
  registerStoreCommands(registry);
  registerConnectionCommands(registry);
  registerLocalAgentCommands(registry);
  registerCloudCommands(registry);
  registerSigninCommands(registry);
  registerDeployCommands(registry);
  registerModelCommands(registry);
  registerGatewayCommands(registry);
}

}  // namespace tavrine::app
