/*
 * Answers the three session methods with fixed results that describe no session, and throws for
 * any other method name.
 */
#include "runner/think-placeholder.h"

#include "base/errors.h"

namespace tavrine::runner {

Task<Json> ThinkPlaceholderDO::call(const std::string& method, const Json&) {
  if (method == "getTavrineState") co_return Json{{"config", nullptr}};
  if (method == "workspaceIdForCleanup") co_return nullptr;
  if (method == "destroyTavrineSessionIfTerminal") co_return Json{{"ok", true}, {"found", false}};
  throw Error("unknown method " + method);
}

}  // namespace tavrine::runner
