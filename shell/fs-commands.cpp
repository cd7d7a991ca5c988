#include "shell/fs-commands.h"

#include "base/errors.h"
#include "base/json.h"
#include "shell/command-registry.h"
#include "shell/paths.h"
#include "shell/roots.h"
#include "shell/scan.h"
#include "shell/snapshots.h"
#include "shell/writes.h"

namespace tavrine::shell {
namespace {

OrderedJson exclusion_json(const ExclusionSummary& excluded) {
  OrderedJson reasons = OrderedJson::object();
  for (const auto& [reason, n] : excluded.reasons) reasons[reason] = n;  // std::map: byte order
  OrderedJson j;
  j["count"] = excluded.count;
  j["reasons"] = std::move(reasons);
  return j;
}

stdfs::path snapshots_dir() { return local_snapshots_dir_in(approved_roots_path().parent_path()); }

WorkspaceContext mutation_context(const std::string& root_id) {
  WorkspaceContext ctx;
  ctx.root = root_for_id(root_id);
  ctx.root_id = root_id;
  ctx.snapshots = snapshots_dir();
  return ctx;
}

// Optional string-or-null member of a change; any other type is an argument
// error naming the field.
std::optional<std::string> optional_string(const Json& change, const char* key) {
  auto it = change.find(key);
  if (it == change.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ArgumentError(std::string("invalid args `changes` for command `fs_apply_workspace_changes`: ") +
                        "invalid type: " + it->type_name() + ", expected a string for field `" + key + "`");
  return it->get<std::string>();
}

std::vector<ApplyChange> parse_changes(const Json& args) {
  const Json& list = argValue(args, "changes");
  auto fail = [](const std::string& detail) {
    throw ArgumentError("invalid args `changes` for command `fs_apply_workspace_changes`: " + detail);
  };
  if (!list.is_array()) fail(std::string("invalid type: ") + list.type_name() + ", expected a sequence");
  std::vector<ApplyChange> changes;
  for (const Json& c : list) {
    if (!c.is_object()) fail(std::string("invalid type: ") + c.type_name() + ", expected struct ApplyChange");
    ApplyChange change;
    for (const char* key : {"path", "sha256", "deleted"})
      if (!c.contains(key)) fail(std::string("missing field `") + key + "`");
    if (!c["path"].is_string()) fail("invalid type: expected a string for field `path`");
    if (!c["sha256"].is_string()) fail("invalid type: expected a string for field `sha256`");
    if (!c["deleted"].is_boolean()) fail("invalid type: expected a boolean for field `deleted`");
    change.path = c["path"].get<std::string>();
    change.sha256 = c["sha256"].get<std::string>();
    change.deleted = c["deleted"].get<bool>();
    change.base_sha256 = optional_string(c, "baseSha256");
    change.content = optional_string(c, "content");
    changes.push_back(std::move(change));
  }
  return changes;
}

}  // namespace

void register_fs_commands(CommandRegistry& registry) {
  registry.addSync("fs_list", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    stdfs::path root = root_for_id(root_id);
    validate_workspace_scan_root(root);
    ScanResult scan = scan_workspace(root);
    OrderedJson j;
    j["files"] = OrderedJson::array();
    for (const auto& f : scan.files) j["files"].push_back(f.rel);
    j["complete"] = scan.complete;
    j["excluded"] = exclusion_json(scan.excluded);
    return j;
  });

  registry.addSync("fs_read", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string path = argString(args, "path");
    return read_workspace_file(root_for_id(root_id), path);
  });

  registry.addSync("fs_inspect", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string path = argString(args, "path");
    OrderedJson j;
    j["kind"] = inspect_workspace_path(root_for_id(root_id), path);
    return j;
  });

  registry.addSync("fs_manifest", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    stdfs::path root = root_for_id(root_id);
    validate_workspace_scan_root(root);
    ManifestResult manifest = workspace_manifest(root);
    OrderedJson j;
    j["files"] = OrderedJson::array();
    for (const auto& f : manifest.files) {
      OrderedJson file;
      file["path"] = f.path;
      file["sha256"] = f.sha256;
      file["size"] = f.size;
      file["mtime"] = f.mtime;
      file["kind"] = f.binary ? "binary" : "text";
      j["files"].push_back(std::move(file));
    }
    j["complete"] = manifest.complete;
    j["excluded"] = exclusion_json(manifest.excluded);
    return j;
  });

  registry.addSync("fs_read_upload", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string path = argString(args, "path");
    return read_upload_file(root_for_id(root_id), path);
  });

  registry.addSync("fs_write", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string run_id = argString(args, "runId");
    std::string path = argString(args, "path");
    std::string contents = argString(args, "contents");
    workspace_write(mutation_context(root_id), run_id, path, contents);
    return nullptr;
  });

  registry.addSync("fs_delete", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string run_id = argString(args, "runId");
    std::string path = argString(args, "path");
    bool recursive = argBool(args, "recursiveApproved");
    workspace_delete(mutation_context(root_id), run_id, path, recursive);
    return nullptr;
  });

  registry.addSync("fs_apply_workspace_changes", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::vector<ApplyChange> changes = parse_changes(args);
    ApplyResult r = apply_workspace_changes(root_for_id(root_id), changes);
    OrderedJson j;
    j["applied"] = r.applied;
    j["conflicts"] = r.conflicts;
    j["acknowledged"] = r.acknowledged;
    return j;
  });

  registry.addSync("fs_local_snapshot_status", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string run_id = argString(args, "runId");
    stdfs::path root = root_for_id(root_id);
    LocalSnapshotStatus status = local_snapshot_status(root, snapshots_dir(), root_id, run_id);
    OrderedJson j;
    j["available"] = status.available;
    j["affected"] = status.affected;
    return j;
  });

  registry.addSync("fs_restore_local_run", [](const Json& args) -> OrderedJson {
    std::string root_id = argString(args, "rootId");
    std::string run_id = argString(args, "runId");
    stdfs::path root = root_for_id(root_id);
    OrderedJson j;
    j["restored"] = restore_local_run(root, snapshots_dir(), root_id, run_id);
    return j;
  });
}

}  // namespace tavrine::shell
