/*
 * Implements the terminal's sign-in and sign-out. Sign-in runs the OAuth login on a worker thread
 * through syncWait, while the main thread polls the interrupt pipe every 100 ms, so a Ctrl-C
 * aborts the login through a shared AbortController. The token is saved only after the worker has
 * been joined and no failure came back. Sign-out clears the OAuth token, then signs the gateway
 * setup out.
 */
#include "app/terminal/account.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <iostream>
#include <thread>

#include "app/core/gateway-setup.h"
#include "app/core/oauth.h"
#include "app/terminal/interrupts.h"
#include "base/abort.h"
#include "base/errors.h"
#include "base/sync-wait.h"
#include "shell/platform/platform.h"

namespace tavrine::app::terminal {

int runSignIn(int argc, char**) {
  if (argc != 2) {
    std::cerr << "usage: tavrine signin\n";
    return 2;
  }
  try {
    installInterruptHandler();
    OauthDeps deps;
    // A terminal may have no browser (a server over SSH): the address is
    // printed whatever happens, and a browser that fails to start is not an
    // error.
    deps.openUrl = [](const std::string& url) {
      std::cout << "Sign in with Cloudflare in your browser. If it does not open, visit:\n  " << url << "\n"
                << std::flush;
      try {
        if (auto* opener = shell::platform::services().opener) opener->openUrl(url);
      } catch (const std::exception&) {
      }
    };
    Oauth oauth(deps);
    auto controller = std::make_shared<AbortController>();
    std::exception_ptr failure;
    Json token;
    std::atomic<bool> done{false};
    // The worker captures locals by reference, and join runs on every path out of the loop before
    // they go out of scope. token and failure are written only by the worker and read only after
    // join, so they need no lock. done is atomic because the loop reads it while the worker runs.
    std::thread worker([&] {
      try {
        token = syncWait(oauth.loginWithCloudflare(controller->signal()));
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    // Ctrl-C cancels the wait for the browser.
    while (true) {
      pollfd p{interruptFd(), POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready > 0) {
        drainFd(interruptFd());
        controller->abort();
        break;
      }
      // A poll error other than EINTR ends the watch without aborting, and join then waits for the
      // login to finish on its own.
      if (ready < 0 && errno != EINTR) break;
      if (done) break;
    }
    worker.join();
    if (failure) {
      // A failure after an abort is reported as a cancellation with 130, the conventional Ctrl-C
      // exit code, instead of being rethrown as an error.
      if (controller->signal()->aborted()) {
        std::cerr << "Sign-in cancelled.\n";
        return 130;
      }
      std::rethrow_exception(failure);
    }
    oauth.saveToken(token);
    std::cout << "Signed in. The token is kept in the system keychain.\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

int runSignOut(int argc, char**) {
  if (argc != 2) {
    std::cerr << "usage: tavrine signout\n";
    return 2;
  }
  try {
    Oauth().clearToken();
    gatewaySetup().signOut();
    std::cout << "Signed out.\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace tavrine::app::terminal
