#include "app/core/core-commands.h"

#include "app/core/connection-commands.h"
#include "shell/command-registry.h"

namespace tavrine::app {

void registerCoreCommands(shell::CommandRegistry& registry) { registerConnectionCommands(registry); }

}  // namespace tavrine::app
