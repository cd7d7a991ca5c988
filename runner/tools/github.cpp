#include "runner/tools/github.h"

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "runner/tools/tool-util.h"

namespace tavrine::runner {
namespace {

// Bytes read of one GitHub answer (a large repository's tree runs to
// megabytes).
constexpr std::size_t MAX_GITHUB_ANSWER_BYTES = 16 * 1024 * 1024;
constexpr std::size_t MAX_LISTED_FILES = 2000;
constexpr std::size_t MAX_PATH_CHARS = 512;

struct Answer {
  int status = 0;
  std::string text;
  bool capped = false;
  bool ok() const { return status >= 200 && status < 300; }
};

Task<Answer> fetchAnswer(GitHubClient& client, std::string method, std::string path,
                         std::optional<Json> body = std::nullopt) {
  HttpResponse response = co_await client.request(std::move(method), std::move(path), std::move(body));
  CappedBody read = co_await readCapped(*response.body, MAX_GITHUB_ANSWER_BYTES, client.signal());
  co_return Answer{response.status, toValidUtf8(read.bytes), read.capped};
}

std::string textOr(const Json& object, std::string_view key, std::string fallback = "") {
  return object.is_object() ? jsonString(object, key).value_or(std::move(fallback)) : fallback;
}

std::string sha7(std::string_view sha) { return std::string(sha.substr(0, 7)); }

std::string encodeSegments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    out += encodeUriComponent(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// A branch name or commit for an API path: no empty, "." or ".." segment
// (which would climb out of the endpoint), no control characters.
std::string refForPath(std::string_view ref) {
  bool bad = ref.empty() || ref.front() == '/' || ref.back() == '/' || ref.find("//") != std::string_view::npos;
  for (unsigned char c : ref) bad = bad || c < 0x20 || c == 0x7f;
  std::size_t start = 0;
  while (!bad) {
    std::size_t slash = ref.find('/', start);
    std::string_view segment =
        ref.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bad = segment == "." || segment == "..";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (bad) throw Error("invalid ref: " + std::string(ref));
  return encodeSegments(ref);
}

std::string reposPath(const GitHubClient& client, std::string_view rest) {
  return "/repos/" + client.repo() + std::string(rest);
}

std::string contentsPath(const GitHubClient& client, const std::string& path, std::string_view ref) {
  return reposPath(client, "/contents/" + encodeSegments(path) + "?ref=" + encodeUriComponent(ref));
}

// The decoded text of a contents answer, or nullopt when it does not hold
// base64 content.
std::optional<std::string> decodedContent(const Json& file) {
  if (!file.is_object() || jsonString(file, "encoding") != "base64") return std::nullopt;
  auto content = jsonString(file, "content");
  if (!content) return std::nullopt;
  std::string compact;
  for (char c : *content) {
    if (c != '\n' && c != '\r') compact += c;
  }
  return base64Decode(compact);
}

// A file as it stands on a branch: the answer's status, and the file when
// it was read.
struct FileOnBranch {
  Answer answer;
  std::optional<Json> file;
  std::optional<std::string> content() const { return file ? decodedContent(*file) : std::nullopt; }
};

Task<FileOnBranch> readOnBranch(GitHubClient& client, std::string path, std::string branch) {
  FileOnBranch out{co_await fetchAnswer(client, "GET", contentsPath(client, path, branch))};
  if (out.answer.ok()) out.file = parseOutsideJson(out.answer.text);
  co_return out;
}

std::string failure(std::string_view what, const Answer& answer) {
  return std::string(what) + " (" + std::to_string(answer.status) + "): " + answer.text;
}

Task<std::string> branchHead(GitHubClient& client, std::string branch) {
  Json ref = co_await client.json("GET", reposPath(client, "/git/ref/heads/" + refForPath(branch)));
  std::string sha = textOr(member(ref, "object"), "sha");
  if (sha.empty()) throw Error("GitHub did not name the head commit of " + branch);
  co_return sha;
}

std::string numberText(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_string()) return value.get<std::string>();
  return toJsonText(value);
}

// ------------------------------------------------------------------ tools

struct Session {
  std::shared_ptr<GitHubClient> client;
  std::string sessionId;
  std::string branch;
};

Task<std::string> listFiles(Session s, Json args, ToolContext) {
  GitHubClient& client = *s.client;
  std::string ref = argText(args, "ref");
  if (ref.empty()) ref = co_await client.defaultBranch();
  Json tree = co_await client.json("GET", reposPath(client, "/git/trees/" + refForPath(ref) + "?recursive=1"));
  std::vector<std::string> lines;
  std::size_t total = 0;
  if (const Json entries = member(tree, "tree"); entries.is_array()) {
    for (const auto& entry : entries) {
      if (textOr(entry, "type") != "blob") continue;
      if (++total > MAX_LISTED_FILES) continue;
      std::string line = textOr(entry, "path");
      if (const Json size = member(entry, "size"); size.is_number()) line += " (" + numberText(size) + "B)";
      lines.push_back(std::move(line));
    }
  }
  const bool truncated = member(tree, "truncated") == true;
  std::string out =
      std::to_string(lines.size()) + (truncated || total > MAX_LISTED_FILES ? "+" : "") + " files on " + ref;
  if (truncated) {
    out += " (tree truncated by GitHub)";
  } else if (total > MAX_LISTED_FILES) {
    out += " (showing first " + std::to_string(lines.size()) + " of " + std::to_string(total) + " files)";
  }
  out += ":";
  for (const auto& line : lines) out += "\n" + line;
  co_return out;
}

Task<std::string> readFile(Session s, Json args, ToolContext) {
  GitHubClient& client = *s.client;
  const std::string path = normalizeRepoPath(argText(args, "path"));
  const std::string ref = argText(args, "ref");
  std::string apiPath = reposPath(client, "/contents/" + encodeSegments(path));
  if (!ref.empty()) apiPath += "?ref=" + encodeUriComponent(ref);
  Json file = co_await client.json("GET", apiPath);
  if (auto content = decodedContent(file)) co_return toValidUtf8(*content);
  const Json size = member(file, "size");
  const std::string sizeText = size.is_number() ? numberText(size) : "0";
  co_return "File " + path + " exists (" + sizeText + "B) but is not directly readable (likely too large or binary).";
}

Task<std::string> createBranch(Session s, Json, ToolContext) {
  GitHubClient& client = *s.client;
  const std::string base = co_await client.defaultBranch();
  const std::string sha = co_await branchHead(client, base);
  Answer created = co_await fetchAnswer(client, "POST", reposPath(client, "/git/refs"),
                                        Json{{"ref", "refs/heads/" + s.branch}, {"sha", sha}});
  if (created.status == 422) co_return "Branch " + s.branch + " already exists. Use it.";
  if (!created.ok()) throw Error(failure("Failed to create branch", created));
  co_return "Created branch " + s.branch + " from " + base + " (" + sha7(sha) + ").";
}

Task<std::string> writeFile(Session s, Json args, ToolContext) {
  GitHubClient& client = *s.client;
  const std::string path = normalizeRepoPath(argText(args, "path"));
  const std::string content = argText(args, "content");
  std::string message = argText(args, "message");
  if (message.empty()) message = "tavrine: update " + path;

  FileOnBranch existing = co_await readOnBranch(client, path, s.branch);
  if (existing.answer.ok() && existing.content() == content)
    co_return "File " + path + " already matches on " + s.branch + "; no new commit needed.";
  if (!existing.answer.ok() && existing.answer.status != 404)
    throw Error(failure("Failed to inspect " + path, existing.answer));

  Json body{{"message", message}, {"content", base64Encode(content)}, {"branch", s.branch}};
  if (existing.file) {
    if (auto sha = jsonString(*existing.file, "sha")) body["sha"] = *sha;
  }
  Answer written = co_await fetchAnswer(client, "PUT", reposPath(client, "/contents/" + encodeSegments(path)), body);
  if (written.status == 422) {
    FileOnBranch now = co_await readOnBranch(client, path, s.branch);
    if (now.answer.ok() && now.content() == content)
      co_return "File " + path + " already matches on " + s.branch + "; reused existing content after a retry.";
  }
  if (!written.ok()) throw Error(failure("Failed to write " + path, written));
  const std::string commit = textOr(member(parseOutsideJson(written.text).value_or(Json()), "commit"), "sha");
  co_return "Committed " + path + " to " + s.branch + " (" + sha7(commit) + ").";
}

Task<std::string> deleteFile(Session s, Json args, ToolContext) {
  GitHubClient& client = *s.client;
  const std::string path = normalizeRepoPath(argText(args, "path"));
  std::string message = argText(args, "message");
  if (message.empty()) message = "tavrine: delete " + path;
  const std::string reused = "File " + path + " is already absent on " + s.branch + "; reused existing delete.";

  FileOnBranch existing = co_await readOnBranch(client, path, s.branch);
  if (existing.answer.status == 404)
    co_return "File " + path + " is already absent on " + s.branch + "; no delete commit needed.";
  if (!existing.answer.ok()) throw Error(failure("Failed to inspect " + path, existing.answer));

  Json body{{"message", message}, {"sha", existing.file ? textOr(*existing.file, "sha") : ""}, {"branch", s.branch}};
  Answer deleted = co_await fetchAnswer(client, "DELETE", reposPath(client, "/contents/" + encodeSegments(path)), body);
  if (deleted.status == 404) co_return reused;
  if (deleted.status == 409 || deleted.status == 422) {
    FileOnBranch now = co_await readOnBranch(client, path, s.branch);
    if (now.answer.status == 404) co_return reused;
  }
  if (!deleted.ok()) throw Error(failure("Failed to delete " + path, deleted));
  co_return "Deleted " + path + " on " + s.branch + ".";
}

// The first pull request from the work branch that is open or carries the
// run's marker, newest first.
Task<std::optional<Json>> findPullRequest(GitHubClient& client, std::string headFilter, std::string marker) {
  Json pulls = co_await client.json(
      "GET", reposPath(client, "/pulls?head=" + headFilter + "&state=all&sort=created&direction=desc&per_page=100"));
  if (!pulls.is_array()) co_return std::nullopt;
  for (const auto& pull : pulls) {
    if (textOr(pull, "state") == "open") co_return pull;
    if (!marker.empty() && textOr(pull, "body").find(marker) != std::string::npos) co_return pull;
  }
  co_return std::nullopt;
}

std::string reusedPullRequest(const Json& pull) {
  return "PR already exists #" + numberText(member(pull, "number")) + ": " + textOr(pull, "html_url") +
         " (reused existing; no duplicate created).";
}

Task<std::string> openPullRequest(Session s, Json args, ToolContext context) {
  GitHubClient& client = *s.client;
  const std::string base = co_await client.defaultBranch();
  const std::string owner = client.repo().substr(0, client.repo().find('/'));
  const std::string headFilter = encodeUriComponent(owner + ":" + s.branch);
  const std::string token = runToken(context.runId);
  const std::string marker = token.empty() ? "" : "<!-- tavrine-run:" + token + " -->";

  if (auto found = co_await findPullRequest(client, headFilter, marker)) co_return reusedPullRequest(*found);

  std::string body = argText(args, "body") + "\n\n";
  if (!marker.empty()) body += marker + "\n";
  body += "---\n_Authored by [Tavrine](" + std::string(TAVRINE_PRODUCT_URL) + ") session " + s.sessionId.substr(0, 8) +
          "._";
  Answer opened =
      co_await fetchAnswer(client, "POST", reposPath(client, "/pulls"),
                           Json{{"title", argText(args, "title")}, {"head", s.branch}, {"base", base}, {"body", body}});
  if (opened.status == 422) {
    if (auto found = co_await findPullRequest(client, headFilter, marker)) co_return reusedPullRequest(*found);
    co_return "Could not open a pull request (422): " + firstChars(opened.text, 300);
  }
  if (!opened.ok()) throw Error(failure("Failed to open PR", opened));
  const Json pull = parseOutsideJson(opened.text).value_or(Json());
  co_return "Opened PR #" + numberText(member(pull, "number")) + ": " + textOr(pull, "html_url");
}

Task<std::string> getPrChecks(Session s, Json, ToolContext) {
  GitHubClient& client = *s.client;
  const std::string sha = co_await branchHead(client, s.branch);
  auto [runs, status] =
      co_await whenBoth(client.json("GET", reposPath(client, "/commits/" + sha + "/check-runs?per_page=100")),
                        client.json("GET", reposPath(client, "/commits/" + sha + "/status?per_page=100")));
  std::vector<std::string> lines;
  Json checkRuns = member(runs, "check_runs");
  if (!checkRuns.is_array()) checkRuns = Json::array();
  const std::size_t shown = checkRuns.size();
  const std::int64_t totalRuns = runs.is_object() ? jsonInt(runs, "total_count").value_or(0) : 0;
  if (totalRuns > static_cast<std::int64_t>(shown))
    lines.push_back("- NOTE: showing " + std::to_string(shown) + " of " + std::to_string(totalRuns) +
                    " check runs; more exist beyond this page.");
  for (const auto& run : checkRuns) {
    std::string line = "- " + textOr(run, "name") + ": " + textOr(run, "status");
    if (std::string conclusion = textOr(run, "conclusion"); !conclusion.empty()) line += " \u2192 " + conclusion;
    if (std::string summary = textOr(member(run, "output"), "summary"); !summary.empty())
      line += " | " + firstChars(summary, 200);
    lines.push_back(std::move(line));
  }
  Json statuses = member(status, "statuses");
  if (!statuses.is_array()) statuses = Json::array();
  for (const auto& entry : statuses) {
    std::string line = "- " + textOr(entry, "context") + ": " + textOr(entry, "state");
    if (std::string description = textOr(entry, "description"); !description.empty())
      line += " | " + firstChars(description, 200);
    lines.push_back(std::move(line));
  }
  if (lines.empty())
    co_return "No checks or statuses yet for " + sha7(sha) + ". CI may still be queueing \u2014 try again shortly.";
  std::string out = "Checks for " + sha7(sha);
  if (status.is_object() && jsonInt(status, "total_count").value_or(0) > 0)
    out += " (combined status: " + textOr(status, "state") + ")";
  out += ":";
  for (const auto& line : lines) out += "\n" + line;
  co_return out;
}

using ToolBody = Task<std::string> (*)(Session, Json, ToolContext);

ToolDefinition githubTool(const Session& session, std::string name, std::string description, Json parameters,
                          bool mutates, ToolBody body) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.parameters = std::move(parameters);
  tool.mutates = mutates;
  tool.execute = [session, body](const Json& args, const ToolContext& context) {
    std::function<Task<std::string>()> run = [session, body, args, context] { return body(session, args, context); };
    return textResult(session.client->withSignal<std::string>(context.signal, std::move(run)));
  };
  return tool;
}

Json stringProperty(std::optional<std::string> description = std::nullopt) {
  Json property{{"type", "string"}};
  if (description) property["description"] = *description;
  return property;
}

Json objectSchema(Json properties, const std::vector<std::string>& required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace

GitHubClient::GitHubClient(HttpClient& http, std::string token, std::string repo, std::string apiBase)
    : http_(http), token_(std::move(token)), repo_(std::move(repo)), apiBase_(std::move(apiBase)) {}

Task<HttpResponse> GitHubClient::request(std::string method, std::string path, std::optional<Json> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = apiBase_ + path;
  request.signal = signal_;
  request.headers = {{"authorization", "Bearer " + token_},
                     {"accept", "application/vnd.github+json"},
                     {"user-agent", "tavrine-agent"},
                     {"x-github-api-version", "2022-11-28"}};
  if (body) {
    request.headers.set("content-type", "application/json");
    request.body = toJsonText(*body);
  }
  co_return co_await http_.fetch(std::move(request));
}

Task<Json> GitHubClient::json(std::string method, std::string path, std::optional<Json> body) {
  Answer answer = co_await fetchAnswer(*this, method, path, std::move(body));
  if (!answer.ok())
    throw Error("GitHub " + method + " " + path + " failed (" + std::to_string(answer.status) +
                "): " + firstChars(answer.text, 400));
  if (answer.capped) throw Error("GitHub " + method + " " + path + " answered with more than 16 MiB");
  if (trimAscii(answer.text).empty()) co_return Json();
  auto parsed = parseOutsideJson(answer.text);
  if (!parsed) throw Error("GitHub " + method + " " + path + " answered with something other than JSON");
  co_return std::move(*parsed);
}

Task<std::string> GitHubClient::defaultBranch() {
  Json repo = co_await json("GET", "/repos/" + repo_);
  auto branch = repo.is_object() ? jsonString(repo, "default_branch") : std::nullopt;
  if (!branch || branch->empty()) throw Error("GitHub did not name the default branch of " + repo_);
  co_return *branch;
}

std::string workBranchName(std::string_view sessionId) { return "tavrine/" + std::string(sessionId.substr(0, 8)); }

std::string normalizeRepoPath(std::string_view path) {
  std::string normalized(path);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  auto refuse = [&] { return Error("invalid path: " + std::string(path)); };
  if (normalized.empty() || utf16Length(normalized) > MAX_PATH_CHARS || normalized.front() == '/') throw refuse();
  if (normalized.size() >= 3 && normalized[1] == ':' && normalized[2] == '/') throw refuse();
  std::size_t start = 0;
  while (true) {
    std::size_t slash = normalized.find('/', start);
    std::string_view segment =
        std::string_view(normalized).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == ".." || asciiLower(segment) == ".git") throw refuse();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized;
}

std::vector<ToolDefinition> githubTools(std::shared_ptr<GitHubClient> client, std::string sessionId) {
  Session session{std::move(client), std::move(sessionId), {}};
  session.branch = workBranchName(session.sessionId);
  const std::string quoted = "\"" + session.branch + "\"";
  const Json ref = stringProperty("branch or commit (optional)");
  std::vector<ToolDefinition> tools;
  tools.push_back(githubTool(session, "list_files",
                             "List all file paths in the repository tree. Use ref to inspect a specific branch "
                             "(defaults to the default branch).",
                             objectSchema({{"ref", ref}}), false, listFiles));
  tools.push_back(githubTool(session, "read_file", "Read a file's contents from the repository.",
                             objectSchema({{"path", stringProperty()}, {"ref", ref}}, {"path"}), false, readFile));
  tools.push_back(githubTool(session, "create_branch",
                             "Create the session work branch (" + quoted +
                                 ") from the default branch. Call this once before writing files. Returns the "
                                 "branch name.",
                             objectSchema(Json::object()), true, createBranch));
  tools.push_back(githubTool(
      session, "write_file",
      "Create or update a file with a commit on the work branch (" + quoted + "). Provide the FULL new file content.",
      objectSchema({{"path", stringProperty()},
                    {"content", stringProperty("full file content")},
                    {"message", stringProperty("commit message")}},
                   {"path", "content", "message"}),
      true, writeFile));
  tools.push_back(
      githubTool(session, "delete_file", "Delete a file with a commit on the work branch (" + quoted + ").",
                 objectSchema({{"path", stringProperty()}, {"message", stringProperty()}}, {"path", "message"}), true,
                 deleteFile));
  tools.push_back(githubTool(
      session, "open_pull_request",
      "Open a pull request from the work branch (" + quoted +
          ") into the default branch. This is how your work gets reviewed \u2014 always finish multi-file changes "
          "with a PR.",
      objectSchema({{"title", stringProperty()},
                    {"body", stringProperty("markdown summary of the change and how to verify it")}},
                   {"title", "body"}),
      true, openPullRequest));
  tools.push_back(githubTool(session, "get_pr_checks",
                             "Get CI/check status for the work branch's latest commit. Use this to verify your "
                             "changes build (Workers Builds / GitHub Actions), and iterate if checks fail.",
                             objectSchema(Json::object()), false, getPrChecks));
  return tools;
}

}  // namespace tavrine::runner
