// The desktop core's commands: every core function the page calls, named
// `<module>.<function>` (see app/README.md for the list and the events).
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

void registerCoreCommands(shell::CommandRegistry& registry);

}  // namespace tavrine::app
