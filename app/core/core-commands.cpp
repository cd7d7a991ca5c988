#include "app/core/core-commands.h"

#include "app/core/connection-commands.h"
#include "app/core/local-agent-runs.h"
#include "app/core/signin-commands.h"
#include "app/core/store-commands.h"
#include "shell/command-registry.h"

namespace tavrine::app {

void registerCoreCommands(shell::CommandRegistry& registry) {
  registerStoreCommands(registry);
  registerConnectionCommands(registry);
  registerLocalAgentCommands(registry);
  registerSigninCommands(registry);
}

}  // namespace tavrine::app
