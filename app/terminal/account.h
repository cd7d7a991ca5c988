// `tavrine signin` and `tavrine signout`: the Cloudflare sign-in from a
// terminal, with the token kept where the window keeps it (the keychain).
#pragma once

namespace tavrine::app::terminal {

int runSignIn(int argc, char** argv);
int runSignOut(int argc, char** argv);

}  // namespace tavrine::app::terminal
