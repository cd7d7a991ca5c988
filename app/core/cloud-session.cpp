/*
 * Runs one chat turn in a remote runner's workspace session and brings the session's file changes
 * back into the local folder. runCloudWorkspaceSession fills in missing dependencies, and
 * CloudRun::run then drives steps in order: check the runner, upload the folder if needed, create
 * or resume the session, poll it to a final status, then download, apply and mark synced. While
 * polling, a DeltaSocket previews streamed text. Each change to the cloud record goes through
 * save, which hands the whole record to onCloudState before the request it prepares is sent.
 * Operation ids kept in the record serve as idempotency keys, so a repeated run sends the same
 * requests. The free functions reuse the same client for approvals, raw runner API calls and
 * deleting a run's sessions and workspace.
 */
#include "app/core/cloud-session.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/core/desktop-http.h"
#include "app/core/run-utils.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "contracts/push.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

// Caps the bytes read from one downloaded file body in applyChanges.
constexpr std::size_t MAX_DOWNLOAD_BYTES = 64 * 1024 * 1024;

// Adds only an "s", and only when n is not 1: plural(2, "file") gives "files", and plural(0,
// "file") also gives "files".
std::string plural(std::size_t n, const std::string& noun) { return noun + (n == 1 ? "" : "s"); }

// Treats an empty string like a missing key, so an empty stored id makes operationId make a new
// one instead of reusing "".
std::optional<std::string> optionalText(const Json& value, const char* key) {
  auto text = jsonString(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Round-trips through text to turn the ordered JSON that the file calls answer into plain Json for
// the lookups below.
Json toPlainJson(const OrderedJson& value) { return Json::parse(value.dump()); }

// A null signal counts as never stopped.
bool isStopped(const AbortSignalPtr& signal) { return signal && signal->aborted(); }

// A detach is a stop whose reason is a CloudDetachedError; a stop with any other reason, or no
// stop at all, answers false.
bool isDetached(const AbortSignalPtr& signal) {
  if (!isStopped(signal)) return false;
  try {
    std::rethrow_exception(signal->reason());
  } catch (const CloudDetachedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Recognises a StoppedError by rethrowing the exception and catching its type; anything else
// answers false.
bool isStopError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StoppedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Statuses in which the remote session may still act; cancelRemoteSession treats any other status
// as a finished cancellation.
bool isActiveRemoteStatus(const std::string& status) {
  return status == "queued" || status == "running" || status == "awaiting_approval" || status == "awaiting_credits";
}

// Replaces each empty dependency with the process default, so a caller can pass only the ones it
// wants to replace.
CloudDeps withDefaults(CloudDeps deps) {
  if (!deps.http) deps.http = &desktopHttpClient();
  if (!deps.files) {
    // Static, so it is built on first need and shared by every later call.
    static RegistryLocalFiles processFiles(shell::commandRegistry());
    deps.files = &processFiles;
  }
  if (!deps.sleep) deps.sleep = [](std::int64_t ms, AbortSignalPtr signal) { return app::sleep(ms, signal); };
  if (!deps.checkRunner)
    deps.checkRunner = [](const RunnerDeployment& deployment) { return authenticateAndCheckRunner(deployment); };
  if (!deps.makeSocket)
    deps.makeSocket = [](const std::string& url, WebSocketOptions options) -> std::unique_ptr<WebSocketClient> {
      // The socket goes where the runner's HTTP requests may go, nowhere else.
      const std::string httpUrl = url.starts_with("wss://") ? "https://" + url.substr(6) : "http://" + url.substr(5);
      if (!desktopHttpClient().isAllowed(httpUrl)) return nullptr;
      return std::make_unique<WebSocketClient>(url, std::move(options));
    };
  return deps;
}

// The runner's address with its scheme changed to ws (wss for https).
std::string socketAddress(const std::string& runnerUrl, const std::string& path) {
  std::string base = runnerUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://"))
    base = "wss://" + base.substr(8);
  else if (base.starts_with("http://"))
    base = "ws://" + base.substr(7);
  else
    return "";
  return base + path;
}

// A followed session's streamed text, read on a thread of its own while the
// poll loop runs: each "delta" push event's text goes to `onDelta`. It only
// previews; any failure ends it quietly, and polling stays the source of
// every message and status. Destroying it closes the socket and waits for
// the thread, so no preview comes after.
class DeltaSocket {
 public:
  // thread_ is declared after socket_ and onDelta_, so both are set before the reading thread
  // starts.
  DeltaSocket(std::unique_ptr<WebSocketClient> socket, std::function<void(const std::string&)> onDelta)
      : socket_(std::move(socket)), onDelta_(std::move(onDelta)), thread_([this] { read(); }) {}
  // The socket is closed before the join so the reading loop can end; the join then ensures no
  // onDelta call runs after destruction.
  ~DeltaSocket() {
    socket_->close();
    thread_.join();
  }
  DeltaSocket(const DeltaSocket&) = delete;
  DeltaSocket& operator=(const DeltaSocket&) = delete;

 private:
  // Opening happens on this thread, so a slow connect delays only the previews. Binary frames,
  // unparseable events, events other than delta and empty texts are all dropped.
  void read() {
    try {
      socket_->open();
      while (auto message = socket_->receive()) {
        if (message->binary) continue;
        auto event = parsePushEvent(std::string_view(message->data));
        if (!event || jsonString(*event, "type") != "delta") continue;
        auto text = jsonString(*event, "text");
        if (text && !text->empty()) onDelta_(*text);
      }
    } catch (...) {
    }
  }

  std::unique_ptr<WebSocketClient> socket_;
  std::function<void(const std::string&)> onDelta_;
  std::thread thread_;
};

// Each client carries the signal it is given; cancellation and the free functions pass null, so a
// run's stop does not reach their requests.
CloudClient clientFor(const RunnerDeployment& deployment, const CloudDeps& deps, AbortSignalPtr signal) {
  CloudClient client;
  client.deployment = deployment;
  client.http = deps.http;
  client.sleep = deps.sleep;
  client.signal = std::move(signal);
  client.attemptTimeoutMs = deps.attemptTimeoutMs;
  return client;
}

// The name of a tool call in either of the shapes a transcript holds.
std::string toolCallName(const Json& call) {
  // A top-level name wins, then the name inside a nested function object; the answer is empty when
  // neither is a string.
  if (auto name = jsonString(call, "name")) return *name;
  if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) return jsonString(*fn, "name").value_or("");
  return "";
}

// Arguments come from the top level, or else from a nested function object. A string is returned
// as is, null or a missing key as empty, and any other JSON as its serialised text.
std::string toolCallArgs(const Json& call) {
  auto args = call.find("arguments");
  if (args == call.end()) {
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) return "";
    args = fn->find("arguments");
    if (args == fn->end()) return "";
  }
  if (args->is_string()) return args->get<std::string>();
  return args->is_null() ? "" : toJsonText(*args);
}

// A missing key becomes JSON null instead of an empty string, so an absent value stays distinct
// from an empty one in the event.
Json nullableText(const Json& object, const char* key) {
  auto text = jsonString(object, key);
  return text ? Json(*text) : Json(nullptr);
}

// One pass of steps for one session. It holds the caller's session by reference, and cloud_ is a
// working copy of the record that save patches and publishes.
class CloudRun {
 public:
  // A session whose cloud value is not an object starts with an empty record, which steps treats
  // as needing a new workspace and session.
  CloudRun(const CloudSession& session, RunnerDeployment deployment, CloudEventHandler onEvent,
           CloudStateHandler onCloudState, AbortSignalPtr signal, CloudDeps deps)
      : session_(session),
        deployment_(std::move(deployment)),
        onEvent_(std::move(onEvent)),
        onCloudState_(std::move(onCloudState)),
        signal_(std::move(signal)),
        deps_(std::move(deps)),
        cloud_(session.cloud.is_object() ? session.cloud : Json::object()) {}

  // Sorts failures after the steps end. A detach is rethrown as CloudDetachedError. Any stop
  // becomes stoppedError(true), with "stopped" emitted first unless the caught StoppedError says
  // it was already reported. All other errors pass through unchanged.
  Task<Json> run() {
    std::exception_ptr failure;
    try {
      co_return co_await steps();
    } catch (...) {
      failure = std::current_exception();
    }
    // Checked first, because a detach is also a stop and must not turn into a "stopped" run.
    if (isDetached(signal_)) throw CloudDetachedError();
    if (isStopError(failure) || isStopped(signal_)) {
      bool reported = false;
      try {
        std::rethrow_exception(failure);
      } catch (const StoppedError& e) {
        reported = e.reported();
      } catch (...) {
      }
      if (!reported) emit("stopped");
      throw stoppedError(true);
    }
    std::rethrow_exception(failure);
  }

 private:
  // Guarded by emitMutex_ because the delta socket's thread emits while the run's own thread does,
  // so the handler sees one event at a time.
  void emit(const std::string& kind, const Json& payload = Json::object()) {
    std::lock_guard<std::mutex> lock(emitMutex_);
    if (onEvent_) onEvent_(kind, payload);
  }
  void status(const std::string& text) { emit("status", {{"text", text}}); }
  // Progress runs from 0 to 1, and completed and total appear only when given. For example, the
  // third of four uploads sends completed 3, total 4 and progress 0.75.
  void transfer(const char* direction, const std::string& text, std::optional<double> progress,
                std::optional<std::size_t> completed = std::nullopt, std::optional<std::size_t> total = std::nullopt) {
    Json payload{{"direction", direction}, {"text", text}};
    if (completed) payload["completed"] = *completed;
    if (total) payload["total"] = *total;
    if (progress) payload["progress"] = *progress;
    emit("transfer", payload);
  }

  // Merges `patch` into the record (a null value removes the key) and hands
  // the record on to be persisted.
  void save(const Json& patch) {
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null())
        cloud_.erase(key);
      else
        cloud_[key] = value;
    }
    // The whole record is published on every save, not just the patch.
    if (onCloudState_) onCloudState_(cloud_);
  }

  // A missing key or a value that is not a string reads as empty, which the checks below treat as
  // absent.
  std::string text(const char* key) const { return jsonString(cloud_, key).value_or(""); }

  // The record's operation id under `key`, made and saved first when absent.
  std::string operationId(const char* key) {
    // Reusing the stored id keeps a repeated request under the same idempotency key. A new id is
    // saved before it is returned, so it is stored before any request uses it.
    if (auto id = optionalText(cloud_, key)) return *id;
    std::string id = randomUuid();
    save({{key, id}});
    return id;
  }

  // The id under `key`, kept only while the request body stays the same.
  std::string fingerprintedId(const char* key, const char* fingerprintKey, const std::string& fingerprint) {
    // The id is reused only when the stored fingerprint matches. When the body text changes
    // between attempts, a new id and the new fingerprint are saved together, so a changed body
    // never reuses an old key.
    auto id = optionalText(cloud_, key);
    if (id && jsonString(cloud_, fingerprintKey) == fingerprint) return *id;
    std::string fresh = randomUuid();
    save({{key, fresh}, {fingerprintKey, fingerprint}});
    return fresh;
  }

  // Throws an unreported stop; it is called between steps so that no further request starts after
  // a stop.
  void checkStop() {
    if (isStopped(signal_)) throw stoppedError();
  }

  CloudClient client() const { return clientFor(deployment_, deps_, signal_); }

  Task<Json> steps() {
    checkStop();
    // The compatibility answer is stored in deployment_, so every client made after this point
    // carries it.
    deployment_.compatibility = co_await deps_.checkRunner(deployment_);
    checkStop();

    const std::string sessionIdBefore = text("sessionId");
    // A record left cancellation_pending by an earlier stop is only confirmed. There is no upload
    // and no new prompt, just one more cancel attempt, whose saved outcome decides the status
    // answered.
    if (text("status") == "cancellation_pending" && !sessionIdBefore.empty()) {
      status("Confirming cloud cancellation");
      std::optional<Json> remote = co_await cancelRemoteSession(sessionIdBefore);
      emit("stopped");
      Json out = remote ? *remote : Json::object();
      // text("status") reads the record as cancelRemoteSession has just saved it.
      out["status"] = text("status") == "cancelled" ? "cancelled" : "cancellation_pending";
      // When the remote transcript cannot be read, the chat keeps the messages it was given.
      if (!remote || !out.contains("messages")) out["messages"] = session_.messages;
      co_return out;
    }

    std::int64_t commitVersion = 0;
    std::string workspaceId = text("workspaceId");
    // An existing session with a known workspace reuses the stored commit version, which
    // applyChanges later uses as the starting point for listing changes. Otherwise the folder is
    // uploaded first, which fills both values and may create the workspace.
    if (!sessionIdBefore.empty() && !workspaceId.empty()) {
      commitVersion = jsonInt(cloud_, "commitVersion").value_or(0);
    } else {
      co_await uploadWorkspace(workspaceId, commitVersion);
    }
    checkStop();

    std::string sessionId = sessionIdBefore;
    const CloudClient api = client();
    // The session operation id is saved before the POST, so a run repeated after a crash sends the
    // create under the same idempotency key.
    if (sessionId.empty()) {
      status("Running in Cloudflare");
      const std::string key = operationId("sessionOperationId");
      Json body{{"mode", "workspace"},
                {"workspaceId", workspaceId},
                {"workspaceName", session_.folderName},
                {"prompt", session_.prompt},
                {"messages", session_.messages}};
      if (session_.model) body["model"] = *session_.model;
      if (session_.reasoning) body["reasoning"] = *session_.reasoning;
      if (session_.gatewayId) body["gatewayId"] = *session_.gatewayId;
      if (session_.gatewayProviderAliases.is_object()) body["gatewayProviderAliases"] = session_.gatewayProviderAliases;
      // Only values other than the defaults are sent; any other interaction or policy leaves its
      // key out.
      if (session_.interaction == "plan") body["interaction"] = "plan";
      if (session_.approvalPolicy == "supervised") body["approvalPolicy"] = "supervised";
      Json created = co_await api.json("POST", "/api/sessions", body, key);
      sessionId = jsonString(created, "id").value_or("");
      if (sessionId.empty()) throw CloudRequestError("request", "The runner did not name the new cloud session.");
      // initialMessageCount stores the seeded history's length so a later follow does not report
      // it again. cancellationOperationId is cleared so a stop of this new session gets a fresh
      // cancel key.
      save({{"workspaceId", workspaceId},
            {"commitVersion", commitVersion},
            {"sessionId", sessionId},
            {"initialMessageCount", session_.messages.size()},
            {"status", "running"},
            {"cancellationOperationId", nullptr}});
    } else {
      status("Resuming Cloudflare run");
      // The runner is asked to resume only when the session carries resume settings, with the
      // provider defaulting to "workers-ai"; otherwise the existing session is simply followed
      // again.
      if (session_.resume) {
        Json body{{"provider", optionalText(*session_.resume, "provider").value_or("workers-ai")}};
        if (auto model = optionalText(*session_.resume, "model")) body["model"] = *model;
        co_await api.json("POST", "/api/sessions/" + encodeUriComponent(sessionId) + "/resume", body);
      }
      save({{"status", "running"}});
    }

    // What was given before: the seeded history, and on a session followed
    // again, what the chat's transcript already holds of it (stored from
    // the earlier follow's "messages").
    std::size_t seen = session_.messages.size();
    // Takes the larger of the given history's length and the stored count, which may be unsigned
    // or non-negative signed JSON. For example, 3 seeded messages and a stored 5 give seen 5, so
    // entries 0 to 4 are not reported again.
    if (auto it = cloud_.find("initialMessageCount"); it != cloud_.end() && it->is_number_unsigned())
      seen = std::max(seen, it->get<std::size_t>());
    else if (it != cloud_.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      seen = std::max(seen, static_cast<std::size_t>(it->get<std::int64_t>()));
    Json remote = co_await pollSession(sessionId, seen);
    const std::string remoteStatus = jsonString(remote, "status").value_or("");
    // The final status and error are saved before they are acted on; a null error removes any
    // stored one.
    save({{"status", remoteStatus}, {"error", remote.value("error", Json(nullptr))}});

    // A cancelled session answers its state without applying anything.
    if (remoteStatus == "cancelled") {
      emit("stopped");
      co_return remote;
    }
    // Any status other than done or cancelled is a failure. awaiting_credits becomes a "credits"
    // event and every other status an "error" event. The model falls back to the session's own,
    // and no changes are applied.
    if (remoteStatus != "done") {
      std::string error = jsonString(remote, "error").value_or("");
      if (error.empty()) error = "Cloud session ended with status " + remoteStatus;
      std::string model = jsonString(remote, "modelId").value_or("");
      if (model.empty()) model = session_.model.value_or("");
      emit(remoteStatus == "awaiting_credits" ? "credits" : "error",
           {{"text", error},
            {"billing", remote.value("billing", Json(nullptr))},
            {"model", model.empty() ? Json(nullptr) : Json(model)}});
      co_return remote;
    }

    // A stop that arrives after the session finished leaves its changes on the runner, because
    // nothing is applied.
    checkStop();
    // "applying" is saved before downloading, so a crash part-way leaves that status in the
    // record.
    save({{"status", "applying"}});
    co_await applyChanges(workspaceId, commitVersion);
    co_return remote;
  }

  // ------------------------------------------------------------- upload

  Task<void> uploadWorkspace(std::string& workspaceId, std::int64_t& commitVersion) {
    // Sends the folder's state: a manifest of every file, then each file the runner asks for, then
    // a commit whose version later marks where change listing starts. workspaceId and
    // commitVersion are filled in for steps.
    const char* UP = "local-to-cloud";
    transfer(UP, "Scanning workspace", 0.05);
    save({{"status", "syncing"}});
    Json manifest = toPlainJson(deps_.files->call("fs_manifest", {{"rootId", session_.rootId}}));
    const Json files = manifest.value("files", Json::array());
    // Only a literal true marks the manifest complete; any other value, or no value, counts as
    // false.
    const bool complete = manifest.value("complete", Json(false)) == Json(true);
    // A positive excluded count becomes one status line that lists the reason keys. For example,
    // count 2 with reasons {a, b} gives "Excluded 2 sensitive files ... (a, b)".
    if (auto excluded = manifest.find("excluded"); excluded != manifest.end() && excluded->is_object()) {
      const std::int64_t count = jsonInt(*excluded, "count").value_or(0);
      if (count > 0) {
        std::string line =
            "Excluded " + std::to_string(count) + " " + plural(count, "sensitive file") + " from Tavrine";
        if (auto reasons = excluded->find("reasons");
            reasons != excluded->end() && reasons->is_object() && !reasons->empty()) {
          std::string names;
          for (const auto& [name, n] : reasons->items()) names += (names.empty() ? "" : ", ") + name;
          line += " (" + names + ")";
        }
        status(line);
      }
    }
    // Indexes the manifest by path. Entries without a string path are left out, and a repeated
    // path keeps its last entry.
    std::map<std::string, Json> byPath;
    for (const auto& f : files)
      if (auto path = jsonString(f, "path")) byPath[*path] = f;

    const CloudClient api = client();
    // A workspace is created only when none is recorded. Its operation id is saved before the
    // POST, and the new id is saved at once so a repeated run reuses the workspace.
    if (workspaceId.empty()) {
      const std::string key = operationId("workspaceOperationId");
      Json created = co_await api.json("POST", "/api/workspaces", Json{{"name", session_.folderName}}, key);
      workspaceId = jsonString(created, "id").value_or("");
      if (workspaceId.empty()) throw CloudRequestError("request", "The runner did not name the new workspace.");
      save({{"workspaceId", workspaceId}});
    }
    const std::string base = "/api/workspaces/" + encodeUriComponent(workspaceId);
    checkStop();
    Json diff = co_await api.json("POST", base + "/manifest", Json{{"files", files}, {"complete", complete}},
                                  std::nullopt, true);
    // Conflicts stop the run before any upload, and the message names at most the first five
    // paths.
    if (auto conflicts = diff.find("conflicts");
        conflicts != diff.end() && conflicts->is_array() && !conflicts->empty()) {
      std::string paths;
      for (std::size_t i = 0; i < conflicts->size() && i < 5; ++i)
        paths += (i ? ", " : "") + jsonString((*conflicts)[i], "path").value_or("");
      throw Error("Cloud workspace has unapplied remote changes for " + paths +
                  ". Open that session first so Tavrine can apply them before starting a new prompt.");
    }
    if (auto skipped = diff.find("skipped"); skipped != diff.end() && skipped->is_array() && !skipped->empty())
      status("Skipping " + std::to_string(skipped->size()) + " large or binary files");

    // Files the manifest marks as binary are never uploaded, even when the runner asks for them.
    auto isBinary = [&](const std::string& path) {
      auto it = byPath.find(path);
      return it != byPath.end() && jsonString(it->second, "kind") == "binary";
    };
    std::vector<std::string> uploads;
    if (auto list = diff.find("upload"); list != diff.end() && list->is_array())
      for (const auto& p : *list)
        if (p.is_string() && !isBinary(p.get<std::string>())) uploads.push_back(p.get<std::string>());
    // bases maps a path to the sha the runner holds for it; that sha goes into the fingerprint and
    // the base header.
    const Json bases = diff.value("bases", Json::object());
    const std::size_t total = uploads.size();
    // With nothing to upload, the transfer ends at once at progress 1 and names any deletions the
    // diff lists.
    if (total == 0) {
      const Json deletions = diff.value("deletePaths", Json::array());
      const std::size_t d = deletions.is_array() ? deletions.size() : 0;
      transfer(UP,
               d > 0 ? "Syncing " + std::to_string(d) + " " + plural(d, "deletion") + " to Tavrine"
                     : "Local and Tavrine are in sync",
               1.0, 0, 0);
    } else {
      transfer(UP, "Uploading 0/" + std::to_string(total) + " files to Tavrine", 0.0, 0, total);
    }

    // Each upload's operation id is keyed by its fingerprint. The ids are
    // made and saved together before the first upload, from what the
    // manifest says of each file: one save instead of one per file, each
    // of which writes the whole record. A file whose bytes differ when read
    // gets a fresh id, saved before it is sent.
    auto baseOf = [&](const std::string& path) {
      auto b = bases.find(path);
      return b != bases.end() && b->is_string() ? b->get<std::string>() : std::string();
    };
    auto fingerprintOf = [](const std::string& sha, const std::string& baseSha, std::uint64_t size) {
      return sha + ":" + baseSha + ":" + std::to_string(size);
    };
    auto operationFor = [](const Json& operations, const std::string& path, const std::string& fingerprint) {
      auto op = operations.find(path);
      if (op == operations.end() || !op->is_object() || jsonString(*op, "fingerprint") != fingerprint)
        return std::string();
      return jsonString(*op, "id").value_or("");
    };
    // Ids stored by an earlier attempt are kept while their fingerprint still matches; a stored
    // value that is not an object is replaced.
    Json operations = cloud_.value("uploadOperations", Json::object());
    if (!operations.is_object()) operations = Json::object();
    bool madeIds = false;
    for (const std::string& path : uploads) {
      auto entry = byPath.find(path);
      if (entry == byPath.end()) continue;
      const auto size = jsonInt(entry->second, "size");
      const auto sha = jsonString(entry->second, "sha256");
      // Entries without a non-negative size or a sha get no id here; the loop below makes theirs
      // when it reads them.
      if (!size || *size < 0 || !sha) continue;
      // Example: sha "s", base "b" and size 10 give "s:b:10", while a file with no base gives
      // "s::10".
      const std::string fingerprint = fingerprintOf(*sha, baseOf(path), static_cast<std::uint64_t>(*size));
      if (!operationFor(operations, path, fingerprint).empty()) continue;
      operations[path] = {{"id", randomUuid()}, {"fingerprint", fingerprint}};
      madeIds = true;
    }
    if (madeIds) save({{"uploadOperations", operations}});

    std::size_t done = 0;
    for (const std::string& path : uploads) {
      checkStop();
      auto entry = byPath.find(path);
      if (entry == byPath.end() || isBinary(path)) continue;
      // The bytes are read and hashed here, so the fingerprint and headers describe exactly what
      // is sent, not what the manifest said.
      OrderedJson read = deps_.files->call("fs_read_upload", {{"rootId", session_.rootId}, {"path", path}});
      const std::string bytes = read.is_string() ? read.get<std::string>() : std::string();
      const std::string sha = sha256Hex(bytes);
      const std::string baseSha = baseOf(path);
      const std::string fingerprint = fingerprintOf(sha, baseSha, bytes.size());
      std::string key = operationFor(operations, path, fingerprint);
      // A fresh id is saved before the PUT that uses it.
      if (key.empty()) {
        key = randomUuid();
        operations[path] = {{"id", key}, {"fingerprint", fingerprint}};
        save({{"uploadOperations", operations}});
      }
      HttpRequest put = api.request("PUT", base + "/files/" + encodeWorkspacePath(path));
      put.headers.set("idempotency-key", key);
      put.headers.set("content-type", "text/plain; charset=utf-8");
      // The sha, base sha, size and mtime headers describe the bytes. A non-numeric mtime is sent
      // as "0", and the session id is added only once one is recorded.
      put.headers.set("x-tavrine-sha256", sha);
      if (!baseSha.empty()) put.headers.set("x-tavrine-base-sha256", baseSha);
      put.headers.set("x-tavrine-size", std::to_string(bytes.size()));
      const Json mtime = entry->second.value("mtime", Json(0));
      put.headers.set("x-tavrine-mtime", mtime.is_number() ? toJsonText(mtime) : "0");
      if (auto sessionId = optionalText(cloud_, "sessionId")) put.headers.set("x-tavrine-session-id", *sessionId);
      put.body = bytes;
      HttpResponse answer = co_await api.fetch(std::move(put));
      // A failed upload ends the whole run. The error text comes from the body's error field, or
      // else names the path and the status.
      if (!answer.ok()) {
        Json body = co_await readJsonObject(answer);
        std::string detail = jsonString(body, "error").value_or("");
        if (detail.empty()) detail = "Could not upload " + path + " (" + std::to_string(answer.status) + ")";
        throw cloudStatusError(answer.status, detail, &answer.headers);
      }
      // A successful answer's body is not needed, so it is cancelled.
      answer.body->cancel();
      // Example: after 2 of 4 files, progress is 0.5.
      ++done;
      transfer(UP, "Uploading " + std::to_string(done) + "/" + std::to_string(total) + " files to Tavrine",
               static_cast<double>(done) / static_cast<double>(total), done, total);
    }

    checkStop();
    // The commit lists every manifest path, not only the uploaded ones, in the map's path order.
    Json listed = Json::array();
    for (const auto& [path, entry] : byPath) listed.push_back({{"path", path}});
    Json commit{{"files", listed}, {"complete", complete}};
    if (auto sessionId = optionalText(cloud_, "sessionId")) commit["sessionId"] = *sessionId;
    // The commit key is tied to the exact body text, so a different file list or session id gets a
    // new key.
    const std::string key = fingerprintedId("commitOperationId", "commitOperationFingerprint", toJsonText(commit));
    Json committed = co_await api.json("POST", base + "/commit-upload", commit, key);
    // A missing version becomes 0, and the record is then marked synced.
    commitVersion = jsonInt(committed, "version").value_or(0);
    save({{"commitVersion", commitVersion}, {"status", "synced"}});
    transfer(UP, "Synced to Tavrine", 1.0);
  }

  // ------------------------------------------------------------- follow

  // Gives the entries of `all` past the first `seen` (those given before:
  // on a new session, the seeded history). The runner's transcript is empty
  // until the session's first step seeds it and only grows after that, so
  // one no longer than `seen` holds nothing new; taking its length as
  // `seen` would give the seeded history again once it appears.
  void report(const Json& all, std::size_t& seen) {
    if (all.size() <= seen) return;
    // The whole transcript goes out as one "messages" event. Then each new entry becomes its own
    // events: assistant text unless it is blank after trimming, each of its tool calls, and tool
    // results. Other roles and entries that are not objects only count toward seen.
    emit("messages", {{"messages", all}});
    for (std::size_t i = seen; i < all.size(); ++i) {
      const Json& m = all[i];
      if (!m.is_object()) continue;
      const std::string role = jsonString(m, "role").value_or("");
      if (role == "assistant") {
        const std::string content = jsonString(m, "content").value_or("");
        if (!trimText(content).empty())
          emit("assistant", {{"text", content},
                             {"aiGatewayLogId", nullableText(m, "ai_gateway_log_id")},
                             {"aiGatewayId", nullableText(m, "ai_gateway_id")}});
        if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array())
          for (const auto& call : *calls)
            emit("tool_call", {{"name", toolCallName(call)}, {"args", toolCallArgs(call)}});
      } else if (role == "tool") {
        emit("tool_result",
             {{"name", jsonString(m, "name").value_or("")}, {"text", jsonString(m, "content").value_or("")}});
      }
    }
    // Example: with seen 3 and a six-entry transcript, entries 3 to 5 are reported and seen
    // becomes 6.
    seen = all.size();
  }

  // The session's delta socket, or null when none may be opened. Connected
  // with a sequence number beyond any real one, so the welcome brings no
  // backlog: only live fragments.
  std::unique_ptr<DeltaSocket> openDeltaSocket(const std::string& sessionId) {
    const std::string url =
        socketAddress(deployment_.url, "/api/sessions/" + encodeUriComponent(sessionId) + "/ws?since=999999999");
    if (url.empty()) return nullptr;
    WebSocketOptions options;
    // Bounds how long the end of a follow can wait for a socket still
    // connecting.
    options.connectTimeoutMs = 10000;
    // The password travels in the socket's subprotocols, and an empty password is passed as
    // absent.
    options.protocols =
        wsClientProtocols(deployment_.password.empty() ? std::nullopt : std::optional(deployment_.password));
    std::unique_ptr<WebSocketClient> socket;
    // A factory that throws or refuses leaves no socket, and the follow continues by polling
    // alone.
    try {
      socket = deps_.makeSocket(url, std::move(options));
    } catch (const std::exception&) {
    }
    if (!socket) return nullptr;
    // The callback captures this, so the socket must be destroyed before the run; pollSession owns
    // it for as long as the loop lasts.
    return std::make_unique<DeltaSocket>(std::move(socket), [this](const std::string& text) {
      emit("assistant_delta", {{"text", text}});
    });
  }

  // Polls until the session leaves queued, running and awaiting_approval, then answers its last
  // state with the full transcript under "messages". The first read takes the whole transcript,
  // and later reads ask only for entries after lastSeq and append them.
  Task<Json> pollSession(const std::string& sessionId, std::size_t seen) {
    const CloudClient api = client();
    const std::string path = "/api/sessions/" + encodeUriComponent(sessionId);
    // Closed whichever way the loop ends.
    const std::unique_ptr<DeltaSocket> deltas = openDeltaSocket(sessionId);
    Json all = Json::array();
    std::int64_t lastSeq = 0;
    bool haveFull = false;
    std::string surfaced;
    bool warnedMissing = false;
    bool cancelled = false;
    for (;;) {
      std::exception_ptr failure;
      try {
        checkStop();
        // The cursor is used only after one full read, and only once the runner has given a
        // positive lastSeq; lastSeq only ever moves forward.
        const bool useCursor = haveFull && lastSeq > 0;
        Json state = co_await api.json("GET", useCursor ? path + "?since=" + std::to_string(lastSeq) : path);
        if (auto seq = state.find("lastSeq"); seq != state.end() && seq->is_number())
          lastSeq = std::max(lastSeq, seq->get<std::int64_t>());
        const std::string remoteStatus = jsonString(state, "status").value_or("");
        // The record follows every poll, so a crash leaves the last status seen.
        save({{"status", remoteStatus}, {"error", state.value("error", Json(nullptr))}});
        const Json messages = state.value("messages", Json::array());
        if (useCursor) {
          if (messages.is_array())
            for (const auto& m : messages) all.push_back(m);
        } else {
          // A full read replaces the gathered transcript instead of adding to it.
          all = messages.is_array() ? messages : Json::array();
        }
        haveFull = true;
        report(all, seen);
        // While the runner reports more pages, the next read follows at once, without sleeping or
        // acting on the status.
        if (state.value("hasMoreMessages", Json(false)) == Json(true)) continue;
        if (remoteStatus == "awaiting_approval") {
          const Json pending = state.value("pendingApproval", Json(nullptr));
          if (pending.is_object()) {
            const std::string id = jsonString(pending, "id").value_or("");
            // Each pending approval is surfaced once, and a later poll with the same id emits
            // nothing.
            if (id != surfaced) {
              surfaced = id;
              emit("approval", {{"sessionId", sessionId},
                                {"id", id},
                                {"name", pending.value("name", Json(""))},
                                {"arguments", pending.value("arguments", Json(""))}});
            }
          } else if (!warnedMissing) {
            // The missing-call warning is shown only once per follow.
            warnedMissing = true;
            status("Waiting for approval, but the pending tool call was missing. Retry or cancel if this persists.");
          }
          // The sleep is handed the run's signal, and any failure it throws is handled by the
          // catch below.
          co_await deps_.sleep(deps_.pollIntervalMs, signal_);
          continue;
        }
        // Leaving awaiting_approval withdraws the request that was surfaced.
        if (!surfaced.empty()) {
          emit("approval_cancelled", {{"id", surfaced}});
          surfaced.clear();
        }
        // Any status other than queued or running ends the poll, including failures and unknown
        // statuses.
        if (remoteStatus != "queued" && remoteStatus != "running") {
          state["messages"] = all;
          co_return state;
        }
        co_await deps_.sleep(deps_.pollIntervalMs, signal_);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) continue;
      // Any failure after a stop, including a failed request, counts as the stop. The remote
      // session is cancelled unless the stop is a detach, and then an unreported stop is thrown
      // for run to report.
      if (isStopped(signal_)) {
        // A detached follower leaves the session running.
        if (!cancelled && !isDetached(signal_)) {
          cancelled = true;
          co_await cancelRemoteSession(sessionId);
        }
        throw stoppedError();
      }
      // Other errors end the follow, and the delta socket closes as the function unwinds.
      std::rethrow_exception(failure);
    }
  }

  // ------------------------------------------------------------- cancel

  // Answers the session's state when it could be read.
  Task<std::optional<Json>> cancelRemoteSession(const std::string& sessionId) {
    // Sent after the stop: the requests must not see the run's signal.
    const CloudClient api = clientFor(deployment_, deps_, nullptr);
    const std::string path = "/api/sessions/" + encodeUriComponent(sessionId);
    std::optional<std::string> cancelError;
    // The cancel key is stored first and kept until a new session clears it, so every cancel of
    // this session, even across runs, reuses it.
    const std::string key = operationId("cancellationOperationId");
    try {
      // A failed cancel is not fatal: the state is read anyway, and the outcome is saved either
      // way.
      co_await api.json("POST", path + "/cancel", std::nullopt, key);
    } catch (const std::exception& e) {
      cancelError = e.what();
    }
    std::optional<Json> state;
    std::string readError;
    try {
      state = co_await api.json("GET", path);
    } catch (const std::exception& e) {
      readError = e.what();
    }
    // When the state cannot be read, the record stays cancellation_pending with the cancel error,
    // or else the read error, so the next run tries again.
    if (!state) {
      save({{"status", "cancellation_pending"},
            {"cancellationError", cancelError.value_or(readError)},
            {"cancellationRemoteStatus", nullptr}});
      co_return std::nullopt;
    }
    const std::string remoteStatus = jsonString(*state, "status").value_or("");
    // A status outside the active ones confirms the cancellation; an active status keeps it
    // pending, with the cancel error or a note that it has not finished yet.
    if (!isActiveRemoteStatus(remoteStatus)) {
      save({{"status", "cancelled"}, {"cancellationError", nullptr}, {"cancellationRemoteStatus", remoteStatus}});
    } else {
      save({{"status", "cancellation_pending"},
            {"cancellationRemoteStatus", remoteStatus},
            {"cancellationError", cancelError.value_or("Cancellation has not reached a terminal state yet")}});
    }
    co_return state;
  }

  // ------------------------------------------------------------- apply

  Task<void> applyChanges(const std::string& workspaceId, std::int64_t commitVersion) {
    // Lists the changes made since the uploaded commit version and downloads each one that is not
    // deleted into its content field. It then hands the whole list to the local files call and
    // tells the runner which paths were taken.
    const char* DOWN = "cloud-to-local";
    const CloudClient api = client();
    const std::string base = "/api/workspaces/" + encodeUriComponent(workspaceId);
    Json listed = co_await api.json("GET", base + "/changes?sinceVersion=" + std::to_string(commitVersion));
    Json changes = listed.value("changes", Json::array());
    if (!changes.is_array()) changes = Json::array();
    const std::size_t n = changes.size();
    if (n == 0)
      transfer(DOWN, "No cloud changes to download", 1.0);
    else
      transfer(DOWN, "Downloading 0/" + std::to_string(n) + " changes from Tavrine", 0.0, 0, n);
    std::size_t done = 0;
    for (Json& change : changes) {
      checkStop();
      // Deleted entries pass through without content; any failed download ends the run before
      // anything is applied locally.
      if (change.value("deleted", Json(false)) != Json(true)) {
        const std::string path = jsonString(change, "path").value_or("");
        HttpResponse answer = co_await api.fetch(api.request("GET", base + "/files/" + encodeWorkspacePath(path)));
        if (!answer.ok()) {
          answer.body->cancel();
          throw Error("Could not download " + path + " (" + std::to_string(answer.status) + ")");
        }
        change["content"] = co_await answer.text(MAX_DOWNLOAD_BYTES);
      }
      ++done;
      transfer(DOWN, "Downloading " + std::to_string(done) + "/" + std::to_string(n) + " changes from Tavrine",
               static_cast<double>(done) / static_cast<double>(n), done, n);
    }
    checkStop();
    transfer(DOWN, "Applying changes locally", 1.0);
    Json applied = toPlainJson(
        deps_.files->call("fs_apply_workspace_changes", {{"rootId", session_.rootId}, {"changes", changes}}));
    // Only paths the local side acknowledged are reported as synced, each with the sha from the
    // change listing.
    std::set<std::string> acknowledged;
    for (const auto& p : applied.value("acknowledged", Json::array()))
      if (p.is_string()) acknowledged.insert(p.get<std::string>());
    Json synced = Json::array();
    for (const auto& change : changes) {
      const std::string path = jsonString(change, "path").value_or("");
      if (acknowledged.count(path)) synced.push_back({{"path", path}, {"sha256", change.value("sha256", Json(""))}});
    }
    Json body{{"files", synced}};
    // Like the commit, the mark-synced key follows the exact body, so a different acknowledged set
    // gets a new key.
    const std::string key =
        fingerprintedId("markSyncedOperationId", "markSyncedOperationFingerprint", toJsonText(body));
    co_await api.json("POST", base + "/mark-synced", body, key);
    // Only the lengths of the applied and conflict lists go into the summary.
    const std::size_t a = applied.value("applied", Json::array()).size();
    const std::size_t c = applied.value("conflicts", Json::array()).size();
    // "done" and the time of applying are saved before the final events.
    save({{"status", "done"}, {"appliedAt", nowMs()}});
    transfer(DOWN, "Synced to Local", 1.0);
    emit("done", {{"text", cloudSyncSummary(a, c)}});
  }

  // The caller's session, held by reference; it must outlive the run.
  const CloudSession& session_;
  RunnerDeployment deployment_;
  CloudEventHandler onEvent_;
  CloudStateHandler onCloudState_;
  AbortSignalPtr signal_;
  CloudDeps deps_;
  // The working copy of the record, which save publishes whole.
  Json cloud_;
  std::mutex emitMutex_;  // the delta socket's thread reports too
};

}  // namespace

// With conflicts, the summary always says "changes": 3 applied and 1 conflict give "...Applied 3
// changes and saved 1 conflict file.". Without conflicts, 1 applied gives "...Applied 1 change to
// your folder.".
std::string cloudSyncSummary(std::size_t applied, std::size_t conflicts) {
  if (conflicts > 0)
    return "Cloud session finished. Applied " + std::to_string(applied) + " changes and saved " +
           std::to_string(conflicts) + " " + plural(conflicts, "conflict file") + ".";
  return "Cloud session finished. Applied " + std::to_string(applied) + " " + plural(applied, "change") +
         " to your folder.";
}

// Accepts any input: a non-object gives an empty session, each field is taken only when it has the
// right type, and empty optional texts become absent.
CloudSession cloudSessionFromJson(const Json& value) {
  CloudSession s;
  if (!value.is_object()) return s;
  s.rootId = jsonString(value, "rootId").value_or("");
  s.folderName = jsonString(value, "folderName").value_or("");
  s.prompt = jsonString(value, "prompt").value_or("");
  if (auto it = value.find("messages"); it != value.end() && it->is_array()) s.messages = *it;
  s.model = optionalText(value, "model");
  s.reasoning = optionalText(value, "reasoning");
  s.gatewayId = optionalText(value, "gatewayId");
  if (auto it = value.find("gatewayProviderAliases"); it != value.end() && it->is_object())
    s.gatewayProviderAliases = *it;
  s.interaction = optionalText(value, "interaction");
  s.approvalPolicy = optionalText(value, "approvalPolicy");
  if (auto it = value.find("cloud"); it != value.end() && it->is_object()) s.cloud = *it;
  if (auto it = value.find("resume"); it != value.end() && it->is_object()) s.resume = *it;
  s.id = optionalText(value, "id");
  return s;
}

// The run lives in this coroutine's frame, so its handlers and working record last until the
// answer or the error comes back.
Task<Json> runCloudWorkspaceSession(const CloudSession& session, RunnerDeployment deployment, CloudEventHandler onEvent,
                                    CloudStateHandler onCloudState, AbortSignalPtr signal, CloudDeps deps) {
  CloudRun run(session, std::move(deployment), std::move(onEvent), std::move(onCloudState), std::move(signal),
               withDefaults(std::move(deps)));
  co_return co_await run.run();
}

// Checks the runner first, then posts the decision with a client that carries no run signal.
Task<void> resolveCloudApproval(const RunnerDeployment& deployment, const std::string& sessionId,
                                const std::string& toolCallId, const std::string& decision, CloudDeps deps) {
  deps = withDefaults(std::move(deps));
  co_await deps.checkRunner(deployment);
  const CloudClient api = clientFor(deployment, deps, nullptr);
  co_await api.json("POST", "/api/sessions/" + encodeUriComponent(sessionId) + "/approval",
                    Json{{"decision", decision}, {"toolCallId", toolCallId}});
}

// Accepts only "/api/" paths of printable ASCII without a backslash or '#'. It refuses any segment
// that is empty, "." or "..", either raw or after percent-decoding, and any segment that decodes
// to contain a slash. So "/api/a/%2e%2e" is refused, and "/api/sessions/x?y=1" is accepted with
// its query ignored.
bool isRunnerApiPath(std::string_view path) {
  if (!path.starts_with("/api/")) return false;
  for (char c : path)
    if (c <= ' ' || c >= 0x7F || c == '\\' || c == '#') return false;
  std::string_view route = path.substr(1);
  if (const std::size_t query = route.find('?'); query != std::string_view::npos) route = route.substr(0, query);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = route.find('/', start);
    // When no slash is left, slash - start is still a valid length, because substr clamps it to
    // the rest of the route.
    const std::string_view segment = route.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    const std::string decoded = percentDecode(segment);
    if (decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Task<Json> cloudRunnerJson(const RunnerDeployment& deployment, const std::string& method, const std::string& path,
                           const std::optional<Json>& body, CloudDeps deps) {
  // The method and path are checked before the runner is contacted, and a JSON body is sent as
  // text with a JSON content type.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    throw Error("Unsupported runner request method: " + method);
  if (!isRunnerApiPath(path)) throw Error("Not a runner API path: " + path);
  deps = withDefaults(std::move(deps));
  RunnerDeployment checked = deployment;
  checked.compatibility = co_await deps.checkRunner(deployment);
  const CloudClient api = clientFor(checked, deps, nullptr);
  HttpRequest request = api.request(method, path);
  if (body) {
    request.headers.set("content-type", "application/json");
    request.body = toJsonText(*body);
  }
  HttpResponse response = co_await api.fetch(std::move(request));
  // The body is read before the status check so a failure can carry the runner's own error text.
  Json answer = co_await readJsonObject(response);
  if (!response.ok()) {
    std::string error = jsonString(answer, "error").value_or("");
    throw HttpError(response.status,
                    error.empty() ? "Cloud request failed (" + std::to_string(response.status) + ")" : error);
  }
  co_return answer;
}

// Deletes every session the record names, the current one and then earlier ones, each only once
// and in order, and then the workspace. Errors are collected instead of ending the deletion, and a
// 404 counts as already gone.
Task<Json> deleteCloudWorkspaceRun(const Json& cloud, const RunnerDeployment& deployment, CloudDeps deps) {
  // An empty record or a blank runner address leaves nothing to delete, so the answer is ok.
  if (!cloud.is_object() || cloud.empty() || trimText(deployment.url).empty())
    co_return Json{{"ok", true}, {"errors", Json::array()}};
  deps = withDefaults(std::move(deps));
  std::string compatibility;
  try {
    co_await deps.checkRunner(deployment);
  } catch (const std::exception& e) {
    compatibility = e.what();
  }
  // A failed runner check stops before any delete and is the only error reported.
  if (!compatibility.empty())
    co_return Json{{"ok", false}, {"errors", Json::array({"compatibility: " + compatibility})}};
  const CloudClient api = clientFor(deployment, deps, nullptr);
  Json errors = Json::array();
  auto remove = [&](const std::string& path, const char* what) -> Task<void> {
    std::string error;
    try {
      HttpResponse answer = co_await api.fetch(api.request("DELETE", path));
      Json body = co_await readJsonObject(answer);
      if (!answer.ok() && answer.status != 404)
        error = cloudStatusError(answer.status, jsonString(body, "error").value_or(""), &answer.headers).what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) errors.push_back(std::string(what) + ": " + error);
  };
  std::vector<std::string> sessions;
  auto addSession = [&](const Json& id) {
    if (id.is_string() && !id.get<std::string>().empty() &&
        std::find(sessions.begin(), sessions.end(), id.get<std::string>()) == sessions.end())
      sessions.push_back(id.get<std::string>());
  };
  addSession(cloud.value("sessionId", Json()));
  if (auto previous = cloud.find("previousSessionIds"); previous != cloud.end() && previous->is_array())
    for (const auto& id : *previous) addSession(id);
  for (const auto& id : sessions) co_await remove("/api/sessions/" + encodeUriComponent(id), "session");
  if (auto workspaceId = optionalText(cloud, "workspaceId"))
    co_await remove("/api/workspaces/" + encodeUriComponent(*workspaceId), "workspace");
  co_return Json{{"ok", errors.empty()}, {"errors", errors}};
}

}  // namespace tavrine::app
