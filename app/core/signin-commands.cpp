/*
 * Runs Cloudflare sign-in attempts for the page on detached threads, one at a time. A new attempt
 * aborts the current one and waits for it to end before starting. Each attempt reports "opened"
 * with the sign-in URL and finally "end", as numbered oauth.event messages; the page gets only the
 * outcome, never the token.
 */
#include "app/core/signin-commands.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/gateway-setup.h"
#include "app/core/oauth.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {
namespace {

// One sign-in attempt: its id, its cancel switch, and the moment it ends
// (the next attempt waits for it, as both need the same loopback port).
struct Attempt {
  std::string id = randomUuid();
  AbortController abort;
  std::promise<void> endedPromise;
  std::shared_future<void> ended = endedPromise.get_future().share();
  // Rises by one with each event so the page can order an attempt's "opened" and "end".
  int seq = 0;

  void emit(const std::string& kind, Json payload) {
    Json event = {{"id", id}, {"seq", seq++}, {"kind", kind}, {"payload", std::move(payload)}};
    if (auto* events = shell::platform::services().events) events->emit("oauth.event", toJsonText(event));
  }
};

class SignIns {
 public:
  explicit SignIns(Oauth& oauth) : oauth_(oauth) {}

  std::string start() {
    auto attempt = std::make_shared<Attempt>();
    std::shared_ptr<Attempt> previous;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the lock makes the new attempt current before its thread starts, so a
      // cancel with the returned id works at once.
      previous = std::exchange(current_, attempt);
    }
    std::thread([this, attempt, previous] { run(*attempt, previous); }).detach();
    return attempt->id;
  }

  void cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Ids of earlier attempts are ignored: only the current attempt can be cancelled.
    if (current_ && current_->id == id) current_->abort.abort();
  }

 private:
  void run(Attempt& attempt, const std::shared_ptr<Attempt>& previous) {
    if (previous) {
      previous->abort.abort();
      previous->ended.wait();
    }
    Json end;
    try {
      Json token = syncWait(oauth_.loginWithCloudflare(attempt.abort.signal(), [&](const std::string& url) {
        attempt.emit("opened", {{"url", url}});
      }));
      oauth_.saveToken(std::move(token));
      end = {{"signedIn", true}};
    } catch (const AbortError& e) {
      // An abort, whether from cancel or from a newer attempt, ends with cancelled: true so the
      // page can tell it from a failure.
      end = {{"error", e.what()}, {"cancelled", true}};
    } catch (...) {
      end = {{"error", errorText(std::current_exception())}};
    }
    attempt.emit("end", std::move(end));
    {
      std::lock_guard lock(mutex_);
      // Clears the slot only when no newer attempt has replaced this one.
      if (current_.get() == &attempt) current_.reset();
    }
    // Set last, after the end event and the slot cleanup, so a waiting newer attempt starts only
    // when this one is fully done.
    attempt.endedPromise.set_value();
  }

  Oauth& oauth_;
  std::mutex mutex_;
  std::shared_ptr<Attempt> current_;
};

}  // namespace

void registerSigninCommands(shell::CommandRegistry& registry, Oauth* oauthPtr) {
  Oauth& client = oauthPtr ? *oauthPtr : oauth();
  // Lives as long as the process: attempts run on detached threads.
  auto* signIns = new SignIns(client);
  registry.addSync("oauth.startSignIn", [signIns](const Json&) -> OrderedJson { return {{"id", signIns->start()}}; });
  registry.addSync("oauth.cancelSignIn", [signIns](const Json& args) -> OrderedJson {
    signIns->cancel(shell::argString(args, "id"));
    return nullptr;
  });
  registry.addBlocking("oauth.isSignedIn",
                       [&client](const Json&) -> OrderedJson { return syncWait(client.getAccessToken()).has_value(); });
  registry.addBlocking("oauth.signOut", [&client](const Json&) -> OrderedJson {
    client.clearToken();
    // The gateway choice and its key aliases belong to the account.
    gatewaySetup().signOut();
    return nullptr;
  });
}

}  // namespace tavrine::app
