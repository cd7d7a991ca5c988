#include "runner/environments/workspace-environment.h"

#include <memory>

#include "base/errors.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "runner/environments/platform-web.h"
#include "runner/platform/platform.h"
#include "runner/tools/tool-util.h"
#include "runner/usage.h"
#include "runner/workspace/paths.h"

namespace tavrine::runner {

namespace {

constexpr const char* WORKSPACE_PROMPT_LINES[] = {
    "",
    "Environment (Cloud Workspace mode):",
    "- Your hands are workspace file tools: list_files, read_file, write_file, delete_file. All paths are relative "
    "to the workspace root.",
    "- There is no shell. You cannot run commands, installers, or tests. Write correct, complete code.",
    "- You cannot escape the workspace; absolute paths and \"..\" are rejected.",
    "- You can use search_index when AI Search instances are configured. fetch_url, fetch_url_rendered, and "
    "crawl_site are restricted to the configured egress allowlist.",
    "- Changes are synced back to the user's Mac after you finish.",
    "",
    "Workflow:",
    "1. Explore first: call list_files, then read_file on everything relevant. Understand before editing.",
    "2. Make focused changes with write_file/delete_file. Always write COMPLETE file contents.",
    "3. Keep diffs minimal and on-task. No drive-by refactors.",
    "4. Your final message must clearly summarize what you changed and list anything the user still needs to do "
    "locally.",
    "",
    "Work to completion autonomously and leave a clean, reviewable result.",
};

std::string workspacePrompt(const std::string& name) {
  std::string text =
      "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
      "working on a synced workspace named \"" +
      name + "\".";
  for (const char* line : WORKSPACE_PROMPT_LINES) text += std::string("\n") + line;
  return text;
}

// What every workspace tool works against.
struct Workspace {
  Env& env;
  WorkspaceEnvironmentSettings settings;

  DurableObjectNamespace& objects() {
    auto* ns = env.durableObjects("WORKSPACE");
    if (!ns) throw Error("WORKSPACE binding is not configured");
    return *ns;
  }
  R2Bucket& bucket() {
    auto* b = env.r2("WORKSPACES");
    if (!b) throw Error("WORKSPACES binding is not configured");
    return *b;
  }
};

void checkSignal(const AbortSignalPtr& signal) {
  if (signal && signal->aborted()) throw AbortError("Aborted");
}

// A remote call between two checks of the signal.
template <typename T>
Task<T> remote(AbortSignalPtr signal, Task<T> call) {
  checkSignal(signal);
  T result = co_await std::move(call);
  checkSignal(signal);
  co_return result;
}

Task<Json> workspaceCall(Workspace& ws, AbortSignalPtr signal, const char* method, Json args) {
  co_return co_await remote(signal, ws.objects().call(ws.settings.workspaceId, method, args));
}

Task<Json> usageCall(Workspace& ws, AbortSignalPtr signal, const char* method, Json args) {
  co_return co_await remote(signal, ownerUsageCall(ws.env, method, std::move(args)));
}

bool isOk(const Json& answer) { return jsonBool(answer, "ok").value_or(false); }

// Hands a blob no record will reference to the workspace's collector; a
// failure is only logged.
Task<void> queueForCollection(Workspace& ws, const std::string& key) {
  std::optional<std::string> error;
  try {
    Json queued = co_await ws.objects().call(ws.settings.workspaceId, "queueUnreferencedR2Key", {{"r2Key", key}});
    if (!isOk(queued)) error = jsonString(queued, "error").value_or("refused");
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (error) logJson({{"event", "workspace_upload_cleanup_queue_failed"}, {"key", key}, {"error", *error}}, true);
}

Task<void> releaseStorage(Workspace& ws, const std::string& storageLease) {
  try {
    co_await ownerUsageCall(ws.env, "releaseStorageLease", {{"leaseId", storageLease}});
  } catch (...) {
    logJson({{"event", "workspace_storage_release_failed"},
             {"leaseId", storageLease},
             {"error", errorText(std::current_exception())}},
            true);
  }
}

Task<std::string> listFiles(std::shared_ptr<Workspace> ws, ToolContext context) {
  Json files = co_await workspaceCall(*ws, context.signal, "listFiles", Json::object());
  std::string out;
  if (files.is_array())
    for (const auto& file : files) {
      if (jsonBool(file, "deleted").value_or(false)) continue;
      if (!out.empty()) out += "\n";
      out += jsonString(file, "path").value_or("") + " (" + std::to_string(jsonInt(file, "size").value_or(0)) + "B)";
    }
  if (out.empty()) co_return "(the workspace is empty \u2014 this is a fresh project)";
  co_return out;
}

Task<std::string> readFile(std::shared_ptr<Workspace> ws, Json args, ToolContext context) {
  const std::string path = normalizeWorkspacePath(argText(args, "path"));
  Json file = co_await workspaceCall(*ws, context.signal, "getFile", {{"path", path}});
  if (!file.is_object() || jsonBool(file, "deleted").value_or(false)) co_return "File not found: " + path;
  const std::int64_t size = jsonInt(file, "size").value_or(0);
  if (size > MAX_READ_BYTES)
    co_return "File " + path + " is too large to read directly (" + std::to_string(size) + "B).";
  auto blob = co_await remote(context.signal, ws->bucket().get(jsonString(file, "r2Key").value_or("")));
  if (!blob) co_return "File " + path + " metadata exists but object is missing.";
  std::string bytes = co_await remote(context.signal, readAll(*blob->body, static_cast<std::size_t>(MAX_READ_BYTES)));
  // Decoded as text: bytes that are no UTF-8 read as U+FFFD.
  co_return toValidUtf8(bytes);
}

Task<std::string> writeFile(std::shared_ptr<Workspace> ws, Json args, ToolContext context) {
  const auto& s = ws->settings;
  const std::string path = normalizeWorkspacePath(argText(args, "path"));
  std::string contents = argText(args, "contents");
  if (contents.size() > static_cast<std::size_t>(MAX_WORKSPACE_FILE_BYTES)) throw Error(WORKSPACE_FILE_TOO_LARGE_ERROR);
  const auto size = static_cast<std::int64_t>(contents.size());
  const std::string sha = sha256Hex(contents);
  // A repeated execution uploads to the same key.
  std::string uploadId = context.executionId.value_or("");
  if (uploadId.empty()) uploadId = context.runId;
  if (uploadId.empty()) uploadId = randomUuid();
  const std::string key = workspaceUploadR2Key(s.workspaceId, path, sha, uploadId);

  // Each reservation's own check of the signal comes with the next step, so
  // that an abort there gives the reservation back.
  checkSignal(context.signal);
  Json storage = co_await ownerUsageCall(ws->env, "reserveStorage",
                                         {{"workspaceId", s.workspaceId},
                                          {"r2Key", key},
                                          {"size", size},
                                          {"limit", usageLimitsFromEnv(ws->env).storageBytes}});
  if (!isOk(storage)) throw Error("workspace storage budget exhausted");
  const std::string storageLease = jsonString(storage, "leaseId").value_or("");

  std::exception_ptr failure;
  try {
    checkSignal(context.signal);
    Json reserved = co_await ws->objects().call(
        s.workspaceId, "reserveR2Upload",
        {{"r2Key", key}, {"kind", "agent"}, {"sessionId", s.sessionId}, {"leaseId", s.leaseId}});
    if (!isOk(reserved)) throw Error(jsonString(reserved, "error").value_or("workspace upload refused"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await releaseStorage(*ws, storageLease);
    std::rethrow_exception(failure);
  }

  try {
    checkSignal(context.signal);
    Json custom{{"sha256", sha}, {"workspaceId", s.workspaceId}, {"path", path}, {"source", "agent"}};
    if (!context.runId.empty()) custom["runId"] = context.runId;
    co_await remote(context.signal,
                    ws->bucket().put(key, std::move(contents),
                                     {{"httpMetadata", {{"contentType", DEFAULT_WORKSPACE_CONTENT_TYPE}}},
                                      {"customMetadata", custom}}));
    co_await usageCall(*ws, context.signal, "commitStorage",
                       {{"leaseId", storageLease}, {"workspaceId", s.workspaceId}, {"r2Key", key}, {"size", size}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await releaseStorage(*ws, storageLease);
    co_await queueForCollection(*ws, key);
    std::rethrow_exception(failure);
  }

  Json record;
  try {
    checkSignal(context.signal);
    record = co_await ws->objects().call(s.workspaceId, "recordAgentWrite",
                                         {{"sessionId", s.sessionId},
                                          {"leaseId", s.leaseId},
                                          {"workspaceId", s.workspaceId},
                                          {"path", path},
                                          {"r2Key", key},
                                          {"uploadId", uploadId},
                                          {"sha256", sha},
                                          {"size", size},
                                          {"contentType", DEFAULT_WORKSPACE_CONTENT_TYPE}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await queueForCollection(*ws, key);
    std::rethrow_exception(failure);
  }
  // The same content was already live under another key.
  if (jsonString(record, "r2Key") != key) co_await queueForCollection(*ws, key);
  checkSignal(context.signal);
  co_return "Wrote " + path + ".";
}

Task<std::string> deleteFile(std::shared_ptr<Workspace> ws, Json args, ToolContext context) {
  const std::string path = normalizeWorkspacePath(argText(args, "path"));
  Json record = co_await workspaceCall(
      *ws, context.signal, "recordDelete",
      {{"path", path}, {"sessionId", ws->settings.sessionId}, {"leaseId", ws->settings.leaseId}});
  if (!record.is_object()) co_return "File not found: " + path;
  co_return "Deleted " + path + ".";
}

Json pathParameters(bool withContents) {
  Json properties{{"path", {{"type", "string"}, {"description", "Path relative to the workspace root."}}}};
  Json required = Json::array({"path"});
  if (withContents) {
    properties["contents"] = {{"type", "string"}, {"description", "Full file contents."}};
    required.push_back("contents");
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

ToolDefinition fileTool(std::string name, std::string description, Json parameters, bool mutates,
                        std::function<Task<std::string>(Json, ToolContext)> run) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.parameters = std::move(parameters);
  tool.mutates = mutates;
  tool.execute = [run = std::move(run)](const Json& args, const ToolContext& context) {
    return textResult(run(args, context));
  };
  return tool;
}

}  // namespace

EnvAdapter workspaceAdapter(Env& env, WorkspaceEnvironmentSettings settings) {
  if (settings.leaseId.empty()) throw Error("workspace lease is not initialized");
  auto ws = std::make_shared<Workspace>(Workspace{env, std::move(settings)});
  std::vector<ToolDefinition> tools;
  tools.push_back(fileTool("list_files",
                           "List every file in the synced workspace. Call this first to understand the project.",
                           {{"type", "object"}, {"properties", Json::object()}}, false,
                           [ws](Json, ToolContext context) { return listFiles(ws, std::move(context)); }));
  tools.push_back(
      fileTool("read_file", "Read a UTF-8 text file from the synced workspace.", pathParameters(false), false,
               [ws](Json args, ToolContext context) { return readFile(ws, std::move(args), std::move(context)); }));
  tools.push_back(fileTool(
      "write_file", "Create or overwrite a UTF-8 text file with the COMPLETE new contents.", pathParameters(true), true,
      [ws](Json args, ToolContext context) { return writeFile(ws, std::move(args), std::move(context)); }));
  tools.push_back(
      fileTool("delete_file", "Delete a file from the synced workspace.", pathParameters(false), true,
               [ws](Json args, ToolContext context) { return deleteFile(ws, std::move(args), std::move(context)); }));
  for (auto& tool : platformWebTools(env, ws->settings.egressAllowlist)) tools.push_back(std::move(tool));

  EnvAdapter adapter;
  adapter.name = "workspace";
  adapter.capabilities = Json{{"shell", false}};
  adapter.tools = [tools = std::move(tools)] { return tools; };
  adapter.systemPrompt = [prompt = workspacePrompt(ws->settings.workspaceName)] { return prompt; };
  return adapter;
}

}  // namespace tavrine::runner
