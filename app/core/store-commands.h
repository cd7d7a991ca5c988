// The page's commands for the store: chat-store.*, chat-utils.* and
// run-locks.hasWorkspaceRun (listed in app/README.md).
#pragma once

#include <functional>

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class LocalStorage;

// Registers the commands on the process's storage (localStorage(), opened
// at the first call).
void registerStoreCommands(shell::CommandRegistry& registry);
// The same on a given storage (tests).
void registerStoreCommands(shell::CommandRegistry& registry, const std::function<LocalStorage&()>& storage);

}  // namespace tavrine::app
