// The page commands of the runner connection check (see app/README.md).
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

void registerConnectionCommands(shell::CommandRegistry& registry);

}  // namespace tavrine::app
