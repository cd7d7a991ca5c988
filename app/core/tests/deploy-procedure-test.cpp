/*
 * Runs deployTavrine end to end against a FakeAccount that records every HTTP call, then checks
 * the progress log, the mutating requests, the secrets, the uploaded asset parts and the Worker
 * metadata. DeployRun builds the DeployOptions for one run and replaces readiness probing,
 * sleeping and the clock with in-memory hooks, so retries and timeouts finish instantly and the
 * same way every time. A second DeployRun on the same FakeAccount drives the update path, because
 * the account keeps whatever state the first run left behind. Other cases seed the account with
 * foreign, conflicting or incomplete Worker state and expect a refusal before any change. Separate
 * tests cover asset manifest hashing, password generation and loading a payload from disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "app/core/deploy.h"
#include "app/core/tests/deploy-fake-account.h"
#include "app/core/tests/store-test-util.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using testing::ACCOUNT;
using testing::CANONICAL_BUCKET;
using testing::FakeAccount;
using testing::partsOf;
using testing::payload;
using testing::SCRIPT;
using testing::UploadPart;

// Holds one deploy invocation's inputs and everything it observes. The FakeAccount is held by
// reference so that several runs can share one account's state.
struct DeployRun {
  FakeAccount& account;
  DeployPayload bundle = payload();
  // Every onLog line, in the order it was emitted.
  std::vector<std::string> log;
  // Every sleep duration requested, in the order requested.
  std::vector<std::int64_t> waits;
  // Virtual milliseconds. Only the sleep hook advances it, and now() reads it back, so timeout
  // logic sees time pass with no real waiting.
  std::int64_t clock = 0;
  // How many readiness checks throw before one succeeds. With 2, the first two checks throw and
  // the third reports ready.
  int failuresBeforeReady = 0;
  // Every deployment handed to the readiness check, including attempts that threw.
  std::vector<RunnerDeployment> checked;

  // A nullopt password leaves the procedure to produce one (the first test gets 22 characters
  // back). Passing the previous password makes the run reuse it.
  DeployResult deploy(std::optional<std::string> password = std::nullopt,
                      std::optional<std::string> githubToken = std::nullopt) {
    DeployOptions o;
    o.token = "oauth-token";
    o.accountId = ACCOUNT;
    o.subdomain = "my-team";
    o.password = std::move(password);
    o.githubToken = std::move(githubToken);
    o.onLog = [this](const std::string& line) { log.push_back(line); };
    // Points into this run's own bundle. syncWait below blocks until the coroutine ends, so the
    // pointer and every captured this stay valid.
    o.payload = &bundle;
    o.api = &account.api;
    o.checkReadiness = [this](const RunnerDeployment& d) -> Task<RunnerReadiness> {
      checked.push_back(d);
      // The post-decrement compares the old value. Once a check succeeds, the counter has passed
      // zero, so all later checks succeed as well.
      if (failuresBeforeReady-- > 0) throw Error("getaddrinfo ENOTFOUND");
      co_return RunnerReadiness{Json{{"buildIdentity", "this-build"}}, Json{{"ready", true}}};
    };
    o.sleep = [this](std::int64_t ms) -> Task<void> {
      waits.push_back(ms);
      clock += ms;
      co_return;
    };
    o.now = [this] { return clock; };
    // Blocks on the coroutine, so exceptions thrown by deployTavrine surface here, where
    // EXPECT_THROW_TEXT can catch them.
    return syncWait(deployTavrine(std::move(o)));
  }
};

// The plain_text binding carrying the ownership marker. Seeded Workers whose bindings lack it are
// refused as not verified.
Json marker() { return {{"type", "plain_text"}, {"name", "TAVRINE_OWNERSHIP"}, {"text", TAVRINE_OWNERSHIP_MARKER}}; }

// The R2 binding named WORKSPACES, which workspaceBucketFromBindings reads to find a deployment's
// bucket.
Json workspaces(const std::string& bucket) {
  return {{"type", "r2_bucket"}, {"name", "WORKSPACES"}, {"bucket_name", bucket}};
}

TEST(DeployProcedure, FirstDeploymentThenAnUpdate) {
  FakeAccount account;
  DeployRun first{account};
  DeployResult result = first.deploy();
  EXPECT_EQ(result.url, "https://tavrine.my-team.workers.dev");
  EXPECT_EQ(result.password.size(), 22u);
  EXPECT_FALSE(result.pending);
  EXPECT_EQ(result.compatibility["buildIdentity"], "this-build");
  EXPECT_EQ(first.log,
            (std::vector<std::string>{"Checking for an existing deployment…", "Preparing workspace storage…",
                                      "Created R2 bucket " + CANONICAL_BUCKET, "Uploading the Tavrine UI…",
                                      "Uploaded 2 static files", "Deploying the agent worker…", "Worker deployed",
                                      "Locking it down with a password…", "Turning on your workers.dev URL…",
                                      "Waiting for the deployment to come alive…", "Tavrine is live ✓"}));
  // changes() holds only the mutating requests. The refusal cases below show that lookups made
  // during a run never appear in it.
  EXPECT_EQ(account.changes(),
            (std::vector<std::string>{"POST /accounts/" + ACCOUNT + "/r2/buckets",
                                      "POST " + SCRIPT + "/assets-upload-session",
                                      "POST /accounts/" + ACCOUNT + "/workers/assets/upload?base64=true",
                                      "PUT " + SCRIPT, "PUT " + SCRIPT + "/secrets", "POST " + SCRIPT + "/subdomain"}));
  EXPECT_EQ(account.secrets, (std::map<std::string, std::string>{{"TAVRINE_PASSWORD", result.password}}));
  // Assets go up authorised by the session, one part per missing hash.
  const HttpRequest& assets = account.http.requests()[3];
  ASSERT_EQ(account.calls()[3], "POST /accounts/" + ACCOUNT + "/workers/assets/upload?base64=true");
  ASSERT_EQ(assets.headers.get("authorization"), "Bearer session-jwt");
  std::vector<UploadPart> assetParts = partsOf(assets);
  ASSERT_EQ(assetParts.size(), 2u);
  // Each part is named by its manifest hash, which ties uploaded bytes to manifest entries.
  EXPECT_EQ(assetParts[0].name, assetManifestEntry("/index.html", "PGh0bWw+")["hash"]);
  EXPECT_EQ(assetParts[0].filename, "index.html");
  EXPECT_EQ(assetParts[0].type, "text/html; charset=utf-8");
  EXPECT_EQ(assetParts[0].value, "PGh0bWw+");
  EXPECT_EQ(assetParts[1].filename, "logo.svg");
  EXPECT_EQ(assetParts[1].type, "image/svg+xml");

  // Metadata of the most recent Worker script upload on this account.
  const Json& metadata = account.lastMetadata;
  EXPECT_EQ(metadata["main_module"], "index.js");
  EXPECT_EQ(metadata["compatibility_date"], "2026-06-12");
  EXPECT_EQ(metadata["compatibility_flags"], Json::array({"nodejs_compat", "enable_request_signal"}));
  EXPECT_EQ(metadata["keep_bindings"], Json::array({"secret_text"}));
  // The first deployment uploads files and so uses completion-jwt. The update uploads nothing and
  // carries session-jwt instead (see the check after the second run).
  EXPECT_EQ(metadata["assets"]["jwt"], "completion-jwt");
  EXPECT_EQ(metadata["migrations"]["new_tag"], "v4");
  // A fresh Worker receives all four migration steps and ends at tag v4. The v2 Worker in the next
  // test receives only the last two.
  EXPECT_EQ(metadata["migrations"]["steps"].size(), 4u);
  EXPECT_EQ(workspaceBucketFromBindings(metadata["bindings"]), CANONICAL_BUCKET);
  // Every module travels as its own part, bytes as they are.
  ASSERT_EQ(account.lastScriptParts.size(), 4u);
  // lastScriptParts has four entries and the first is skipped, so module i lines up with part i +
  // 1.
  for (std::size_t i = 0; i < 3; ++i) {
    const UploadPart& part = account.lastScriptParts[i + 1];
    const WorkerModule& module = first.bundle.modules[i];
    EXPECT_EQ(part.name, module.name);
    EXPECT_EQ(part.filename, module.name);
    EXPECT_EQ(part.type, module.contentType);
    EXPECT_EQ(part.value, module.bytes);
  }

  // The update keeps the bucket and the password, skips unchanged assets and
  // applies no migration.
  DeployRun update{account};
  // Two failed probes, then success: this should produce exactly two waits and three checks.
  update.failuresBeforeReady = 2;
  // Passing the GitHub token adds the "Connecting GitHub…" step and stores a GITHUB_TOKEN secret
  // next to the password.
  DeployResult again = update.deploy(result.password, "gh-token");
  EXPECT_EQ(again.password, result.password);
  EXPECT_EQ(
      update.log,
      (std::vector<std::string>{
          "Checking for an existing deployment…", "Preparing workspace storage…",
          "Preserving R2 bucket " + CANONICAL_BUCKET, "Uploading the Tavrine UI…", "Static UI already up to date",
          "Deploying the agent worker…", "Worker updated", "Locking it down with a password…", "Connecting GitHub…",
          "Turning on your workers.dev URL…", "Waiting for the deployment to come alive…", "Tavrine is live ✓"}));
  EXPECT_FALSE(account.lastMetadata.contains("migrations"));
  EXPECT_EQ(account.lastMetadata["assets"]["jwt"], "session-jwt");
  EXPECT_EQ(account.secrets["GITHUB_TOKEN"], "gh-token");
  // Each failed probe is followed by one 3000 ms sleep. After the third, successful probe there
  // are no more sleeps.
  EXPECT_EQ(update.waits, (std::vector<std::int64_t>{3000, 3000}));
  ASSERT_EQ(update.checked.size(), 3u);
  EXPECT_EQ(update.checked.back().url, result.url);
  EXPECT_EQ(update.checked.back().password, result.password);
}

TEST(DeployProcedure, AnExistingDeploymentKeepsItsBucketAndGetsTheMissingMigrations) {
  FakeAccount account;
  // Seeds an existing, owned Worker at migration tag v2 that is bound to a bucket of the user's
  // own.
  account.seedWorker(Json::array({marker(), workspaces("users-own-bucket")}), "v2");
  // The bucket exists, so the run preserves it. With the bucket missing, the deploy is refused
  // (see the missing-bucket test).
  account.buckets = {"users-own-bucket"};
  DeployRun run{account};
  run.deploy();
  EXPECT_EQ(workspaceBucketFromBindings(account.lastMetadata["bindings"]), "users-own-bucket");
  EXPECT_EQ(account.lastMetadata["migrations"]["old_tag"], "v2");
  EXPECT_EQ(account.lastMetadata["migrations"]["steps"].size(), 2u);
  // The set is unchanged, so the run created no new bucket.
  EXPECT_EQ(account.buckets, (std::set<std::string>{"users-own-bucket"}));
  EXPECT_EQ(run.log[2], "Preserving R2 bucket users-own-bucket");
}

// Each case seeds a different unacceptable existing Worker. The deploy must throw the exact
// message and must not have made a single mutating request.
TEST(DeployProcedure, RefusalsComeBeforeAnyChange) {
  struct Case {
    const char* what;
    void (*seed)(FakeAccount&);
    std::string error;
  };
  const Case cases[] = {
      {"a Worker that is not ours",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({workspaces("b"), {{"type", "plain_text"}, {"name", "OTHER"}, {"text", "x"}}}), "v1");
       },
       "Refusing to overwrite Worker \"tavrine\": it is not a verified Tavrine deployment."},
      {"a deployed version of another owner",
       [](FakeAccount& a) {
         // The deployed set includes a version without the marker, so one unowned active version
         // is enough to refuse the deploy.
         a.seedWorker(Json::array({workspaces("b")}), "v4", "theirs");
         a.seedWorker(Json::array({marker(), workspaces("b")}), "v4", "ours");
         a.deployed = {"ours", "theirs"};
       },
       "Refusing to overwrite Worker \"tavrine\": it is not a verified Tavrine deployment."},
      {"buckets differ between versions",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({marker(), workspaces("one")}), "v4", "a");
         a.seedWorker(Json::array({marker(), workspaces("two")}), "v4", "b");
         // Versions a and b bind different buckets, and only a is deployed. The disagreement
         // between versions alone triggers the refusal.
         a.deployed = {"a"};
       },
       "Worker \"tavrine\" has conflicting WORKSPACES bucket bindings across its latest/active versions; refusing "
       "to deploy."},
      {"a newer build's tag",
       [](FakeAccount& a) {
         // v9 is past v4, the newest tag this test build applies on a fresh Worker, so the
         // procedure cannot tell which migrations apply.
         a.seedWorker(Json::array({marker(), workspaces("b")}), "v9");
       },
       "Refusing to deploy over unknown migration tag \"v9\". The deployed Worker may be newer than this Tavrine "
       "build."},
      {"no latest version",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({marker()}), "v4");
         // scripted overrides the fake's reply for one route. Here the latest-version listing
         // comes back empty.
         a.scripted["GET " + SCRIPT + "/versions?page=1&per_page=1"] = {200,
                                                                        R"({"success":true,"result":{"items":[]}})"};
       },
       "Worker \"tavrine\" exists but its latest uploaded version could not be determined; refusing to update it."},
      {"no active deployment",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({marker(), workspaces("b")}), "v4");
         // With no deployed versions, ownership of the active code cannot be verified.
         a.deployed.clear();
       },
       "Worker \"tavrine\" has no verifiable active deployment; refusing to update it."},
      {"a deployed version without id",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({marker(), workspaces("b")}), "v4");
         // A deployment entry whose version object has only a percentage and no version id.
         a.scripted["GET " + SCRIPT + "/deployments"] = {
             200, R"({"success":true,"result":{"deployments":[{"versions":[{"percentage":100}]}]}})"};
       },
       "Worker \"tavrine\" has an active deployment without a version id; refusing to update it."},
      {"details of another version",
       [](FakeAccount& a) {
         a.seedWorker(Json::array({marker(), workspaces("b")}), "v4");
         // The details requested for version "old" come back with the id "other", and the
         // procedure rejects the mismatch.
         a.scripted["GET " + SCRIPT + "/versions/old"] = {200, R"({"success":true,"result":{"id":"other"}})"};
       },
       "Cloudflare returned the wrong details for Worker version \"old\"; refusing to update it."},
  };
  for (const Case& c : cases) {
    FakeAccount account;
    c.seed(account);
    DeployRun run{account};
    // The streamed text labels which case failed.
    EXPECT_THROW_TEXT(run.deploy(), c.error) << c.what;
    EXPECT_EQ(account.changes(), std::vector<std::string>{}) << c.what;
  }
}

TEST(DeployProcedure, AMissingPreservedBucketOrAFailedAssetUploadStopsTheDeployment) {
  FakeAccount gone;
  // The bucket named in the binding is never added to account.buckets, so the preserved bucket
  // appears to be missing.
  gone.seedWorker(Json::array({marker(), workspaces("deleted-bucket")}), "v4");
  DeployRun run{gone};
  EXPECT_THROW_TEXT(run.deploy(),
                    "R2 bucket deleted-bucket of the existing deployment was not found; refusing to deploy.");
  EXPECT_EQ(gone.changes(), std::vector<std::string>{});

  FakeAccount failing;
  // The asset upload answers 500. lastMetadata then stays null, which shows that no Worker upload
  // followed the failed upload.
  failing.assetUploadStatus = 500;
  DeployRun upload{failing};
  EXPECT_THROW_TEXT(upload.deploy(), "Asset upload failed (500)");
  EXPECT_EQ(failing.lastMetadata, Json());
}

TEST(DeployProcedure, ReadinessThatNeverArrivesIsReportedAfterTheWait) {
  FakeAccount account;
  DeployRun run{account};
  // Large enough that readiness never arrives within the wait.
  run.failuresBeforeReady = 1000;
  EXPECT_THROW_TEXT(run.deploy(),
                    "Tavrine was deployed, but compatibility and binding readiness could not be verified. Retry after "
                    "the workers.dev URL has propagated.");
  // 30 sleeps of 3000 ms bring the virtual clock to 90000. There is one check before the first
  // sleep and one after each sleep, so 31 checks are made in all.
  EXPECT_EQ(run.clock, 90000);
  EXPECT_EQ(run.checked.size(), 31u);
}

TEST(DeployProcedure, AssetManifestAndPasswords) {
  // SHA-256 of "PGh0bWw+" followed by "html", first 32 hex digits.
  Json entry = assetManifestEntry("/index.html", "PGh0bWw+");
  // size counts decoded bytes: eight base64 characters without padding give 6 bytes, and "YQ=="
  // below gives 1.
  EXPECT_EQ(entry["size"], 6);
  EXPECT_EQ(entry["hash"], "0444105031a9de56f7b19e39842b5e52");
  // The path is part of the hash input, so identical bytes at another path get a different hash.
  EXPECT_NE(entry["hash"], assetManifestEntry("/index.htm", "PGh0bWw+")["hash"]);
  EXPECT_EQ(assetManifestEntry("/LICENSE", "YQ==")["size"], 1);

  std::set<std::string> seen;
  // Each password is 22 characters from the base64url alphabet. Twenty distinct results show that
  // calls do not repeat.
  for (int i = 0; i < 20; ++i) {
    std::string password = generatePassword();
    EXPECT_EQ(password.size(), 22u);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(DeployProcedure, PayloadIsTheBundleAndEveryViewerFile) {
  testing::TempDir dir;
  auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // Built with an explicit length because the bytes contain NULs, which the plain const char*
  // constructor would stop at.
  const std::string wasm("\0asm\x01\0\0\0", 8);
  write(dir.path() / "bundle/index.js", "import './bridge.js';");
  write(dir.path() / "bundle/bridge.js", "export {};");
  write(dir.path() / "bundle/runner.wasm", wasm);
  write(dir.path() / "viewer/index.html", "<html>");
  // Explicit length for the same reason: the bytes include a NUL.
  write(dir.path() / "viewer/img/logo.png", std::string("\x89PNG\0", 5));
  DeployPayload p = loadDeployPayload((dir.path() / "bundle").string(), (dir.path() / "viewer").string());
  // Three modules come from the bundle directory, with index.js first. The wasm module keeps its
  // raw bytes and the application/wasm type.
  ASSERT_EQ(p.modules.size(), 3u);
  EXPECT_EQ(p.modules[0].name, "index.js");
  EXPECT_EQ(p.modules[2].contentType, "application/wasm");
  EXPECT_EQ(p.modules[2].bytes, wasm);
  // Viewer files are keyed by their path under the viewer directory with a leading slash,
  // including nested ones, and their values are base64.
  EXPECT_EQ(p.assetsBase64,
            (std::map<std::string, std::string>{{"/img/logo.png", "iVBORwA="}, {"/index.html", "PGh0bWw+"}}));

  // With runner.wasm removed, loading the same directories throws Error.
  std::filesystem::remove(dir.path() / "bundle/runner.wasm");
  EXPECT_THROW(loadDeployPayload((dir.path() / "bundle").string(), (dir.path() / "viewer").string()), Error);
}

}  // namespace
}  // namespace tavrine::app
