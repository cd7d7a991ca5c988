// A runner in memory for the cloud run's tests: one workspace store (files
// with their version, base and dirty flag, as the real one keeps them),
// idempotent creations and commits replayed by key, and sessions whose
// states are scripted. Every request is logged; `intercept` can answer or
// fail one before the runner sees it.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent-core/testing/fake-http.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/url.h"

namespace tavrine::app::testing {

// Tests drive it through `http` and check what it did through `log`, `files`, `paths` and
// `requests`.
struct FakeCloudRunner {
  // `sha` is the SHA-256 hex of `content`. `base` is the hash from before the first unsynced
  // change, or nullopt for a file new at that point. `version` is the workspace counter at the
  // file's last change. A deleted file stays in the map as a tombstone, so the change feed can
  // report it.
  struct File {
    std::string content;
    std::string sha;
    std::optional<std::string> base;
    std::int64_t version = 0;
    bool dirty = false;
    bool deleted = false;
  };
  struct Session {
    std::deque<Json> states;  // answered in order; the last one repeats
    std::function<void()> onCreate;
    // The first state is answered until an approval decision arrives.
    bool holdForDecision = false;
  };

  // `version` is one counter for the whole workspace, raised by every file change.
  std::string workspaceId = "ws-1";
  bool workspaceExists = false;
  std::int64_t version = 0;
  std::map<std::string, File> files;
  std::map<std::string, Session> sessions;
  std::deque<Session> scripted;                // the sessions POST /api/sessions creates, in order
  std::map<std::string, std::string> replays;  // idempotency key -> answer body
  // Every request is recorded, including those that `intercept` answers.
  std::vector<HttpRequest> log;
  // Returning nullopt passes the request on to the normal routes.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> intercept;

  // Serves one request at a time: a run's thread and the test's may both call.
  struct Client : HttpClient {
    FakeCloudRunner* runner;
    std::mutex mutex;
    explicit Client(FakeCloudRunner* r) : runner(r) {}
    Task<HttpResponse> fetch(HttpRequest request) override {
      std::unique_lock<std::mutex> lock(mutex);
      HttpResponse answer = runner->handle(request);
      // The lock is released before `co_return`, so nothing past `handle` runs under it.
      lock.unlock();
      co_return answer;
    }
  } http{this};

  // The agent's edit of a path in the workspace (deleted when `content` is
  // nullopt), as an unsynced change.
  void agentWrites(const std::string& path, std::optional<std::string> content) {
    File& f = files[path];
    // The base is recorded only on the first unsynced edit. After two edits to a file synced at
    // hash A, the base is still A. A new or deleted file gets no base.
    if (!f.dirty) f.base = f.deleted || f.sha.empty() ? std::nullopt : std::optional<std::string>(f.sha);
    f.dirty = true;
    f.version = ++version;
    // A deletion leaves the old content and hash in place and only sets the flag.
    f.deleted = !content;
    if (content) {
      f.content = *content;
      f.sha = sha256Hex(*content);
    }
  }

  // A session poll answer: no more pages and no error.
  static Json state(const std::string& status, Json messages = Json::array(), std::int64_t lastSeq = 0) {
    return {{"status", status},
            {"messages", std::move(messages)},
            {"lastSeq", lastSeq},
            {"hasMoreMessages", false},
            {"error", nullptr}};
  }

  // `rfind(prefix, 0) == 0` tests for a prefix, so the default empty prefix matches every request
  // of the method.
  std::vector<std::string> paths(const std::string& method, const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& r : log)
      if (r.method == method && pathOf(r).rfind(prefix, 0) == 0) out.push_back(pathOf(r));
    return out;
  }
  std::vector<HttpRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<HttpRequest> out;
    for (const auto& r : log)
      if (r.method == method && pathOf(r).rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  static std::string pathOf(const HttpRequest& r) {
    // Every URL is expected to start with this origin; its length is cut off without a check.
    const std::string origin = "https://runner.example";
    return r.url.substr(origin.size());
  }

  static HttpResponse json(int status, const Json& body) { return fakes::makeResponse(status, toJsonText(body)); }

  HttpResponse handle(const HttpRequest& r) {
    log.push_back(r);
    // An answer from `intercept` skips routing and all state changes, but the request is already
    // logged.
    if (intercept)
      if (auto answer = intercept(r)) return std::move(*answer);
    const std::string full = pathOf(r);
    const std::string path = full.substr(0, full.find('?'));
    const std::string query = full.find('?') == std::string::npos ? "" : full.substr(full.find('?') + 1);
    const bool isJson = r.headers.get("content-type") == "application/json";
    // Only a JSON content type gets its body parsed; any other body reads as an empty object.
    const Json body = isJson ? Json::parse(r.body) : Json::object();
    const std::string key = r.headers.get("idempotency-key").value_or("");
    const std::string ws = "/api/workspaces/" + workspaceId;

    // With a key, the first answer is stored as text and returned again for every later request
    // with that key, without running `make`, so its state changes happen once. Keys are not tied
    // to a route. Without a key, `make` runs each time.
    auto replayed = [&](const std::function<Json()>& make) {
      if (!key.empty()) {
        auto it = replays.find(key);
        if (it != replays.end()) return json(200, Json::parse(it->second));
      }
      Json answer = make();
      if (!key.empty()) replays[key] = toJsonText(answer);
      return json(200, answer);
    };

    if (r.method == "POST" && path == "/api/workspaces")
      return replayed([&] {
        workspaceExists = true;
        return Json{{"id", workspaceId}};
      });
    if (r.method == "POST" && path == ws + "/manifest") {
      Json upload = Json::array(), bases = Json::object(), deletePaths = Json::array(), conflicts = Json::array();
      Json skipped = Json::array();
      std::set<std::string> present;
      for (const auto& entry : body["files"]) {
        const std::string p = entry["path"];
        present.insert(p);
        // A binary entry is reported as skipped but is still compared like any other.
        if (entry.value("kind", "") == "binary") skipped.push_back({{"path", p}, {"reason", "binary"}});
        auto it = files.find(p);
        const std::string sha = entry["sha256"];
        // A file the agent changed to a different hash is a conflict, never an upload. A missing,
        // deleted or differing file is uploaded against the runner's hash, or null when the runner
        // has no entry. An equal hash needs nothing.
        if (it != files.end() && it->second.dirty && it->second.sha != sha) {
          conflicts.push_back({{"path", p}});
        } else if (it == files.end() || it->second.deleted || it->second.sha != sha) {
          upload.push_back(p);
          bases[p] = it == files.end() ? Json(nullptr) : Json(it->second.sha);
        }
      }
      // Only a complete manifest asks for runner files it does not list to be deleted. Files
      // already deleted are left out.
      if (body.value("complete", false))
        for (const auto& [p, f] : files)
          if (!present.count(p) && !f.deleted) deletePaths.push_back(p);
      return json(200, {{"upload", upload},
                        {"bases", bases},
                        {"deletePaths", deletePaths},
                        {"skipped", skipped},
                        {"conflicts", conflicts}});
    }
    if (r.method == "PUT" && path.rfind(ws + "/files/", 0) == 0) {
      // The path is whatever follows ws + "/files/" (7 characters), percent-decoded.
      const std::string p = percentDecode(path.substr(ws.size() + 7));
      // The hash and size headers are checked before the replay, so a mismatched upload is never
      // stored under its key.
      if (r.headers.get("x-tavrine-sha256") != sha256Hex(r.body)) return json(400, {{"error", "sha mismatch"}});
      if (r.headers.get("x-tavrine-size") != std::to_string(r.body.size()))
        return json(400, {{"error", "size mismatch"}});
      // An upload makes the file synced: clean, not deleted, with a base equal to its new hash.
      return replayed([&] {
        File& f = files[p];
        f.content = r.body;
        f.sha = sha256Hex(r.body);
        f.base = f.sha;
        f.version = ++version;
        f.dirty = f.deleted = false;
        return Json{{"ok", true}};
      });
    }
    if (r.method == "POST" && path == ws + "/commit-upload")
      return replayed([&] {
        // A complete commit deletes every live file it does not list. Each one gets a fresh
        // version.
        if (body.value("complete", false)) {
          std::set<std::string> present;
          for (const auto& e : body["files"]) present.insert(e["path"].get<std::string>());
          for (auto& [p, f] : files)
            if (!present.count(p) && !f.deleted) {
              f.deleted = true;
              f.version = ++version;
            }
        }
        return Json{{"ok", true}, {"version", version}};
      });
    if (r.method == "GET" && path == ws + "/changes") {
      // `since` is read from whatever follows the first '=' in the query.
      const std::int64_t since = std::stoll(query.substr(query.find('=') + 1));
      Json changes = Json::array();
      std::vector<std::pair<std::int64_t, std::string>> order;
      for (const auto& [p, f] : files)
        if (f.dirty || f.version > since) order.emplace_back(f.version, p);
      std::sort(order.begin(), order.end());
      for (const auto& [v, p] : order) {
        const File& f = files[p];
        Json c{{"path", p}, {"sha256", f.sha}, {"deleted", f.deleted}, {"version", f.version}};
        // `baseSha256` is present only when a base is known, so a file new to the agent has none.
        if (f.base) c["baseSha256"] = *f.base;
        changes.push_back(c);
      }
      return json(200, {{"version", version}, {"changes", changes}});
    }
    if (r.method == "GET" && path.rfind(ws + "/files/", 0) == 0) {
      auto it = files.find(percentDecode(path.substr(ws.size() + 7)));
      // Deleted files answer 404 like missing ones, and a live file answers with its raw content.
      if (it == files.end() || it->second.deleted) return json(404, {{"error", "not found"}});
      return fakes::makeResponse(200, it->second.content);
    }
    if (r.method == "POST" && path == ws + "/mark-synced")
      return replayed([&] {
        for (const auto& e : body["files"]) {
          auto it = files.find(e["path"].get<std::string>());
          // An entry whose hash no longer matches the file is skipped, so a newer edit stays
          // unsynced. A matching deletion drops the tombstone entirely.
          if (it == files.end() || it->second.sha != e["sha256"]) continue;
          if (it->second.deleted) {
            files.erase(it);
          } else {
            it->second.dirty = false;
            it->second.base = it->second.sha;
          }
        }
        return Json{{"ok", true}, {"version", version}};
      });
    if (r.method == "DELETE" && path == ws) {
      // Not replayed: a second delete answers 404.
      if (!workspaceExists) return json(404, {{"error", "workspace not found"}});
      workspaceExists = false;
      return json(200, {{"ok", true}});
    }
    if (r.method == "POST" && path == "/api/sessions")
      return replayed([&] {
        const std::string id = "s-" + std::to_string(sessions.size() + 1);
        // When no session is scripted, the session just reports "done".
        Session s = scripted.empty() ? Session{{state("done")}, nullptr} : scripted.front();
        if (!scripted.empty()) scripted.pop_front();
        sessions[id] = s;
        // `onCreate` runs after the session is stored, so it can see or change it.
        if (s.onCreate) s.onCreate();
        return Json{{"id", id}};
      });
    if (path.rfind("/api/sessions/", 0) == 0) {
      // Strips the 14-character "/api/sessions/" prefix, leaving the id and then an optional
      // action.
      std::string rest = path.substr(14);
      const std::string id = rest.substr(0, rest.find('/'));
      const std::string action = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
      auto it = sessions.find(id);
      if (it == sessions.end()) return json(404, {{"error", "not found"}});
      Session& s = it->second;
      if (r.method == "GET" && action.empty()) {
        Json next = s.states.front();
        // The front state is dropped only while more than one remains and no decision is awaited,
        // so the last state repeats on every poll.
        if (s.states.size() > 1 && !s.holdForDecision) s.states.pop_front();
        return json(200, next);
      }
      if (r.method == "POST" && action == "cancel")
        return replayed([&] {
          // Cancelling replaces every remaining state with a single "cancelled".
          s.states = {state("cancelled")};
          return Json{{"ok", true}};
        });
      // The first approval while holding lets polling move on one state. Control then reaches the
      // reply below.
      if (r.method == "POST" && action == "approval" && s.holdForDecision) {
        s.holdForDecision = false;
        if (s.states.size() > 1) s.states.pop_front();
      }
      // Other approvals and resumes are acknowledged without changing any state.
      if (r.method == "POST" && (action == "approval" || action == "resume")) return json(200, {{"ok", true}});
      if (r.method == "DELETE" && action.empty()) {
        sessions.erase(it);
        return json(200, {{"ok", true}});
      }
    }
    // This also covers an unknown action on a known session.
    return json(404, {{"error", "no route " + r.method + " " + path}});
  }
};

}  // namespace tavrine::app::testing
