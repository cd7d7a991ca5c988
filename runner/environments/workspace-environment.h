// The workspace environment: the agent's file tools over a synced cloud
// workspace (the workspace object's manifest, blobs in the WORKSPACES
// bucket) and the web tools. There is no shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent-core/types.h"

namespace tavrine::runner {

class Env;

// The largest file read_file answers with.
inline constexpr std::int64_t MAX_READ_BYTES = 524288;

struct WorkspaceEnvironmentSettings {
  std::string sessionId;
  std::string leaseId;  // the session's lease on the workspace
  std::string workspaceId;
  std::string workspaceName;
  std::vector<std::string> egressAllowlist;
};

// "workspace": list_files, read_file, write_file, delete_file, then the web
// tools. The writes carry the session's lease, so they are refused once the
// session no longer holds the workspace. An agent write's blob is uploaded
// under the tool execution's id, so a repeated execution writes the same
// key. Throws "workspace lease is not initialized" without a lease id.
// `env` must outlive the adapter and its tools.
EnvAdapter workspaceAdapter(Env& env, WorkspaceEnvironmentSettings settings);

}  // namespace tavrine::runner
