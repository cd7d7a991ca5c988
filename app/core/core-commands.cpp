#include "app/core/core-commands.h"

#include "shell/command-registry.h"

namespace tavrine::app {

void registerCoreCommands(shell::CommandRegistry& registry) { (void)registry; }

}  // namespace tavrine::app
