// The page commands of the model catalog (`models.*`, pure) and of the
// model preferences (`model-prefs.*`, over local storage); see app/README.md.
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class ModelPrefs;

// Null `prefs`: the process's own (modelPrefs()).
void registerModelCommands(shell::CommandRegistry& registry, ModelPrefs* prefs = nullptr);

}  // namespace tavrine::app
