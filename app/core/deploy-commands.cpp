#include "app/core/deploy-commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/core/cloudflare-api.h"
#include "app/core/deploy.h"
#include "app/core/deployment-state.h"
#include "app/core/local-storage.h"
#include "app/core/oauth.h"
#include "app/core/runner-compatibility.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {
namespace {

// Secrets the app may set on its runner without a redeploy.
bool isRunnerSecretName(const std::string& name) { return name == "GITHUB_TOKEN" || name == "AI_SEARCH_INSTANCE_IDS"; }

// The build's payload: TAVRINE_PAYLOAD_DIR, else the build tree's. Its
// runner/ holds the Worker bundle and viewer/ the static viewer (the
// placeholder page of the runner host until the viewer is built).
DeployPayload buildPayload() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TAVRINE_PAYLOAD_DIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path(TAVRINE_DEFAULT_PAYLOAD_DIR);
  fs::path viewer = dir / "viewer";
  if (!fs::is_directory(viewer)) viewer = fs::path(TAVRINE_VIEWER_PLACEHOLDER_DIR);
  return loadDeployPayload((dir / "runner").string(), viewer.string());
}

OrderedJson publicCredential(const RunnerCredential& credential) {
  return {{"origin", credential.origin()},
          {"accountId", credential.accountId()},
          {"scriptName", credential.scriptName()},
          {"subdomain", credential.subdomain()}};
}

OrderedJson credentialErrorAnswer(const RunnerCredentialError& e) {
  return {{"ok", false}, {"error", e.what()}, {"code", RunnerCredentialError::code}};
}

// The accounts the token may use, as {id, name}.
OrderedJson accountList(const Json& result) {
  OrderedJson accounts = OrderedJson::array();
  if (!result.is_array()) return accounts;
  for (const Json& account : result) {
    std::string id = jsonString(account, "id").value_or("");
    if (id.empty()) continue;
    accounts.push_back({{"id", id}, {"name", jsonString(account, "name").value_or(id)}});
  }
  return accounts;
}

struct Deployment {
  std::string id = randomUuid();
  int seq = 0;
  void emit(const std::string& kind, Json payload) {
    Json event = {{"id", id}, {"seq", seq++}, {"kind", kind}, {"payload", std::move(payload)}};
    if (auto* events = shell::platform::services().events) events->emit("deploy.event", toJsonText(event));
  }
};

class Deployer {
 public:
  explicit Deployer(DeployCommandDeps deps) : deps_(std::move(deps)) {}

  CloudflareApi& api() { return deps_.api ? *deps_.api : cloudflareApi(); }
  RunnerCredentialKeychain& keychain() { return deps_.keychain ? *deps_.keychain : systemRunnerCredentialKeychain(); }
  LocalStorage& storage() { return deps_.storage ? *deps_.storage : localStorage(); }

  std::string token() {
    std::optional<std::string> token = syncWait(deps_.accessToken ? deps_.accessToken() : oauth().getAccessToken());
    if (!token) throw Error("Sign in to Cloudflare before deploying.");
    return *token;
  }

  std::optional<RunnerCredential> saved() { return restoreDeployment(SCRIPT_NAME, keychain(), storage()); }

  // The password of the saved runner, so that it survives the redeploy.
  std::optional<std::string> currentPassword() {
    try {
      if (auto credential = restoreDeployment(SCRIPT_NAME, keychain(), storage())) return credential->password();
    } catch (const RunnerCredentialError&) {
      // An unusable record is replaced by the new deployment's.
    }
    return std::nullopt;
  }

  std::string start(std::string accountId, std::string subdomain, std::optional<std::string> githubToken) {
    auto deployment = std::make_shared<Deployment>();
    std::thread([this, deployment, accountId, subdomain, githubToken] {
      run(*deployment, accountId, subdomain, githubToken);
    }).detach();
    return deployment->id;
  }

  // Deploys and saves the new credential; the answer of a finished
  // deployment ({ok, credential, compatibility}).
  Json deploy(const std::string& token, const std::string& accountId, const std::string& subdomain,
              const std::optional<std::string>& githubToken, std::function<void(const std::string&)> onLog) {
    DeployPayload payload = deps_.payload ? deps_.payload() : buildPayload();
    DeployOptions o;
    o.token = token;
    o.accountId = accountId;
    o.subdomain = subdomain;
    o.githubToken = githubToken;
    o.password = currentPassword();
    o.onLog = std::move(onLog);
    o.payload = &payload;
    o.api = &api();
    o.checkReadiness = deps_.checkReadiness;
    o.sleep = deps_.sleep;
    DeployResult result = syncWait(deployTavrine(std::move(o)));
    RunnerCredential credential =
        persistDeployment({result.url, std::nullopt, accountId, subdomain, std::string(SCRIPT_NAME), result.password},
                          keychain(), storage());
    deploymentFromCredential(credential);
    return {{"ok", true},
            {"credential", Json::parse(toJsonText(publicCredential(credential)))},
            {"compatibility", result.compatibility}};
  }

  // Redeploys the saved runner over itself: its account, name and password,
  // a fresh sign-in token, no GitHub token and no progress lines.
  Json updateCurrent() {
    std::optional<RunnerCredential> credential = saved();
    if (!credential) throw Error("Cloud deployment is not configured.");
    std::optional<std::string> fresh = syncWait(deps_.accessToken ? deps_.accessToken() : oauth().getAccessToken());
    if (!fresh) throw Error("Sign in with Cloudflare again to update your Worker.");
    return deploy(*fresh, credential->accountId(), credential->subdomain(), std::nullopt, [](const std::string&) {});
  }

 private:
  void run(Deployment& deployment, const std::string& accountId, const std::string& subdomain,
           const std::optional<std::string>& githubToken) {
    Json end;
    try {
      end = deploy(token(), accountId, subdomain, githubToken, [&](const std::string& text) {
        deployment.emit("log", {{"text", text}});
      });
    } catch (const RunnerCredentialError& e) {
      end = {{"ok", false}, {"error", e.what()}, {"code", RunnerCredentialError::code}};
    } catch (...) {
      end = {{"ok", false}, {"error", errorText(std::current_exception())}};
    }
    deployment.emit("end", std::move(end));
  }

  DeployCommandDeps deps_;
};

}  // namespace

void registerDeployCommands(shell::CommandRegistry& registry, DeployCommandDeps deps) {
  // Lives as long as the process: deployments run on detached threads.
  auto* deployer = new Deployer(std::move(deps));
  registry.addSync("deploy.deployTavrine", [deployer](const Json& args) -> OrderedJson {
    std::optional<std::string> githubToken;
    if (args.contains("githubToken") && !args["githubToken"].is_null())
      githubToken = shell::argString(args, "githubToken");
    return {
        {"id", deployer->start(shell::argString(args, "accountId"), shell::argString(args, "subdomain"), githubToken)}};
  });
  // The page's "Update worker": the saved runner redeployed as it is; the
  // answer is the new compatibility readout with `streaming` (whether it
  // streams provider answers as a turn needs).
  registry.addBlocking("connection.updateCurrentWorker", [deployer](const Json&) -> OrderedJson {
    Json end = deployer->updateCurrent();
    Json compatibility = end.value("compatibility", Json::object());
    Json answer = compatibility.is_object() ? compatibility : Json::object();
    answer["streaming"] = runnerSupportsProviderStreaming(compatibility);
    return OrderedJson::parse(toJsonText(answer));
  });
  registry.addBlocking("deploy.putSecret", [deployer](const Json& args) -> OrderedJson {
    std::string name = shell::argString(args, "name");
    if (!isRunnerSecretName(name)) throw Error("The runner secret " + name + " cannot be set from the app.");
    syncWait(deployer->api().putSecret(deployer->token(), shell::argString(args, "accountId"), std::string(SCRIPT_NAME),
                                       name, shell::argString(args, "text")));
    return nullptr;
  });
  registry.addBlocking("cloudflare-api.listAccounts", [deployer](const Json&) -> OrderedJson {
    return accountList(syncWait(deployer->api().listAccounts(deployer->token())));
  });
  registry.addBlocking("cloudflare-api.getSubdomain", [deployer](const Json& args) -> OrderedJson {
    std::optional<std::string> subdomain =
        syncWait(deployer->api().getSubdomain(deployer->token(), shell::argString(args, "accountId")));
    return subdomain ? OrderedJson(*subdomain) : OrderedJson(nullptr);
  });
  registry.addBlocking("cloudflare-api.createSubdomain", [deployer](const Json& args) -> OrderedJson {
    return syncWait(deployer->api().createSubdomain(deployer->token(), shell::argString(args, "accountId"),
                                                    shell::argString(args, "name")));
  });
  // The saved runner's configuration, read with its password (which stays
  // here). A refusal is an answer: {ok: false, error, action} from the
  // compatibility check, code "runner_recovery_required" for a record that
  // cannot be trusted, code "not_configured" without a runner.
  registry.addBlocking("deployment-state.checkRunner", [deployer](const Json& args) -> OrderedJson {
    std::optional<RunnerCredential> credential;
    try {
      credential = deployer->saved();
    } catch (const RunnerCredentialError& e) {
      return credentialErrorAnswer(e);
    }
    if (!credential)
      return {{"ok", false}, {"error", "Cloud deployment is not configured."}, {"code", "not_configured"}};
    RunnerCheckOptions options;
    options.requireCurrent = jsonBool(args, "requireCurrent").value_or(false);
    options.forceRefresh = jsonBool(args, "forceRefresh").value_or(false);
    try {
      Json config = syncWait(authenticateAndCheckRunner(deploymentFromCredential(credential), options));
      return {{"ok", true}, {"compatibility", config}};
    } catch (const RunnerCompatibilityError& e) {
      return {{"ok", false}, {"error", e.what()}, {"action", e.action}};
    }
  });
  // The saved runner's password, for the screens that show the browser
  // credentials; nothing else on the page asks for it.
  registry.addBlocking("deployment-state.runnerPassword", [deployer](const Json&) -> OrderedJson {
    std::optional<RunnerCredential> credential = deployer->saved();
    return credential ? OrderedJson(credential->password()) : OrderedJson(nullptr);
  });
  // Sign-out's side of the saved runner: the record and the legacy keys go,
  // failures are logged and do not stop it.
  registry.addBlocking("deployment-state.forgetDeployment", [deployer](const Json&) -> OrderedJson {
    for (const std::string& error : forgetDeployment(deployer->keychain(), deployer->storage())) {
      Json log = {{"event", "runner_credential_cleanup_failed"}, {"message", error}};
      std::fprintf(stderr, "%s\n", toJsonText(log).c_str());
    }
    return nullptr;
  });
  registry.addBlocking("deployment-state.restoreDeployment", [deployer](const Json&) -> OrderedJson {
    try {
      std::optional<RunnerCredential> credential =
          restoreDeployment(SCRIPT_NAME, deployer->keychain(), deployer->storage());
      if (!credential) return {{"ok", true}, {"credential", nullptr}};
      deploymentFromCredential(credential);
      return {{"ok", true}, {"credential", publicCredential(*credential)}};
    } catch (const RunnerCredentialError& e) {
      return credentialErrorAnswer(e);
    }
  });
}

}  // namespace tavrine::app
