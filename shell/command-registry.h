// The single dispatcher that maps a command name from the page (or from
// `tavrine --invoke`) to its native handler.
//
// Handlers take the JSON argument object and return a JSON result; any
// exception that escapes a handler becomes the command's error text (its
// what()). Results are insertion-ordered (OrderedJson): a record's keys reach
// the page in the order its handler wrote them. Arguments are read with the `arg*` helpers, which raise the
// platform's argument errors (naming the argument and the command) before a
// handler does any work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrine::shell {

// Result of one command: a JSON value or an error text.
struct CommandResult {
  bool ok = true;
  OrderedJson value;  // when ok
  std::string error;  // when !ok

  static CommandResult success(OrderedJson v) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

using Responder = std::function<void(CommandResult)>;
using SyncHandler = std::function<OrderedJson(const Json& args)>;
// Runs on a worker thread; blocking is allowed.
using BlockingHandler = std::function<OrderedJson(const Json& args)>;

class CommandRegistry {
 public:
  // A command answered on the calling (UI) thread, in arrival order.
  void addSync(std::string name, SyncHandler handler);
  // A command whose blocking work runs on a worker thread; the responder is
  // called from that thread (the window bridge marshals it back to the UI).
  void addBlocking(std::string name, BlockingHandler handler);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  bool isBlocking(std::string_view name) const;

  // Dispatches one call. Unknown names answer the platform's unknown-command
  // error. Synchronous commands answer before dispatch returns.
  void dispatch(const std::string& name, const Json& args, Responder respond) const;

  // Convenience for scripts and tests: dispatches and waits for the answer.
  CommandResult invokeAndWait(const std::string& name, const Json& args) const;

 private:
  struct Entry {
    SyncHandler handler;
    bool blocking = false;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

// The process-wide registry that every command module registers into.
CommandRegistry& commandRegistry();

// Argument readers. They throw ArgumentError with the platform's text:
//   invalid args `rootId` for command `fs_write`: command fs_write missing required key rootId
//   invalid args `port` for command `oauth_listen`: invalid type: string "x", expected u16
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The name of the command whose arguments are being read (set by dispatch).
struct ArgScope {
  explicit ArgScope(std::string_view command);
  ~ArgScope();
};

std::string argString(const Json& args, std::string_view key);
bool argBool(const Json& args, std::string_view key);
std::uint16_t argU16(const Json& args, std::string_view key);
std::vector<std::string> argStringArray(const Json& args, std::string_view key);
// The raw value of a required key (any JSON type).
const Json& argValue(const Json& args, std::string_view key);

}  // namespace tavrine::shell
