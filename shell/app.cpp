/*
 * Derives the keychain service name from the bundle identifier, registers the shell's command
 * groups and runs one named command from the command line. Arguments must form a JSON object, and
 * the secret read and write commands are refused.
 */
#include "shell/app.h"

#include <ostream>

#include "base/json.h"
#include "shell/command-registry.h"
#include "shell/facilities.h"
#include "shell/oauth-listener.h"
#include "shell/roots.h"
#include "shell/secrets.h"

namespace tavrine::shell {

std::string keychain_service_name() {
  // Keeps the text before the second dot: "a.b.c" gives "a.b"; with one dot or none, find returns
  // npos and substr keeps the whole identifier.
  std::string_view id = BUNDLE_IDENTIFIER;
  auto first = id.find('.');
  auto second = first == std::string_view::npos ? first : id.find('.', first + 1);
  return std::string(id.substr(0, second));
}

void register_shell_commands(CommandRegistry& registry) {
  register_root_commands(registry);
  register_secret_commands(registry);
  register_oauth_commands(registry);
  register_facility_commands(registry);
}

int run_invoke(const CommandRegistry& registry, const std::string& name, const std::string& argsText, std::ostream& out,
               std::ostream& err) {
  // Secret values would be printed on a terminal or passed in the process
  // arguments (visible to every user through ps).
  if (name == "secret_get" || name == "secret_set") {
    err << name << " is not available from the command line: secret values are never shown or passed in the clear"
        << std::endl;
    return 1;
  }
  Json args = Json::object();
  // Empty argument text means an empty object; given text must parse as a JSON object, so arrays
  // and scalars are refused.
  if (!argsText.empty()) {
    auto parsed = parseJson(argsText);
    if (!parsed || !parsed->is_object()) {
      err << "arguments must be a JSON object" << std::endl;
      return 1;
    }
    args = std::move(*parsed);
  }
  // Waits for the command to finish; only its value is printed, as one JSON line.
  CommandResult result = registry.invokeAndWait(name, args);
  if (!result.ok) {
    err << result.error << std::endl;
    return 1;
  }
  out << toJsonText(result.value) << std::endl;
  return 0;
}

}  // namespace tavrine::shell
