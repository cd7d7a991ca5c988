// The page commands of the AI Gateway section (`gateway-setup.*`) and the
// two gateway functions of the model catalog (`models.*`); see app/README.md.
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class GatewaySetup;

// Null `setup`: the process's own (gatewaySetup()).
void registerGatewayCommands(shell::CommandRegistry& registry, GatewaySetup* setup = nullptr);

}  // namespace tavrine::app
