/*
 * Unit-tests the deployment rules against the bundled deploy config. It checks which migration
 * steps to upload for a deployed tag and whether an existing Worker's bindings prove it is
 * Tavrine's, either by one plain-text ownership marker or, without one, by the older builds'
 * binding signature replayed through the migrations. It also checks how the workspace R2 bucket is
 * named or read back from bindings, and the order of the bindings an upload sends. Small helpers
 * build binding objects, and each check compares exact JSON or the exact refusal text through
 * EXPECT_THROW_TEXT.
 */
#include "app/core/deploy-migrations.h"

#include <gtest/gtest.h>

#include "app/core/deploy.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

// Every test reads the same config; tests that change it work on a copy.
const DeployConfig& config() { return tavrineDeployConfig(); }

// Writes type and name into extra, overwriting any keys of those names already there.
Json binding(std::string type, std::string name, Json extra = Json::object()) {
  extra["type"] = std::move(type);
  extra["name"] = std::move(name);
  return extra;
}

// The defaults give the valid marker; tests vary the type or text to get invalid ones.
Json marker(std::string type = "plain_text", std::string text = TAVRINE_OWNERSHIP_MARKER) {
  return binding(std::move(type), "TAVRINE_OWNERSHIP", {{"text", std::move(text)}});
}

Json durableObject(std::string name, std::string className) {
  return binding("durable_object_namespace", std::move(name), {{"class_name", std::move(className)}});
}

// What a build from before the ownership variable left at migration "v1".
Json legacyBindings() {
  // These durable objects bind SessionDO and RegistryDO, the classes the first migration step
  // adds.
  return Json::array({durableObject("SESSION", "SessionDO"), durableObject("REGISTRY", "RegistryDO"),
                      binding("assets", "ASSETS"), binding("ai", "AI")});
}

// Drops every binding with that name and keeps the order of the rest.
Json without(Json bindings, const std::string& name) {
  Json out = Json::array();
  for (const Json& b : bindings) {
    if (b["name"] != name) out.push_back(b);
  }
  return out;
}

Json workspaces(std::string bucket) { return binding("r2_bucket", "WORKSPACES", {{"bucket_name", std::move(bucket)}}); }

TEST(DeployMigrations, MigrationsFollowTheDeployedTag) {
  // With no deployed tag, every step up to v4 is sent and no old_tag is given.
  std::optional<Json> first = migrationsToUpload(config().migrations, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json::parse(R"({"new_tag":"v4","steps":[{"new_sqlite_classes":["SessionDO","RegistryDO"]},
      {"new_sqlite_classes":["WorkspaceDO"]},{"new_sqlite_classes":["TavrineThinkAgent"]},
      {"new_sqlite_classes":["OwnerUsageDO"]}]})"));

  // With existing true and tag v2, only the two steps after v2 are sent, labelled with old_tag v2.
  std::optional<Json> fromV2 = migrationsToUpload(config().migrations, "v2", true);
  ASSERT_TRUE(fromV2);
  EXPECT_EQ(*fromV2, Json::parse(R"({"old_tag":"v2","new_tag":"v4","steps":[
      {"new_sqlite_classes":["TavrineThinkAgent"]},{"new_sqlite_classes":["OwnerUsageDO"]}]})"));

  // At the newest tag there is nothing to upload. With no migrations and no tag there is nothing
  // either, even for an existing Worker.
  EXPECT_FALSE(migrationsToUpload(config().migrations, "v4", true));
  EXPECT_FALSE(migrationsToUpload({}, std::nullopt, true));
}

TEST(DeployMigrations, RefusesTagsItCannotUpgradeFrom) {
  struct Case {
    std::vector<Json> migrations;
    std::optional<std::string> tag;
    bool existing;
    const char* error;
  };
  // An unknown tag, a missing tag on an existing Worker, and any tag when no migrations are
  // bundled are each refused with their own text.
  const Case cases[] = {
      {config().migrations, "v9", true,
       "Refusing to deploy over unknown migration tag \"v9\". The deployed Worker may be newer than this Tavrine "
       "build."},
      {config().migrations, std::nullopt, true,
       "Refusing to update Tavrine because the deployed migration tag could not be determined."},
      {{}, "v1", true, "Refusing to deploy over unknown migration tag \"v1\"; no bundled migrations are available."},
  };
  for (const Case& c : cases) {
    // The streamed tag, or "none", shows which case failed.
    EXPECT_THROW_TEXT(migrationsToUpload(c.migrations, c.tag, c.existing), c.error) << c.tag.value_or("none");
  }
}

TEST(DeployMigrations, MarkedWorkerMustCarryExactlyOnePlainTextMarker) {
  // A single plain_text marker with the exact text is accepted as Marked, whatever other bindings
  // are present.
  EXPECT_EQ(assertTavrineWorkerOwnership(Json::array({marker(), workspaces("b")}), "v4", config()),
            WorkerOwnership::Marked);
  const std::string refused = "Refusing to overwrite Worker \"tavrine\": its Tavrine ownership marker does not match.";
  // A secret-typed marker, the wrong text, two markers, and a bad marker next to a passing legacy
  // set are all refused.
  const Json bad[] = {
      Json::array({marker("secret_text")}),
      Json::array({marker("plain_text", "dev.tavrine.runner/v0")}),
      Json::array({marker(), marker()}),
      // A marker binding overrides a legacy signature that would pass.
      [] {
        Json b = legacyBindings();
        b.push_back(marker("secret_text"));
        return b;
      }(),
  };
  for (const Json& bindings : bad) {
    EXPECT_THROW_TEXT(assertTavrineWorkerOwnership(bindings, "v1", config()), refused) << bindings;
  }
}

TEST(DeployMigrations, UnmarkedWorkerPassesOnlyWithTheOlderBuildsSignature) {
  // Without a marker, v1 passes when the bindings match the legacy set.
  EXPECT_EQ(assertTavrineWorkerOwnership(legacyBindings(), "v1", config()), WorkerOwnership::Legacy);

  Json atV2 = legacyBindings();
  // At v2 the WORKSPACE binding to WorkspaceDO is also required; the case that omits it is refused
  // below.
  atV2.push_back(durableObject("WORKSPACE", "WorkspaceDO"));
  EXPECT_EQ(assertTavrineWorkerOwnership(atV2, "v2", config()), WorkerOwnership::Legacy);

  Json wrongClass = without(legacyBindings(), "REGISTRY");
  wrongClass.push_back(durableObject("REGISTRY", "OtherDO"));
  Json wrongAssetsType = without(legacyBindings(), "ASSETS");
  wrongAssetsType.push_back(binding("r2_bucket", "ASSETS"));
  struct Case {
    const char* what;
    Json bindings;
    std::optional<std::string> tag;
  };
  // Each case differs from a passing signature in one way and gets the same refusal text.
  const Case refusedCases[] = {
      {"no AI binding", without(legacyBindings(), "AI"), "v1"},
      {"no assets binding", without(legacyBindings(), "ASSETS"), "v1"},
      {"assets of another type", wrongAssetsType, "v1"},
      {"a class bound elsewhere", wrongClass, "v1"},
      {"a class the tag added is missing", legacyBindings(), "v2"},
      {"no tag", legacyBindings(), std::nullopt},
      {"a tag of another build", legacyBindings(), "v9"},
      {"nothing of ours", Json::array({binding("plain_text", "OTHER", {{"text", "x"}})}), "v1"},
  };
  for (const Case& c : refusedCases) {
    EXPECT_THROW_TEXT(assertTavrineWorkerOwnership(c.bindings, c.tag, config()),
                      "Refusing to overwrite Worker \"tavrine\": it is not a verified Tavrine deployment.")
        << c.what;
  }
}

TEST(DeployMigrations, LegacySignatureReplaysRenamesAndDeletions) {
  DeployConfig c = config();
  // a adds A and B, b renames A to C, and c deletes B and adds D. The classes are therefore {B, C}
  // at b and {C, D} at c, and each must be bound under its configured name.
  c.migrations = {Json::parse(R"({"tag":"a","new_classes":["A","B"]})"),
                  Json::parse(R"({"tag":"b","renamed_classes":[{"from":"A","to":"C"}]})"),
                  Json::parse(R"({"tag":"c","deleted_classes":["B"],"new_sqlite_classes":["D"]})")};
  c.durableObjects = {{"BB", "B"}, {"CC", "C"}, {"DD", "D"}};
  // Only the assets and AI bindings besides the durable objects, as the legacy signature requires.
  Json base = Json::array({binding("assets", "ASSETS"), binding("ai", "AI")});
  auto with = [&](std::initializer_list<Json> objects) {
    Json b = base;
    for (const Json& o : objects) b.push_back(o);
    return b;
  };
  EXPECT_EQ(assertTavrineWorkerOwnership(with({durableObject("BB", "B"), durableObject("CC", "C")}), "b", c),
            WorkerOwnership::Legacy);
  EXPECT_EQ(assertTavrineWorkerOwnership(with({durableObject("CC", "C"), durableObject("DD", "D")}), "c", c),
            WorkerOwnership::Legacy);
  // At "a" the classes are A and B, and no configured binding names A.
  EXPECT_THROW_TEXT(assertTavrineWorkerOwnership(with({durableObject("BB", "B")}), "a", c),
                    "Refusing to overwrite Worker \"tavrine\": it is not a verified Tavrine deployment.");
}

TEST(DeployMigrations, ConfigMustCarryTheMarker) {
  // The marker must be the first variable with its exact text; changing its value or erasing it is
  // refused.
  EXPECT_NO_THROW(assertTavrineDeployConfig(config()));
  DeployConfig changed = config();
  changed.vars[0].second = "someone.else/v1";
  DeployConfig missing = config();
  missing.vars.erase(missing.vars.begin());
  for (const DeployConfig* c : {&changed, &missing}) {
    EXPECT_THROW_TEXT(assertTavrineDeployConfig(*c),
                      "Tavrine deploy config has an invalid ownership marker; refusing to deploy.");
  }
}

TEST(DeployMigrations, CanonicalBucketComesFromTheLowerCasedAccountId) {
  // The id is trimmed and lowercased. For example, " 0123456789ABCDEF...\n" becomes the prefix
  // plus "0123456789abcdef". Ids of 31 or 33 characters, with a non-hex character, or empty are
  // refused.
  EXPECT_EQ(canonicalWorkspaceBucketName(" 0123456789ABCDEF0123456789abcdef\n"), "tavrine-workspaces-0123456789abcdef");
  for (const char* id : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg", "",
                         "0123456789abcdef0123456789abcdef0"}) {
    EXPECT_THROW_TEXT(canonicalWorkspaceBucketName(id),
                      "The Cloudflare account id could not be proven; refusing to choose workspace storage.")
        << id;
  }
}

TEST(DeployMigrations, WorkspaceBucketNeedsOneVerifiableBinding) {
  // Exactly one WORKSPACES binding of type r2_bucket with a non-blank bucket_name is accepted.
  // Duplicates, a blank or missing name, another type, none at all, or a non-array are refused,
  // and the refusal names the given Worker.
  EXPECT_EQ(workspaceBucketFromBindings(Json::array({marker(), workspaces("mine")})), "mine");
  const Json bad[] = {
      Json::array(),
      Json::array({workspaces("a"), workspaces("a")}),
      Json::array({workspaces("  ")}),
      Json::array({binding("r2_bucket", "WORKSPACES")}),
      Json::array({binding("kv_namespace", "WORKSPACES", {{"bucket_name", "a"}})}),
      Json::object(),
  };
  for (const Json& bindings : bad) {
    EXPECT_THROW_TEXT(workspaceBucketFromBindings(bindings, "w"),
                      "Worker \"w\" does not have one verifiable WORKSPACES R2 bucket binding; refusing to deploy.")
        << bindings;
  }
}

TEST(DeployMigrations, ExaminedVersionsMustAgreeOnTheBucket) {
  // Builds a version at tag v4 whose only binding is WORKSPACES on the given bucket.
  auto version = [](std::string id, std::string bucket) {
    return workerVersionInfo(
        {{"id", id},
         {"resources",
          {{"bindings", Json::array({workspaces(bucket)})}, {"script_runtime", {{"migration_tag", "v4"}}}}}});
  };
  WorkerVersionInfo latest = version("l", "user-bucket");
  EXPECT_EQ(latest.id, "l");
  EXPECT_EQ(latest.migrationTag, "v4");
  // Versions that agree give their shared bucket; any disagreement is refused.
  EXPECT_EQ(consistentWorkspaceBucket({latest, version("a", "user-bucket")}), "user-bucket");
  EXPECT_THROW_TEXT(consistentWorkspaceBucket({latest, version("a", "other")}),
                    "Worker \"tavrine\" has conflicting WORKSPACES bucket bindings across its latest/active "
                    "versions; refusing to deploy.");
  // An empty migration tag reads as no tag.
  EXPECT_FALSE(
      workerVersionInfo({{"id", "x"}, {"resources", {{"script_runtime", {{"migration_tag", ""}}}}}}).migrationTag);
}

TEST(DeployMigrations, BindingsKeepAnExistingBucketAndFollowTheUploadOrder) {
  const std::string account = "0123456789abcdef0123456789abcdef";
  // With no existing bucket the canonical name is used; an existing bucket is kept.
  Json fresh = workerBindings(config(), resolveBuckets(config(), account, std::nullopt));
  Json kept = workerBindings(config(), resolveBuckets(config(), account, "user-bucket"));
  auto bucketOf = [](const Json& bindings) { return workspaceBucketFromBindings(bindings); };
  EXPECT_EQ(bucketOf(fresh), "tavrine-workspaces-0123456789abcdef");
  EXPECT_EQ(bucketOf(kept), "user-bucket");

  std::vector<std::string> types;
  // Collapses runs of equal types, so the check covers the order of the groups, not their sizes.
  for (const Json& b : fresh) {
    if (types.empty() || types.back() != b["type"]) types.push_back(b["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"assets", "ai", "browser", "ai_search_namespace", "ratelimit", "r2_bucket",
                                             "durable_object_namespace", "plain_text"}));
  // Index 4 follows one binding each of assets, ai, browser and ai_search_namespace.
  EXPECT_EQ(fresh[4], Json::parse(R"({"type":"ratelimit","name":"API_RATE_LIMITER","namespace_id":"130014",
      "simple":{"limit":600,"period":60}})"));
  // The variables follow in their configured order, the marker first.
  EXPECT_EQ(fresh[11], marker());
  EXPECT_EQ(fresh.back()["name"], "EGRESS_ALLOWLIST");
  // Eleven fixed bindings come first, then one per configured variable.
  EXPECT_EQ(fresh.size(), 11 + config().vars.size());
  // The ownership check accepts what a deployment uploads.
  EXPECT_EQ(assertTavrineWorkerOwnership(fresh, "v4", config()), WorkerOwnership::Marked);

  DeployConfig loaders = config();
  loaders.workerLoaders = {"LOADER"};
  // Setting workerLoaders alone adds no binding.
  EXPECT_EQ(workerBindings(loaders, {}).size(), workerBindings(config(), {}).size());
  loaders.vars[4].second = "think";
  // Once the fifth variable is "think", the loader binding appears at index 5.
  EXPECT_EQ(workerBindings(loaders, {})[5], binding("worker_loader", "LOADER"));
}

}  // namespace
}  // namespace tavrine::app
