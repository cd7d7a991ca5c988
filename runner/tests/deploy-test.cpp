#include <gtest/gtest.h>

#include <map>

#include "agent-core/testing/fake-http.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "runner/owner-usage.h"
#include "runner/tools/cloudflare-tools.h"

namespace tavrine::runner {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

const std::string ACCOUNT = "https://cf.test/client/v4/accounts/acc-1";

// The Cloudflare API endpoints the deploy tool uses, over one account.
struct FakeCloudflare {
  std::map<std::string, std::string> scripts;  // name -> uploaded form
  int uploads = 0;
  std::pair<int, std::string> uploadAnswer{200, R"({"success":true,"errors":[],"result":{}})"};
  std::optional<std::string> subdomain = "acme";
  FakeHttpClient http{[this](const HttpRequest& request) { return answer(request); }};

  HttpResponse answer(const HttpRequest& request) {
    if (!request.url.starts_with(ACCOUNT) || request.headers.get("authorization") != "Bearer cf-token")
      return makeResponse(403, R"({"success":false})");
    std::string path = request.url.substr(ACCOUNT.size());
    const std::string scripts_ = "/workers/scripts/";
    if (path == "/workers/subdomain") {
      if (!subdomain) return makeResponse(404, R"({"success":false})");
      return makeResponse(200, Json{{"success", true}, {"result", {{"subdomain", *subdomain}}}}.dump());
    }
    if (path.ends_with("/subdomain") && request.method == "POST") return makeResponse(200, R"({"success":true})");
    std::string name = path.substr(scripts_.size());
    if (request.method == "GET") {
      auto it = scripts.find(name);
      if (it == scripts.end()) return makeResponse(404, R"({"success":false,"errors":[{"message":"not found"}]})");
      return makeResponse(200, it->second, {}, 4096);
    }
    if (request.method == "PUT") {
      ++uploads;
      if (uploadAnswer.first == 200) scripts[name] = request.body;
      return makeResponse(uploadAnswer.first, uploadAnswer.second);
    }
    return makeResponse(405, "");
  }

  std::string deploy(const Json& args, std::string runId = "run-1", std::optional<bool> approved = true,
                     bool configured = true) {
    CloudflareToolsConfig config;
    if (configured) config.deploy = DeployConfig{"acc-1", "cf-token"};
    config.http = &http;
    config.apiBase = "https://cf.test/client/v4";
    ToolContext context;
    context.runId = std::move(runId);
    context.approved = approved;
    return syncWait(cloudflareTools(config)[0].execute(args, context)).get<std::string>();
  }
};

const Json HELLO{{"script_name", "My_Worker!"},
                 {"entry_content", "export default { fetch() { return new Response('hi'); } };"},
                 {"compatibility_date", "2025-01-02"}};

TEST(DeployWorker, UploadsOnceAndReusesTheDeploymentOfTheSameRun) {
  FakeCloudflare cf;
  EXPECT_EQ(cf.deploy(HELLO), "Deployed worker \"my-worker-\". Live at: https://my-worker-.acme.workers.dev");
  EXPECT_EQ(cf.deploy(HELLO),
            "Reused completed deployment for worker \"my-worker-\". Live at: https://my-worker-.acme.workers.dev");
  EXPECT_EQ(cf.uploads, 1);
  EXPECT_EQ(cf.deploy(HELLO, "run-2"), "Deployed worker \"my-worker-\". Live at: https://my-worker-.acme.workers.dev");
  EXPECT_EQ(cf.uploads, 2);

  const HttpRequest* upload = nullptr;
  for (const auto& request : cf.http.requests()) {
    if (request.method == "PUT") upload = &request;
  }
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->url, ACCOUNT + "/workers/scripts/my-worker-");
  EXPECT_EQ(upload->headers.get("x-idempotency-key"), "run-2");
  const std::string contentType = upload->headers.get("content-type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(contentType.starts_with(prefix));
  const std::string boundary = "--" + contentType.substr(prefix.size());
  EXPECT_EQ(upload->body,
            boundary +
                "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: "
                "application/json\r\n\r\n{\"compatibility_date\":\"2025-01-02\",\"main_module\":\"index.js\"}"
                "\r\n" +
                boundary +
                "\r\nContent-Disposition: form-data; name=\"index.js\"; filename=\"index.js\"\r\n"
                "Content-Type: application/javascript+module\r\n\r\n" +
                HELLO["entry_content"].get<std::string>() + "\n/* tavrine-run:run-2 */\n\r\n" + boundary + "--\r\n");
}

TEST(DeployWorker, LooksForItsMarkerOnlyInTheScriptsFirstBytes) {
  FakeCloudflare cf;
  Json big = HELLO;
  big["entry_content"] = "// " + std::string(DEPLOYED_MARKER_SCAN_BYTES, 'x') + "\nexport default {};";
  cf.deploy(big);
  cf.deploy(big);
  EXPECT_EQ(cf.uploads, 2);
}

TEST(DeployWorker, WithoutARunIdEveryCallUploads) {
  FakeCloudflare cf;
  cf.deploy(HELLO, "");
  cf.deploy(HELLO, "!!");
  EXPECT_EQ(cf.uploads, 2);
  for (const auto& request : cf.http.requests()) {
    EXPECT_FALSE(request.method == "GET" && request.url.find("/workers/scripts/") != std::string::npos);
    EXPECT_FALSE(request.headers.has("x-idempotency-key"));
    EXPECT_EQ(request.body.find("tavrine-run"), std::string::npos);
  }
}

TEST(DeployWorker, RefusalsAndFailuresAreTextForTheModel) {
  FakeCloudflare cf;
  EXPECT_EQ(cf.deploy(HELLO, "run-1", true, false),
            "deploy_worker is not configured: the operator must set the CLOUDFLARE_ACCOUNT_ID and CLOUDFLARE_API_TOKEN "
            "secrets. Finish with a PR and note the deploy step in the PR body instead.");
  EXPECT_EQ(cf.deploy(HELLO, "run-1", std::nullopt), "deploy_worker runs only after the user approves the call.");
  EXPECT_EQ(cf.deploy(Json{{"script_name", ""}, {"entry_content", "x"}}), "Invalid script_name.");
  EXPECT_EQ(cf.deploy(Json{{"script_name", "TAVRINE"}, {"entry_content", "x"}}),
            "Refusing to deploy script \"tavrine\": that name is reserved by the Tavrine runner. Choose a different "
            "script_name.");
  EXPECT_EQ(cf.uploads, 0);

  const std::pair<std::pair<int, std::string>, std::string> failures[] = {
      {{400, R"({"success":false,"errors":[{"code":1,"message":"Uncaught SyntaxError"},{"message":"again"}]})"},
       "Deploy failed: Uncaught SyntaxError; again"},
      {{500, "<html>oops</html>"}, "Deploy failed: HTTP 500"},
      {{200, R"({"success":false,"errors":[]})"}, "Deploy failed: HTTP 200"},
  };
  for (const auto& [answer, text] : failures) {
    cf.uploadAnswer = answer;
    EXPECT_EQ(cf.deploy(HELLO, "run-9"), text);
  }

  cf.uploadAnswer = {200, R"({"success":true})"};
  cf.subdomain.reset();
  EXPECT_EQ(cf.deploy(HELLO, "run-10"),
            "Deployed worker \"my-worker-\". Live at: (workers.dev URL \u2014 check the dashboard)");
}

TEST(DeployWorker, CompatibilityDateDefaultsToToday) {
  FakeCloudflare cf;
  Json args = HELLO;
  args["compatibility_date"] = "2025-1-02";
  cf.deploy(args);
  EXPECT_NE(cf.scripts["my-worker-"].find("{\"compatibility_date\":\"" + utcDay(nowMs()) + "\""), std::string::npos);
}

TEST(DeployWorker, ScriptNamesAndDefinition) {
  const std::pair<std::string, std::string> names[] = {
      {"My_Worker!", "my-worker-"}, {"ok-name-2", "ok-name-2"},   {std::string(60, 'a'), std::string(54, 'a')},
      {"caf\xc3\xa9", "caf-"},      {"\xf0\x9f\x98\x80x", "--x"},
  };
  for (const auto& [requested, name] : names) EXPECT_EQ(deployScriptName(requested), name) << requested;

  auto tools = cloudflareTools(CloudflareToolsConfig{});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "deploy_worker");
  EXPECT_TRUE(tools[0].mutates);
  EXPECT_TRUE(tools[0].requiresApproval);
  EXPECT_EQ(tools[0].parameters["required"], Json({"script_name", "entry_content"}));
  EXPECT_TRUE(tools[0].description.find("REQUIRES HUMAN APPROVAL.") != std::string::npos);
}

}  // namespace
}  // namespace tavrine::runner
