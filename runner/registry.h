// RegistryDO: the runner's one list of sessions ("main"): a summary row per
// session, a row per known workspace, and a push socket that tells viewers
// when the list changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runner/platform/platform.h"

namespace tavrine::runner {

bool isActiveSessionStatus(std::string_view status);

class RegistryStore {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit RegistryStore(SqlStorage& sql, Clock now = nullptr);

  void upsert(const Json& report);
  void rename(const std::string& id, const std::string& title);
  void setPinned(const std::string& id, bool pinned);
  void remove(const std::string& id);
  void registerWorkspace(const std::string& id);
  void removeWorkspace(const std::string& id);
  Json get(const std::string& id);  // summary or null
  Json list(std::int64_t offset = 0, std::int64_t limit = 200);
  Json listActiveForWorkspace(const std::string& workspaceId);
  Json usageInventory();

 private:
  void migrate();
  SqlStorage& sql_;
  Clock now_;
};

class RegistryDO final : public DurableObject {
 public:
  RegistryDO(DurableObjectState& state, Env& env);
  Task<Response> fetch(Request& request) override;
  Task<Json> call(const std::string& method, const Json& args) override;
  Task<void> webSocketError(WebSocketPtr socket, std::string error) override;

 private:
  void notify();
  RegistryStore store_;
};

}  // namespace tavrine::runner
