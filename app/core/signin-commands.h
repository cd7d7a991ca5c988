// The page commands of the Cloudflare sign-in (see app/README.md). Tokens
// never cross to the page: it learns only whether the user is signed in.
#pragma once

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class Oauth;

// Null `oauth`: the process's own (oauth()).
void registerSigninCommands(shell::CommandRegistry& registry, Oauth* oauth = nullptr);

}  // namespace tavrine::app
