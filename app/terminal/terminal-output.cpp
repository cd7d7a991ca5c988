/*
 * Formats run events for the terminal. event dispatches on the kind and writes streamed deltas
 * without a line feed, tracking midLine_ so that any later line first closes the streamed one
 * through endStreamLine; info, ask and error also close it first. shortArgs and firstLine shrink
 * tool arguments and results to one line, cutting by UTF-8 character with cut and collapsing white
 * space with oneLine. error flushes out_ before writing to err_, so the two streams stay in order
 * on one terminal.
 */
#include "app/terminal/terminal-output.h"

#include <ostream>

#include "base/json.h"
#include "base/text.h"

namespace tavrine::app::terminal {
namespace {

std::string textOf(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cuts `text` to at most `limit` characters (whole UTF-8 sequences), adding
// "…" when something was cut.
std::string cut(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so the cut falls only at the start of a
    // character. For example, "héllo" with limit 2 gives "hé…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i) + "…";
    ++chars;
  }
  return text;
}

// Every run of white space (line feeds included) as one space, trimmed.
std::string oneLine(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // Leading white space sets no pending space because out is still empty, and trailing white
      // space is never written. For example, "  a\n\n b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string Output::shortArgs(const std::string& argumentsJson, std::size_t limit) {
  // Shown in the order the model wrote them.
  OrderedJson args;
  // Nesting depth is checked before parsing. Too deep or invalid JSON leaves args a non-object, so
  // the raw text is shown collapsed to one line.
  if (jsonNestingWithin(argumentsJson, MAX_JSON_BODY_DEPTH)) {
    args = OrderedJson::parse(argumentsJson, nullptr, false);
  }
  if (!args.is_object()) return cut(oneLine(argumentsJson), limit);
  std::string line;
  for (const auto& [key, value] : args.items()) {
    if (!line.empty()) line += " ";
    // Each value is cut to 40 characters and the joined line is cut to limit. For example,
    // {"path":"a.txt","n":3} gives "path=a.txt n=3".
    line += key + "=" + cut(oneLine(value.is_string() ? value.get<std::string>() : value.dump()), 40);
  }
  return cut(line, limit);
}

std::string Output::firstLine(const std::string& text, std::size_t limit) {
  std::string first = text.substr(0, text.find('\n'));
  // more is true when anything but white space follows the first line. " …" is added only when cut
  // left the line unchanged in size, so the marker never appears twice.
  bool more = text.find_first_not_of(" \t\r\n", first.size()) != std::string::npos;
  std::string shown = cut(first, limit);
  if (more && shown.size() == first.size()) shown += " …";
  return shown;
}

std::string Output::dim(const std::string& s) const { return color_ ? "\x1b[2m" + s + "\x1b[0m" : s; }

void Output::endStreamLine() {
  if (midLine_) out_ << "\n";
  midLine_ = false;
}

std::string Output::approvalQuestion(const Json& payload) const {
  return "Allow " + textOf(payload, "name") + " " + shortArgs(textOf(payload, "arguments")) + "? [y/N] ";
}

void Output::ask(const std::string& question) {
  endStreamLine();
  out_ << question << std::flush;
}

void Output::answered(const std::string& answer) { out_ << answer << "\n" << std::flush; }

void Output::info(const std::string& text) {
  endStreamLine();
  out_ << text << "\n" << std::flush;
}

void Output::error(const std::string& text) {
  endStreamLine();
  out_ << std::flush;
  err_ << text << "\n" << std::flush;
}

void Output::event(const std::string& kind, const Json& payload) {
  if (kind == "assistant_delta") {
    std::string t = textOf(payload, "text");
    out_ << t << std::flush;
    // An empty delta leaves midLine_ as it was; otherwise midLine_ records whether the text ended
    // without a line feed.
    if (!t.empty()) midLine_ = t.back() != '\n';
  } else if (kind == "assistant_stream_reset") {
    endStreamLine();
    out_ << dim("(the model is retrying; text above is discarded)") << "\n";
  } else if (kind == "assistant_stream_done") {
    endStreamLine();
  } else if (kind == "assistant") {
    endStreamLine();
    out_ << textOf(payload, "text") << "\n";
  } else if (kind == "tool_call") {
    endStreamLine();
    out_ << "▸ " << textOf(payload, "name") << " " << dim(shortArgs(textOf(payload, "args"))) << "\n";
  } else if (kind == "tool_result") {
    out_ << "  " << dim(firstLine(textOf(payload, "text"))) << "\n";
  } else if (kind == "approval_cancelled") {
    info("Approval cancelled.");
  } else if (kind == "done") {
    endStreamLine();
    // When responseRendered is true the final text has already been shown, so it is not printed
    // again.
    bool rendered = payload.is_object() && payload.value("responseRendered", false);
    std::string t = textOf(payload, "text");
    if (!rendered && !t.empty()) out_ << t << "\n";
    out_ << "Done.\n";
  } else if (kind == "credits") {
    error("Out of model allocation: " + textOf(payload, "text"));
  } else if (kind == "error") {
    error("Error: " + textOf(payload, "text"));
  } else if (kind == "stopped") {
    info("Stopped.");
  } else if (kind == "restore") {
    std::string list;
    std::size_t count = 0;
    if (payload.is_object() && payload.contains("affected") && payload["affected"].is_array()) {
      for (const auto& p : payload["affected"]) {
        if (!p.is_string()) continue;
        // Up to eight string paths are listed, but every string path is counted. For example, ten
        // paths print eight names followed by ", …" with a count of 10.
        if (count < 8) list += (list.empty() ? "" : ", ") + p.get<std::string>();
        ++count;
      }
    }
    if (count > 8) list += ", …";
    info("Changed " + std::to_string(count) + (count == 1 ? " path: " : " paths: ") + list);
  }
  out_ << std::flush;
}

}  // namespace tavrine::app::terminal
