// Fixtures of the sign-in tests: an in-memory keychain installed as the
// process's secret store, a local storage in a temporary folder, and a
// scripted token endpoint on loopback that records every form it receives.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/local-storage.h"
#include "app/core/oauth.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"
#include "shell/platform/platform.h"
#include "shell/secrets.h"

namespace tavrine::app::testing {

// Keys each secret by service, "/" and account in one map, so the fixture's Oauth and the test's
// own threads read the same records. The mutex lets a background refresh and the test touch the
// map at the same time.
class MemorySecretStore final : public shell::platform::SecretStore {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(service + "/" + account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& service, const std::string& account, const std::string& value) override {
    std::lock_guard lock(mutex_);
    items_[service + "/" + account] = value;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // The throw comes before the erase, so a failing remove leaves the stored value where it was.
    if (failRemove) throw shell::platform::SecretStoreError("keychain locked");
    items_.erase(service + "/" + account);
  }
  // Atomic so a test can flip it while another thread may be calling remove.
  std::atomic<bool> failRemove = false;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

// One scripted reply: the HTTP status, a body sent as application/json, and an optional wait
// before answering. Tests use the wait to hold a refresh in flight.
struct TokenAnswer {
  int status = 200;
  std::string body;
  int delayMs = 0;
};

// POST /oauth2/token answering from a script in turn (the last answer
// repeats).
class FakeTokenEndpoint {
 public:
  FakeTokenEndpoint() {
    // Every request is recorded under the lock, even when no script is set; it then gets a 500
    // with "{}". Otherwise the answer index is min(served_, size-1): with a script of two answers,
    // the first request gets answer 0 and the second and every later one get answer 1.
    server_.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      TokenAnswer answer{500, "{}"};
      {
        std::lock_guard lock(mutex_);
        FormFields fields = parseFormEncoded(req.body);
        forms_.push_back(Form(fields.begin(), fields.end()));
        contentTypes_.push_back(req.get_header_value("content-type"));
        if (!script_.empty()) answer = script_[std::min(served_++, script_.size() - 1)];
      }
      // The sleep runs outside the lock, so forms() and script() calls from the test do not block
      // while a delayed answer is pending.
      if (answer.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
    // Binds an ephemeral port on loopback before listening starts, so port_ and base() are valid
    // as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then polls is_running every millisecond, so a request sent right after
    // construction finds the server accepting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), because listen_after_bind only returns once the server is
  // stopped.
  ~FakeTokenEndpoint() {
    server_.stop();
    thread_.join();
  }

  using Form = std::map<std::string, std::string>;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resetting served_ makes a new script start from its first answer. The recorded forms and
  // content types are kept, so counts add up across scripts within one test.
  void script(std::vector<TokenAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_ = std::move(answers);
    served_ = 0;
  }
  // Returns a copy, so the test can inspect it while the server thread keeps appending.
  std::vector<Form> forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }
  std::vector<std::string> contentTypes() const {
    std::lock_guard lock(mutex_);
    return contentTypes_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<TokenAnswer> script_;
  std::size_t served_ = 0;
  std::vector<Form> forms_;
  std::vector<std::string> contentTypes_;
};

// A sign-in wired to the fakes above, with a clock the test sets.
class OauthFixture : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so client goes before endpoint, storage and keychain,
  // which it may still use during teardown.
  MemorySecretStore keychain;
  shell::platform::SecretStore* savedStore = nullptr;
  TempDir dir;
  // Initialised after dir, whose folder it lives in.
  LocalStorage storage{dir.path() / "local-storage.sqlite3"};
  FakeTokenEndpoint endpoint;
  // Seconds; tests move it forward to cross a token's expiry.
  std::atomic<std::int64_t> clock{1'700'000'000};
  // Empty unless a test sets it. Calling an empty std::function throws std::bad_function_call, so
  // any test that makes the client open a URL must set it first.
  std::function<void(const std::string&)> browser;  // the "system browser"
  std::unique_ptr<Oauth> client;

  void SetUp() override {
    // Swaps the process-wide secret store for the in-memory keychain. The previous pointer is kept
    // so TearDown can put it back.
    savedStore = std::exchange(shell::platform::services().secrets, &keychain);
    OauthConfig config;
    config.clientId = "client-123";
    config.port = 0;
    config.authEndpoint = endpoint.base() + "/oauth2/auth";
    config.tokenEndpoint = endpoint.base() + "/oauth2/token";
    OauthDeps deps;
    deps.config = config;
    deps.storage = &storage;
    deps.openUrl = [this](const std::string& url) { browser(url); };
    // Reads the atomic on each call, so moving clock between calls changes what the client sees as
    // now.
    deps.nowSeconds = [this] { return clock.load(); };
    client = std::make_unique<Oauth>(std::move(deps));
  }
  void TearDown() override { shell::platform::services().secrets = savedStore; }

  // Writes the raw record through the shell helper, under the same key that storedToken reads.
  // This bypasses saveToken, so tests can plant records that saveToken would never write.
  void keychainSet(const std::string& record) { shell::secret_set("tavrine_cf_token", record); }
  std::optional<std::string> storedToken() { return shell::secret_get("tavrine_cf_token"); }
};

}  // namespace tavrine::app::testing
