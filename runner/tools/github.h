// The GitHub REST client and the agent's GitHub tools, which work on one
// branch per session ("tavrine/" and the session id's first 8 characters)
// and end in a pull request. Every side effect is safe to repeat after a
// crash: a write whose content is already there, a delete of an absent
// file, a branch that exists and a pull request carrying the run's marker
// are answered as done instead of being made again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/types.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::runner {

inline constexpr std::string_view GITHUB_API_BASE = "https://api.github.com";
// Where the footer of the agent's pull requests points.
inline constexpr std::string_view TAVRINE_PRODUCT_URL = "https://github.com/tavrine/tavrine";

class GitHubClient {
 public:
  // `repo` is "owner/name"; the HTTP client is borrowed.
  GitHubClient(HttpClient& http, std::string token, std::string repo,
               std::string apiBase = std::string(GITHUB_API_BASE));

  const std::string& repo() const { return repo_; }
  const AbortSignalPtr& signal() const { return signal_; }

  // One API request with the current signal; the body is sent as JSON when
  // given. The answer is returned whatever its status.
  Task<HttpResponse> request(std::string method, std::string path, std::optional<Json> body = std::nullopt);
  // The parsed answer; a failure status throws "GitHub <method> <path>
  // failed (<status>): <first 400 characters of the body>".
  Task<Json> json(std::string method, std::string path, std::optional<Json> body = std::nullopt);
  Task<std::string> defaultBranch();

  // Makes the signal current while `fn` runs; afterwards clears it unless
  // another call has replaced it meanwhile.
  template <typename T>
  Task<T> withSignal(AbortSignalPtr signal, std::function<Task<T>()> fn);

 private:
  HttpClient& http_;
  std::string token_;
  std::string repo_;
  std::string apiBase_;
  AbortSignalPtr signal_;
  std::uint64_t signalGeneration_ = 0;
};

// "tavrine/<first 8 characters of the session id>".
std::string workBranchName(std::string_view sessionId);

// The path rules for paths given by the model: backslashes read as "/";
// relative; no empty, "." or ".." segment; no ".git" segment in any case;
// 1 to 512 characters. Refusals throw "invalid path: <path>".
std::string normalizeRepoPath(std::string_view path);

// list_files, read_file, create_branch, write_file, delete_file,
// open_pull_request, get_pr_checks.
std::vector<ToolDefinition> githubTools(std::shared_ptr<GitHubClient> client, std::string sessionId);

// ------------------------------------------------------------------ detail

template <typename T>
Task<T> GitHubClient::withSignal(AbortSignalPtr signal, std::function<Task<T>()> fn) {
  signal_ = std::move(signal);
  const std::uint64_t generation = ++signalGeneration_;
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await fn());
  } catch (...) {
    failure = std::current_exception();
  }
  if (signalGeneration_ == generation) signal_.reset();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace tavrine::runner
