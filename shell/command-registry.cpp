#include "shell/command-registry.h"

#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace tavrine::shell {
namespace {

thread_local std::string currentCommand;

// How the platform's JSON deserialiser names an unexpected value.
std::string describeUnexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void argumentError(std::string_view key, const std::string& detail) {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + currentCommand + "`: " + detail);
}

[[noreturn]] void wrongType(std::string_view key, const Json& v, std::string_view expected) {
  argumentError(key, "invalid type: " + describeUnexpected(v) + ", expected " + std::string(expected));
}

CommandResult runHandler(const std::string& name, const SyncHandler& handler, const Json& args) {
  ArgScope scope(name);
  try {
    return CommandResult::success(handler(args));
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  } catch (...) {
    return CommandResult::failure("command " + name + " failed");
  }
}

}  // namespace

ArgScope::ArgScope(std::string_view command) { currentCommand = std::string(command); }
ArgScope::~ArgScope() { currentCommand.clear(); }

void CommandRegistry::addSync(std::string name, SyncHandler handler) {
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  commands_.emplace(std::move(name), Entry{std::move(handler), false});
}

void CommandRegistry::addBlocking(std::string name, BlockingHandler handler) {
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  commands_.emplace(std::move(name), Entry{std::move(handler), true});
}

bool CommandRegistry::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

bool CommandRegistry::isBlocking(std::string_view name) const {
  auto it = commands_.find(name);
  return it != commands_.end() && it->second.blocking;
}

void CommandRegistry::dispatch(const std::string& name, const Json& args, Responder respond) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    respond(CommandResult::failure("command " + name + " not found"));
    return;
  }
  // Arguments always arrive as one object; anything else reads as "no keys".
  const Json callArgs = args.is_object() ? args : Json::object();
  if (!it->second.blocking) {
    respond(runHandler(name, it->second.handler, callArgs));
    return;
  }
  auto shared = std::make_shared<Responder>(std::move(respond));
  try {
    std::thread([name, handler = it->second.handler, callArgs, shared] {
      (*shared)(runHandler(name, handler, callArgs));
    }).detach();
  } catch (const std::exception& e) {
    (*shared)(CommandResult::failure(std::string("could not start worker thread: ") + e.what()));
  }
}

CommandResult CommandRegistry::invokeAndWait(const std::string& name, const Json& args) const {
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> answer;
  };
  auto waiter = std::make_shared<Waiter>();
  dispatch(name, args, [waiter](CommandResult r) {
    std::lock_guard lock(waiter->m);
    waiter->answer = std::move(r);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->m);
  waiter->cv.wait(lock, [&] { return waiter->answer.has_value(); });
  return std::move(*waiter->answer);
}

CommandRegistry& commandRegistry() {
  static CommandRegistry registry;
  return registry;
}

const Json& argValue(const Json& args, std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    argumentError(key, "command " + currentCommand + " missing required key " + std::string(key));
  }
  return *it;
}

std::string argString(const Json& args, std::string_view key) {
  const Json& v = argValue(args, key);
  if (!v.is_string()) wrongType(key, v, "a string");
  return v.get<std::string>();
}

bool argBool(const Json& args, std::string_view key) {
  const Json& v = argValue(args, key);
  if (!v.is_boolean()) wrongType(key, v, "a boolean");
  return v.get<bool>();
}

std::uint16_t argU16(const Json& args, std::string_view key) {
  const Json& v = argValue(args, key);
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max()) {
      argumentError(key, "invalid value: integer `" + v.dump() + "`, expected u16");
    }
    return static_cast<std::uint16_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) {
      argumentError(key, "invalid value: integer `" + v.dump() + "`, expected u16");
    }
    return static_cast<std::uint16_t>(n);
  }
  wrongType(key, v, "u16");
}

std::vector<std::string> argStringArray(const Json& args, std::string_view key) {
  const Json& v = argValue(args, key);
  if (!v.is_array()) wrongType(key, v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) wrongType(key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace tavrine::shell
