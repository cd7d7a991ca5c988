#include "runner/environments/github-environment.h"

#include <memory>

#include "base/errors.h"
#include "runner/environments/platform-web.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

namespace {

constexpr const char* RULES_LINES[] = {
    "",
    "Required workflow:",
    "1. Explore: list_files, then read_file on everything relevant. Understand before editing.",
    "2. create_branch once, then write_file/delete_file with clear commit messages. Always write COMPLETE file "
    "contents.",
    "3. Open a pull request (open_pull_request) with a precise summary and verification steps.",
    "4. After the PR, use get_pr_checks to watch CI. If checks fail, read the summaries, fix on the branch, and "
    "re-check. Iterate until green or clearly blocked.",
    "5. Only use deploy_worker when the task explicitly requires making something live on Cloudflare; it pauses for "
    "human approval. If it is unavailable or denied, describe the deploy step in the PR instead.",
    "",
    "Rules:",
    "- Keep diffs minimal and focused on the task. No drive-by refactors.",
    "- fetch_url, fetch_url_rendered, and crawl_site are restricted to an allowlist; if a host is denied, do not try "
    "to evade it \u2014 note it and continue. Use search_index for configured AI Search sources.",
    "- Never echo secrets or tokens into files, commits, or messages.",
    "- Cloudflare specifics: prefer wrangler.jsonc, a current compatibility_date, nodejs_compat flag when Node APIs "
    "are used, and ES-module Workers syntax.",
    "- Your final message must summarize what you did, link the PR, state CI status, and list anything that still "
    "needs a human.",
    "",
    "The user may be offline (that is the point of Tavrine) \u2014 work to completion autonomously and leave a clean, "
    "reviewable result.",
};

std::string githubPrompt(const std::string& repo, const std::string& branch) {
  std::string text =
      "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
      "working on the GitHub repository \"" +
      repo +
      "\".\n"
      "\n"
      "Environment (Cloud Lite \u2014 no shell):\n"
      "- You CANNOT run commands, builds, or tests yourself. You edit code via the GitHub API and rely on CI (GitHub "
      "Actions / Cloudflare Workers Builds) to verify.\n"
      "- All work happens on the session branch \"" +
      branch + "\". NEVER commit to the default branch.";
  for (const char* line : RULES_LINES) text += std::string("\n") + line;
  return text;
}

}  // namespace

EnvAdapter liteAdapter(Env& env, GitHubEnvironmentSettings settings) {
  if (settings.githubToken.empty()) throw Error("GITHUB_TOKEN secret is not set");
  auto client = std::make_shared<GitHubClient>(env.http(), settings.githubToken, settings.repo, settings.githubApiBase);
  std::vector<ToolDefinition> tools = githubTools(client, settings.sessionId);
  for (auto& tool : platformWebTools(env, settings.egressAllowlist)) tools.push_back(std::move(tool));
  CloudflareToolsConfig deploy;
  deploy.deploy = settings.deploy;
  deploy.http = &env.http();
  deploy.apiBase = settings.cloudflareApiBase;
  for (auto& tool : cloudflareTools(deploy)) tools.push_back(std::move(tool));

  EnvAdapter adapter;
  adapter.name = "cloud-lite";
  adapter.capabilities = Json{{"shell", false}};
  adapter.tools = [tools = std::move(tools)] { return tools; };
  adapter.systemPrompt = [prompt = githubPrompt(settings.repo, workBranchName(settings.sessionId))] { return prompt; };
  return adapter;
}

}  // namespace tavrine::runner
