// The guarded file commands: fs_list, fs_read, fs_inspect, fs_manifest,
// fs_read_upload, fs_write, fs_delete, fs_apply_workspace_changes,
// fs_local_snapshot_status and fs_restore_local_run.
#pragma once

namespace tavrine::shell {

class CommandRegistry;

void register_fs_commands(CommandRegistry& registry);

}  // namespace tavrine::shell
