// The workspace routes: create, manifest diff, upload, commit, change pull,
// download, mark-synced, recovery status and delete. Every decision that
// must be atomic is the workspace object's; these handlers validate the
// request, hold the idempotency record and move blobs to and from R2.
#include <cmath>
#include <set>

#include "base/errors.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/idempotency.h"
#include "runner/ids.h"
#include "runner/registry.h"
#include "runner/routes/routes.h"
#include "runner/stubs.h"
#include "runner/usage.h"
#include "runner/workspace/export-stream.h"
#include "runner/workspace/line-diff.h"
#include "runner/workspace/paths.h"
#include "runner/workspace/store.h"

namespace tavrine::runner {

namespace {

using RouteResult = Task<std::optional<Response>>;

DurableObjectNamespace& objects(Env& env, const char* binding) {
  auto* ns = env.durableObjects(binding);
  if (!ns) throw Error(std::string(binding) + " binding is not configured");
  return *ns;
}

R2Bucket& workspaceBucket(Env& env) {
  auto* b = env.r2("WORKSPACES");
  if (!b) throw Error("WORKSPACES binding is not configured");
  return *b;
}

Response retryable(int status, const std::string& message) {
  Response r = jsonError(status, message);
  r.headers.set("retry-after", "1");
  return r;
}

std::string errorOf(const Json& result) { return jsonString(result, "error").value_or("workspace request failed"); }

bool isOk(const Json& result) { return jsonBool(result, "ok").value_or(false); }

// The normalized path of ".../files/<path>"; throws HttpError 400.
std::string filePathParam(RouteContext& ctx, const std::string& id) {
  const std::string prefix = "/api/workspaces/" + id + "/files/";
  const std::string path = ctx.request.path();
  if (path.rfind(prefix, 0) != 0) throw HttpError(400, "invalid path");
  try {
    return normalizeWorkspacePath(percentDecode(path.substr(prefix.size())));
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
}

// Paths of a request's entries, normalized; the first failure throws
// HttpError 400 with its message.
std::string normalizedOr400(const std::string& raw) {
  try {
    return normalizeWorkspacePath(raw);
  } catch (const std::exception& e) {
    throw HttpError(400, e.what());
  }
}

std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return toJsonText(v);
}

// A number from a header: JavaScript's Number(text) for plain decimals.
std::optional<double> headerNumber(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return finiteOr(*raw, std::nan(""));
}

// ---------------------------------------------------------------- create

Task<Json> createWorkspaceObject(Env& env, const std::string& id, const std::string& name) {
  Json summary = co_await objects(env, "WORKSPACE").call(id, "init", {{"id", id}, {"name", name}});
  co_await objects(env, "REGISTRY").call("main", "registerWorkspace", {{"id", id}});
  co_return summary;
}

RouteResult createWorkspace(RouteContext& ctx) {
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  std::string name(trimText(jsonString(body.value, "name").value_or("Workspace")));
  name = std::string(cutUtf16(name, MAX_WORKSPACE_NAME_CHARS));
  if (name.empty()) name = "Workspace";
  Json payload = body.value;
  payload["name"] = name;
  auto op =
      co_await beginApiOperation(ctx.env, ctx.request, "create-workspace", payload, std::nullopt, true, body.value);
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  Env& env = ctx.env;
  if (op.state == "pending")
    co_return co_await waitForApiOperation(
        env, op, [&env, name](const std::string& id) -> Task<std::optional<std::pair<int, Json>>> {
          Json exists = co_await objects(env, "WORKSPACE").call(id, "exists", Json::object());
          if (!exists.is_boolean() || !exists.get<bool>()) co_return std::nullopt;
          co_await objects(env, "WORKSPACE").call(id, "backfillUsage", Json::object());
          co_return std::make_pair(201, co_await createWorkspaceObject(env, id, name));
        });

  const std::string id = op.resourceId;
  co_await reconcileOwnerResources(env);
  Json reservation = co_await ownerUsageCall(
      env, "reserveResource", {{"kind", "workspace"}, {"id", id}, {"limit", usageLimitsFromEnv(env).workspaces}});
  if (!isOk(reservation)) {
    co_await abortApiOperation(env, op);
    co_return resourceLimitResponse(reservation);
  }
  const auto token = jsonString(reservation, "token");
  auto confirm = [&]() -> Task<void> {
    if (!token) co_return;
    Json confirmed =
        co_await ownerUsageCall(env, "confirmResource", {{"kind", "workspace"}, {"id", id}, {"token", *token}});
    if (!confirmed.is_boolean() || !confirmed.get<bool>()) throw Error("workspace admission reservation expired");
  };
  std::exception_ptr failure;
  try {
    Json summary = co_await createWorkspaceObject(env, id, name);
    co_await confirm();
    co_await completeApiOperation(env, op, 201, summary);
    co_return Response::json(201, summary);
  } catch (...) {
    failure = std::current_exception();
  }
  Json exists = co_await objects(env, "WORKSPACE").call(id, "exists", Json::object());
  if (exists.is_boolean() && exists.get<bool>()) {
    Json summary = co_await createWorkspaceObject(env, id, name);
    bool confirmed = true;
    try {
      co_await confirm();
    } catch (...) {
      confirmed = false;
    }
    if (!confirmed) std::rethrow_exception(failure);
    co_await completeApiOperation(env, op, 201, summary);
    co_return Response::json(201, summary);
  }
  if (token)
    co_await ownerUsageCall(env, "releaseResourceReservation", {{"kind", "workspace"}, {"id", id}, {"token", *token}});
  co_await abortApiOperation(env, op);
  std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- manifest

RouteResult manifestDiff(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  auto body = co_await jsonBody(ctx, MAX_WORKSPACE_MANIFEST_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  const Json files = body.value.value("files", Json());
  if (!files.is_array()) co_return jsonError(400, "files array is required");
  if (static_cast<std::int64_t>(files.size()) > MAX_WORKSPACE_FILES)
    co_return jsonError(413, "too many files (max 5000)");
  Json accepted = Json::array(), present = Json::array(), skipped = Json::array();
  std::set<std::string> seen;
  for (const auto& entry : files) {
    const std::string raw = textOf(entry.is_object() ? entry.value("path", Json()) : Json());
    std::string path;
    try {
      path = normalizeWorkspacePath(raw);
    } catch (...) {
      skipped.push_back({{"path", raw}, {"reason", "invalid path"}});
      continue;
    }
    if (!seen.insert(path).second) continue;
    present.push_back(path);
    const Json size = entry.value("size", Json());
    const std::string sha = jsonString(entry, "sha256").value_or("");
    const char* reason = nullptr;
    if (jsonString(entry, "kind") == "binary")
      reason = "binary";
    else if (!size.is_number() || !std::isfinite(size.get<double>()) || size.get<double>() < 0)
      reason = "invalid size";
    else if (size.get<double>() > static_cast<double>(MAX_WORKSPACE_FILE_BYTES))
      reason = "too large";
    else if (!isSha256Hex(sha))
      reason = "invalid sha256";
    if (reason) {
      skipped.push_back({{"path", path}, {"reason", reason}});
      continue;
    }
    Json ok = entry;
    ok["path"] = path;
    accepted.push_back(std::move(ok));
  }
  const bool complete = body.value.value("complete", Json()) == Json(true);
  Json diff = co_await ws.workspaces->call(ws.id, "diffManifest",
                                           {{"files", accepted}, {"complete", complete}, {"presentPaths", present}});
  diff["workspaceId"] = ws.id;
  diff["skipped"] = skipped;
  co_return Response::json(200, diff);
}

// ---------------------------------------------------------------- upload

// Hands a blob that will not be recorded to the workspace's collector, or
// (when asked and that is impossible) deletes it directly.
Task<void> cleanupUpload(Env& env, const std::string& id, const std::string& key, bool directFallback) {
  std::optional<std::string> error;
  try {
    Json queued = co_await objects(env, "WORKSPACE").call(id, "queueUnreferencedR2Key", {{"r2Key", key}});
    if (!isOk(queued)) error = errorOf(queued);
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!error) co_return;
  logJson({{"event", "workspace_upload_cleanup_queue_failed"}, {"key", key}, {"error", *error}}, true);
  if (!directFallback) co_return;
  try {
    co_await workspaceBucket(env).remove({key});
    co_await ownerUsageCall(env, "releaseStorageObjects", {{"keys", Json::array({key})}});
  } catch (...) {
    logJson(
        {{"event", "workspace_upload_cleanup_failed"}, {"key", key}, {"error", errorText(std::current_exception())}},
        true);
  }
}

RouteResult uploadFile(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  Env& env = ctx.env;
  const std::string path = filePathParam(ctx, ws.id);
  const auto& headers = ctx.request.headers;
  const std::string shaHeader = asciiLower(trimAscii(headers.get("x-tavrine-sha256").value_or("")));
  if (!isSha256Hex(shaHeader)) co_return jsonError(400, "x-tavrine-sha256 is required");
  std::optional<std::string> base;
  if (auto b = headers.get("x-tavrine-base-sha256"); b && !trimAscii(*b).empty()) {
    base = asciiLower(trimAscii(*b));
    if (!isSha256Hex(*base)) co_return jsonError(400, "x-tavrine-base-sha256 is invalid");
  }
  auto declared = headerNumber(headers.get("x-tavrine-size"));
  if (!declared) declared = headerNumber(headers.get("content-length"));
  if (!declared || !std::isfinite(*declared) || *declared < 0) co_return jsonError(400, "x-tavrine-size is required");
  if (*declared > static_cast<double>(MAX_WORKSPACE_FILE_BYTES))
    co_return jsonError(413, WORKSPACE_FILE_TOO_LARGE_ERROR);
  const auto size = static_cast<std::size_t>(*declared);
  std::string bytes = co_await readRequestBytes(ctx.request, size);
  if (size > 0 && bytes.empty()) co_return jsonError(400, "request body is required");
  if (bytes.size() != size || static_cast<double>(size) != *declared)
    co_return jsonError(400, "x-tavrine-size does not match uploaded bytes");
  const std::string sha = sha256Hex(bytes);
  if (sha != shaHeader) co_return jsonError(400, "x-tavrine-sha256 does not match uploaded bytes");
  auto mtimeNumber = headerNumber(headers.get("x-tavrine-mtime"));
  std::optional<std::int64_t> mtime;
  if (mtimeNumber && std::isfinite(*mtimeNumber)) mtime = static_cast<std::int64_t>(*mtimeNumber);
  const std::string contentType = headers.get("content-type").value_or(DEFAULT_WORKSPACE_CONTENT_TYPE);

  Json payload{{"path", path},
               {"sha256", sha},
               {"baseSha256", base ? Json(*base) : Json(nullptr)},
               {"size", static_cast<std::int64_t>(size)},
               {"mtime", mtime ? Json(*mtime) : Json(nullptr)},
               {"contentType", contentType}};
  auto op = co_await beginApiOperation(env, ctx.request, "upload:" + ws.id + ":" + path, payload, std::nullopt, false,
                                       Json::object());
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  const std::string id = ws.id;
  if (op.state == "pending")
    co_return co_await waitForApiOperation(
        env, op, [&env, id, path, sha](const std::string&) -> Task<std::optional<std::pair<int, Json>>> {
          Json file = co_await objects(env, "WORKSPACE").call(id, "getFile", {{"path", path}});
          if (!file.is_object() || jsonBool(file, "deleted").value_or(true) || jsonString(file, "sha256") != sha)
            co_return std::nullopt;
          co_return std::make_pair(200, Json{{"ok", true}, {"file", file}});
        });

  const std::string key = workspaceUploadR2Key(id, path, sha, op.resourceId);
  Json storage = co_await ownerUsageCall(env, "reserveStorage",
                                         {{"workspaceId", id},
                                          {"r2Key", key},
                                          {"size", static_cast<std::int64_t>(size)},
                                          {"limit", usageLimitsFromEnv(env).storageBytes}});
  if (!isOk(storage)) {
    co_await abortApiOperation(env, op);
    co_return Response::json(403, {{"error", "workspace storage budget exhausted"}, {"code", "budget_exhausted"}});
  }
  const std::string storageLease = jsonString(storage, "leaseId").value_or("");
  auto releaseLease = [&]() -> Task<void> {
    co_await ownerUsageCall(env, "releaseStorageLease", {{"leaseId", storageLease}});
  };
  Json reserved = co_await ws.workspaces->call(id, "reserveR2Upload", {{"r2Key", key}, {"kind", "client"}});
  if (!isOk(reserved)) {
    co_await releaseLease();
    co_await abortApiOperation(env, op);
    const std::string error = errorOf(reserved);
    if (error == WORKSPACE_NOT_FOUND) co_return jsonError(404, error);
    if (isWorkspaceRetryableMessage(error)) co_return retryable(409, error);
    co_return jsonError(400, error);
  }
  std::exception_ptr failure;
  try {
    Json custom{{"sha256", sha}, {"workspaceId", id}, {"path", path}};
    co_await workspaceBucket(env).put(key, std::move(bytes),
                                      {{"httpMetadata", {{"contentType", contentType}}}, {"customMetadata", custom}});
    co_await ownerUsageCall(
        env, "commitStorage",
        {{"leaseId", storageLease}, {"workspaceId", id}, {"r2Key", key}, {"size", static_cast<std::int64_t>(size)}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await releaseLease();
    co_await cleanupUpload(env, id, key, false);
    std::rethrow_exception(failure);
  }
  Json input{{"workspaceId", id},
             {"path", path},
             {"r2Key", key},
             {"uploadId", op.resourceId},
             {"sha256", sha},
             {"baseSha256", base ? Json(*base) : Json(nullptr)},
             {"size", static_cast<std::int64_t>(size)},
             {"contentType", contentType}};
  if (mtime) input["mtime"] = *mtime;
  if (auto s = headers.get("x-tavrine-session-id")) input["clientSessionId"] = std::string(trimAscii(*s));
  Json recorded;
  try {
    recorded = co_await ws.workspaces->call(id, "tryRecordUpload", input);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await cleanupUpload(env, id, key, false);
    std::rethrow_exception(failure);
  }
  if (!isOk(recorded)) {
    const std::string error = errorOf(recorded);
    co_await cleanupUpload(env, id, key, error == WORKSPACE_NOT_FOUND);
    int status = 400;
    bool complete = false;
    if (error == WORKSPACE_FILE_LIMIT_ERROR) {
      status = 413;
      complete = true;
    } else if (isWorkspaceRetryableMessage(error)) {
      co_await abortApiOperation(env, op);
      co_return retryable(409, error);
    } else if (isConflictMessage(error)) {
      status = 409;
      complete = true;
    } else if (error == WORKSPACE_NOT_FOUND) {
      status = 404;
      complete = true;
    }
    if (complete)
      co_await completeApiOperation(env, op, status, {{"error", error}});
    else
      co_await abortApiOperation(env, op);
    co_return jsonError(status, error);
  }
  Json file = recorded.value("file", Json::object());
  if (jsonString(file, "r2Key") != key) co_await cleanupUpload(env, id, key, false);
  Json answer{{"ok", true}, {"file", file}};
  co_await completeApiOperation(env, op, 200, answer);
  co_return Response::json(200, answer);
}

// ---------------------------------------------------------------- commit

RouteResult commitUpload(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  auto body = co_await jsonBody(ctx, MAX_WORKSPACE_MANIFEST_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  const bool complete = body.value.value("complete", Json()) == Json(true);
  Json present = Json::array();
  if (complete) {
    const Json files = body.value.value("files", Json());
    if (!files.is_array()) co_return jsonError(400, "files array is required when complete is true");
    if (static_cast<std::int64_t>(files.size()) > MAX_WORKSPACE_FILES)
      co_return jsonError(413, "too many files (max 5000)");
    for (const auto& entry : files)
      present.push_back(normalizedOr400(textOf(entry.is_object() ? entry.value("path", Json()) : entry)));
  }
  auto op = co_await beginApiOperation(ctx.env, ctx.request, "commit-upload:" + ws.id, body.value);
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  if (op.state == "pending") co_return co_await waitForApiOperation(ctx.env, op);
  Json args{{"complete", complete}, {"presentPaths", present}};
  if (auto s = jsonString(body.value, "sessionId")) args["clientSessionId"] = std::string(trimAscii(*s));
  Json result = co_await ws.workspaces->call(ws.id, "tryCommitUpload", args);
  if (!isOk(result)) {
    const std::string error = errorOf(result);
    if (error == WORKSPACE_NOT_FOUND) {
      co_await completeApiOperation(ctx.env, op, 404, {{"error", error}});
      co_return jsonError(404, error);
    }
    co_await abortApiOperation(ctx.env, op);
    co_return jsonError(isConflictMessage(error) || isWorkspaceRetryableMessage(error) ? 409 : 400, error);
  }
  const Json r = result.value("result", Json::object());
  Json answer{{"ok", true}, {"version", r.value("version", Json(0))}, {"deleted", r.value("deleted", Json::array())}};
  co_await completeApiOperation(ctx.env, op, 200, answer);
  co_return Response::json(200, answer);
}

// ---------------------------------------------------------------- reads

RouteResult listChanges(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  const double since = finiteOr(ctx.request.queryParam("sinceVersion"), 0);
  co_return Response::json(
      200, co_await ws.workspaces->call(ws.id, "listChanges", {{"sinceVersion", static_cast<std::int64_t>(since)}}));
}

RouteResult recoveryStatus(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  Json summary = co_await ws.workspaces->call(ws.id, "recoveryStatus", Json::object());
  if (!summary.is_object()) co_return jsonError(404, WORKSPACE_NOT_FOUND);
  Json out = compatibilityConfig(ctx.env);
  out["workspace"] = summary;
  co_return Response::json(200, out);
}

RouteResult downloadFile(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  const std::string path = filePathParam(ctx, ws.id);
  Json file = co_await ws.workspaces->call(ws.id, "getFile", {{"path", path}});
  if (!file.is_object() || jsonBool(file, "deleted").value_or(false)) co_return jsonError(404, "not found");
  auto object = co_await workspaceBucket(ctx.env).get(jsonString(file, "r2Key").value_or(""));
  if (!object) co_return jsonError(404, "object missing");
  HttpHeaders headers;
  if (auto type = jsonString(object->meta.httpMetadata, "contentType")) headers.set("content-type", *type);
  headers.set("etag", object->meta.httpEtag);
  headers.set("x-tavrine-path", encodeUriComponent(path));
  headers.set("x-tavrine-sha256", jsonString(file, "sha256").value_or(""));
  headers.set("x-tavrine-base-sha256", jsonString(file, "baseSha256").value_or(""));
  headers.set("x-tavrine-version", std::to_string(jsonInt(file, "version").value_or(0)));
  auto body = std::shared_ptr<ByteStream>(std::move(object->body));
  co_return Response::stream(200, std::move(headers), [body](StreamWriter& writer) -> Task<void> {
    while (auto chunk = co_await body->read()) co_await writer.write(std::move(*chunk));
  });
}

// ---------------------------------------------------------------- mark synced, delete

RouteResult markSynced(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  auto body = co_await jsonBody(ctx, MAX_WORKSPACE_MANIFEST_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  const Json files = body.value.value("files", Json());
  if (!files.is_array()) co_return jsonError(400, "files array is required");
  Json entries = Json::array();
  for (const auto& entry : files) {
    const std::string path = normalizedOr400(textOf(entry.is_object() ? entry.value("path", Json()) : Json()));
    const std::string sha = jsonString(entry, "sha256").value_or("");
    if (!isSha256Hex(sha)) co_return jsonError(400, "invalid sha256 for " + path);
    entries.push_back({{"path", path}, {"sha256", asciiLower(sha)}});
  }
  Json result;
  try {
    result = co_await ws.workspaces->call(ws.id, "markSynced", {{"files", entries}});
  } catch (const std::exception& e) {
    const std::string error = e.what();
    if (error == WORKSPACE_NOT_FOUND) co_return jsonError(404, error);
    if (isWorkspaceRetryableMessage(error)) co_return jsonError(409, error);
    throw;
  }
  co_return Response::json(200, {{"ok", true}, {"version", result.value("version", Json(0))}});
}

RouteResult deleteWorkspace(RouteContext& ctx) {
  const std::string id = ctx.param("id");
  auto& workspaces = workspaceStub(ctx.env, id);
  if (auto holder = co_await legacyActiveSessionForWorkspace(ctx.env, id))
    co_return jsonError(409, "session " + *holder + " on this workspace \xE2\x80\x94 cancel it before deleting");
  Json result = co_await workspaces.call(id, "destroy", Json::object());
  if (!isOk(result)) {
    const std::string error = errorOf(result);
    co_return jsonError(error == WORKSPACE_BUSY ? 409 : 404, error);
  }
  try {
    co_await objects(ctx.env, "REGISTRY").call("main", "removeWorkspace", {{"id", id}});
  } catch (...) {
  }
  co_return Response::json(200, {{"ok", true}});
}

// ---------------------------------------------------------------- checkpoints

inline constexpr std::size_t MAX_DIFF_FILES = 50;
inline constexpr std::size_t MAX_PATCH_CHARS_PER_FILE = 65536;

RouteResult listCheckpointsRoute(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  Json args = Json::object();
  const std::string session(trimText(ctx.request.queryParam("sessionId").value_or("")));
  if (!session.empty()) args["sessionId"] = session;
  Json list = co_await ws.workspaces->call(ws.id, "listCheckpoints", args);
  co_return Response::json(200, {{"workspaceId", ws.id}, {"checkpoints", list}});
}

// A side's text, or nullopt when it must be shown as binary (a missing blob
// or a NUL among the first 8192 characters). A side without a key is empty.
Task<std::optional<std::string>> sideText(Env& env, const Json& change, const char* keyField) {
  auto key = jsonString(change, keyField);
  if (!key || key->empty()) co_return std::string();
  auto object = co_await workspaceBucket(env).get(*key);
  if (!object) co_return std::nullopt;
  std::string text;
  while (auto chunk = co_await object->body->read()) {
    text += *chunk;
    if (text.size() > MAX_DIFF_INPUT_BYTES) co_return std::nullopt;
  }
  if (std::string_view(text).substr(0, 8192).find('\0') != std::string_view::npos) co_return std::nullopt;
  co_return text;
}

RouteResult checkpointDiff(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  const std::string cp = ctx.param("cp");
  std::string from(trimText(ctx.request.queryParam("from").value_or("")));
  if (from.empty()) from = "prev";
  const bool ignoreWhitespace = ctx.request.queryParam("whitespace") == "ignore";
  Json fromId = nullptr;
  if (from == "prev") {
    if (cp == "live") co_return jsonError(400, "from=prev requires a checkpoint id (not \"live\")");
    fromId = co_await ws.workspaces->call(ws.id, "previousCheckpointId", {{"id", cp}});
  } else if (from != "none") {
    fromId = from;
  }
  Json args{{"to", cp}};
  if (fromId.is_string()) args["from"] = fromId;
  Json diff = co_await ws.workspaces->call(ws.id, "diffCheckpoints", args);
  if (!isOk(diff)) co_return jsonError(404, errorOf(diff));
  const Json changes = diff.value("changes", Json::array());
  Json files = Json::array();
  for (std::size_t i = 0; i < changes.size() && i < MAX_DIFF_FILES; ++i) {
    const Json& c = changes[i];
    const std::string path = jsonString(c, "path").value_or("");
    const std::string status = jsonString(c, "status").value_or("");
    Json entry{{"path", path}, {"status", status}};
    for (const char* field : {"fromSha", "toSha", "fromSize", "toSize"})
      if (c.contains(field)) entry[field] = c[field];
    const auto tooBig = [&](const char* field) {
      return jsonInt(c, field).value_or(0) > static_cast<std::int64_t>(MAX_DIFF_INPUT_BYTES);
    };
    std::optional<std::string> fromText, toText;
    if (!tooBig("fromSize") && !tooBig("toSize")) {
      fromText = co_await sideText(ctx.env, c, "fromKey");
      if (fromText) toText = co_await sideText(ctx.env, c, "toKey");
    }
    if (!fromText || !toText) {
      entry["binary"] = true;
    } else {
      UnifiedDiffOptions options;
      options.fromLabel = status == "added" ? "/dev/null" : "a/" + path;
      options.toLabel = status == "deleted" ? "/dev/null" : "b/" + path;
      options.maxPatchChars = MAX_PATCH_CHARS_PER_FILE;
      options.ignoreWhitespace = ignoreWhitespace;
      auto patch = unifiedDiff(*fromText, *toText, options);
      entry["patch"] = patch.patch;
      if (ignoreWhitespace && status == "modified" && patch.patch.empty())
        entry["whitespaceOnly"] = true;
      else
        entry["patchTruncated"] = patch.truncated;
    }
    files.push_back(std::move(entry));
  }
  co_return Response::json(200, {{"workspaceId", ws.id},
                                 {"fromCheckpointId", fromId},
                                 {"toCheckpointId", cp},
                                 {"totalFiles", changes.size()},
                                 {"files", files}});
}

RouteResult revertCheckpoint(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  if (auto holder = co_await legacyActiveSessionForWorkspace(ctx.env, ws.id))
    co_return jsonError(409, "session " + *holder + " on this workspace \xE2\x80\x94 cancel it before reverting");
  Json result = co_await ws.workspaces->call(ws.id, "revertToCheckpoint", {{"id", ctx.param("cp")}});
  if (!isOk(result)) {
    const std::string error = errorOf(result);
    co_return jsonError(isWorkspaceRetryableMessage(error) ? 409 : 404, error);
  }
  co_return Response::json(200, {{"ok", true},
                                 {"version", result.value("version", Json(0))},
                                 {"changed", result.value("changed", Json::array())}});
}

// ---------------------------------------------------------------- export

RouteResult exportWorkspace(RouteContext& ctx) {
  auto ws = co_await resolveWorkspace(ctx);
  if (ws.refusal) co_return std::move(*ws.refusal);
  Json begun = co_await ws.workspaces->call(ws.id, "beginExport", Json::object());
  if (!isOk(begun)) {
    const std::string error = errorOf(begun);
    co_return jsonError(error == WORKSPACE_NOT_FOUND ? 404 : 409, error);
  }
  ExportSnapshot snapshot = exportSnapshotFromJson(begun.value("snapshot", Json::object()));
  // The stream outlives this handler: the controls hold the namespace and
  // ids, not the request.
  DurableObjectNamespace* workspaces = ws.workspaces;
  const std::string id = ws.id;
  const std::string operationId = snapshot.operationId;
  ExportControl control;
  control.renew = [workspaces, id, operationId]() -> Task<void> {
    Json renewed = co_await workspaces->call(id, "renewExport", {{"operationId", operationId}});
    if (!isOk(renewed)) throw Error(errorOf(renewed));
  };
  control.finish = [workspaces, id, operationId]() -> Task<void> {
    co_await workspaces->call(id, "finishExport", {{"operationId", operationId}});
  };
  co_return co_await workspaceExportResponse(workspaceBucket(ctx.env), std::move(snapshot), std::move(control),
                                             nowMs());
}

}  // namespace

Task<std::optional<std::string>> legacyActiveSessionForWorkspace(Env& env, const std::string& workspaceId) {
  Json active =
      co_await objects(env, "REGISTRY").call("main", "listActiveForWorkspace", {{"workspaceId", workspaceId}});
  if (!active.is_array()) co_return std::nullopt;
  for (const auto& summary : active) {
    const std::string sessionId = jsonString(summary, "id").value_or("");
    if (sessionId.empty()) continue;
    Json state;
    try {
      state = co_await objects(env, "SESSION").call(sessionId, "getState", Json::object());
    } catch (...) {
      continue;
    }
    const Json config = state.is_object() && state.contains("config") ? state["config"] : Json();
    const std::string status = jsonString(state, "status").value_or("");
    if (jsonString(config, "mode") == "workspace" && jsonString(config, "workspaceId") == workspaceId &&
        !jsonString(config, "workspaceLeaseId") && isActiveSessionStatus(status))
      co_return sessionId.substr(0, 8) + " is " + status;
  }
  co_return std::nullopt;
}

void registerWorkspaceRoutes(Router& router) {
  router.post("/api/workspaces", createWorkspace);
  router.post("/api/workspaces/:id/manifest", manifestDiff);
  router.put("/api/workspaces/:id/files/*", uploadFile);
  router.post("/api/workspaces/:id/commit-upload", commitUpload);
  router.get("/api/workspaces/:id/changes", listChanges);
  router.get("/api/workspaces/:id/recovery-status", recoveryStatus);
  router.get("/api/workspaces/:id/files/*", downloadFile);
  router.get("/api/workspaces/:id/export", exportWorkspace);
  router.post("/api/workspaces/:id/mark-synced", markSynced);
  router.get("/api/workspaces/:id/checkpoints", listCheckpointsRoute);
  router.get("/api/workspaces/:id/checkpoints/:cp/diff", checkpointDiff);
  router.post("/api/workspaces/:id/checkpoints/:cp/revert", revertCheckpoint);
  router.del("/api/workspaces/:id", deleteWorkspace);
}

}  // namespace tavrine::runner
