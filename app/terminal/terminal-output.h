// How a local run looks in a terminal: streamed text as it comes, one line per
// tool call and result, approvals as questions, the end as one line. Pure
// formatting over the run's events, so it is tested without a terminal.
#pragma once

#include <iosfwd>
#include <string>

#include "base/json-fwd.h"

namespace tavrine::app::terminal {

class Output {
 public:
  Output(std::ostream& out, std::ostream& err, bool color = false) : out_(out), err_(err), color_(color) {}

  // Renders one run event (`kind`, `payload` as the local agent reports them).
  void event(const std::string& kind, const Json& payload);
  // The question asked for an approval event.
  std::string approvalQuestion(const Json& payload) const;
  // Asks on the output's line (the answer is typed after it).
  void ask(const std::string& question);
  // Echoes an answer that did not come from a terminal (so logs show it).
  void answered(const std::string& answer);
  void info(const std::string& text);
  void error(const std::string& text);

  // The tool arguments as one short line (long values cut with "…").
  static std::string shortArgs(const std::string& argumentsJson, std::size_t limit = 100);
  // The first line of a tool result, cut to `limit` characters.
  static std::string firstLine(const std::string& text, std::size_t limit = 100);

 private:
  void endStreamLine();
  std::string dim(const std::string& s) const;

  std::ostream& out_;
  std::ostream& err_;
  bool color_;
  bool midLine_ = false;  // streamed text without its final line feed yet
};

}  // namespace tavrine::app::terminal
