#include "shell/ignore.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tavrine::shell {
namespace {

// ---------------------------------------------------------------------------
// Byte sets: what one "[...]" expression accepts.

class ByteSet {
 public:
  void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  void add_range(unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) add(static_cast<unsigned char>(c));
  }
  void invert() {
    for (auto& word : bits_) word = ~word;
  }
  bool has(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

// The ASCII members of a "[:name:]" class, counted as git counts them (bytes
// from 0x80 up belong to no class). False for an unknown name.
bool add_named_class(std::string_view name, ByteSet& set) {
  auto upper = [](unsigned c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](unsigned c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](unsigned c) { return c >= '0' && c <= '9'; };
  auto space = [](unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto print = [](unsigned c) { return c >= 0x20 && c <= 0x7e; };
  auto alnum = [&](unsigned c) { return upper(c) || lower(c) || digit(c); };
  for (unsigned c = 0; c < 0x80; ++c) {
    bool in;
    if (name == "alpha")
      in = upper(c) || lower(c);
    else if (name == "digit")
      in = digit(c);
    else if (name == "alnum")
      in = alnum(c);
    else if (name == "upper")
      in = upper(c);
    else if (name == "lower")
      in = lower(c);
    else if (name == "xdigit")
      in = digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    else if (name == "space")
      in = space(c);
    else if (name == "blank")
      in = c == ' ' || c == '\t';
    else if (name == "cntrl")
      in = c < 0x20 || c == 0x7f;
    else if (name == "print")
      in = print(c);
    else if (name == "graph")
      in = print(c) && c != ' ';
    else if (name == "punct")
      in = print(c) && c != ' ' && !alnum(c);
    else
      return false;
    if (in) set.add(static_cast<unsigned char>(c));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading a glob into tokens.

struct Token {
  enum Kind : std::uint8_t { Byte, AnyByte, Set, Stars, Slash };
  Kind kind;
  bool escaped = false;     // a Byte or Slash written with "\"
  unsigned char byte = 0;   // Byte
  std::uint32_t value = 0;  // Set: index into the sets; Stars: how many
};

struct Tokens {
  std::vector<Token> list;
  std::vector<ByteSet> sets;
};

enum class GlobError { None, UnclosedSet, Unmatchable };

// Reads the members of a set whose "[" stands just before `pos` and returns
// the position after its closing "]". A "]" right at the start is a member;
// "a-z" is a range unless the "-" comes first, last or right after another
// range or class; "\" escapes one member.
std::optional<size_t> read_set(std::string_view g, size_t pos, ByteSet& set, GlobError& error) {
  bool negated = pos < g.size() && (g[pos] == '!' || g[pos] == '^');
  if (negated) ++pos;
  std::optional<unsigned char> range_start;  // the last single member
  for (bool first = true;; first = false) {
    if (pos >= g.size()) {
      error = GlobError::UnclosedSet;
      return std::nullopt;
    }
    auto c = static_cast<unsigned char>(g[pos]);
    if (c == ']' && !first) {
      if (negated) set.invert();
      return pos + 1;
    }
    if (c == '\\') {
      if (pos + 1 >= g.size()) {
        error = GlobError::UnclosedSet;
        return std::nullopt;
      }
      c = static_cast<unsigned char>(g[pos + 1]);
      pos += 2;
    } else if (c == '-' && range_start && pos + 1 < g.size() && g[pos + 1] != ']') {
      size_t hi_at = pos + 1;
      if (g[hi_at] == '\\') ++hi_at;
      if (hi_at >= g.size()) {
        error = GlobError::UnclosedSet;
        return std::nullopt;
      }
      set.add_range(*range_start, static_cast<unsigned char>(g[hi_at]));
      range_start.reset();
      pos = hi_at + 1;
      continue;
    } else if (c == '[' && pos + 1 < g.size() && g[pos + 1] == ':') {
      size_t name_at = pos + 2;
      size_t close = g.find(']', name_at);
      if (close == std::string_view::npos) {
        error = GlobError::UnclosedSet;
        return std::nullopt;
      }
      if (close > name_at && g[close - 1] == ':') {
        if (!add_named_class(g.substr(name_at, close - 1 - name_at), set)) {
          error = GlobError::Unmatchable;
          return std::nullopt;
        }
        range_start.reset();
        pos = close + 1;
        continue;
      }
      ++pos;  // no ":]" before the next "]": the "[" is a plain member
    } else {
      ++pos;
    }
    set.add(c);
    range_start = c;
  }
}

GlobError tokenize(std::string_view g, Tokens& out) {
  GlobError error = GlobError::None;
  for (size_t i = 0; i < g.size();) {
    char c = g[i];
    Token t{Token::Byte};
    if (c == '\\') {
      if (i + 1 == g.size()) return GlobError::Unmatchable;  // escapes nothing
      t.escaped = true;
      t.byte = static_cast<unsigned char>(g[i + 1]);
      t.kind = t.byte == '/' ? Token::Slash : Token::Byte;
      i += 2;
    } else if (c == '*') {
      size_t end = g.find_first_not_of('*', i);
      if (end == std::string_view::npos) end = g.size();
      t.kind = Token::Stars;
      t.value = static_cast<std::uint32_t>(end - i);
      i = end;
    } else if (c == '?') {
      t.kind = Token::AnyByte;
      ++i;
    } else if (c == '[') {
      ByteSet set;
      std::optional<size_t> next = read_set(g, i + 1, set, error);
      if (!next) return error;
      t.kind = Token::Set;
      t.value = static_cast<std::uint32_t>(out.sets.size());
      out.sets.push_back(set);
      i = *next;
    } else {
      t.kind = c == '/' ? Token::Slash : Token::Byte;
      t.byte = static_cast<unsigned char>(c);
      ++i;
    }
    out.list.push_back(t);
  }
  return GlobError::None;
}

// ---------------------------------------------------------------------------
// One path component's glob.

class ComponentGlob {
 public:
  // `tokens` hold no Slash; a run of stars counts as one "*".
  ComponentGlob(const Token* begin, const Token* end, const std::vector<ByteSet>& sets) {
    for (const Token* t = begin; t != end; ++t) {
      switch (t->kind) {
        case Token::Byte:
          if (steps_.empty() || steps_.back().op != Op::Text) steps_.push_back({Op::Text, text_.size(), 0});
          text_ += static_cast<char>(t->byte);
          ++steps_.back().length;
          break;
        case Token::AnyByte: steps_.push_back({Op::AnyByte, 0, 1}); break;
        case Token::Set:
          steps_.push_back({Op::Set, sets_.size(), 1});
          sets_.push_back(sets[t->value]);
          break;
        case Token::Stars:
          if (steps_.empty() || steps_.back().op != Op::Star) steps_.push_back({Op::Star, 0, 0});
          break;
        case Token::Slash: break;
      }
    }
    classify();
  }

  bool matches(std::string_view name) const {
    switch (shape_) {
      case Shape::Exact: return name == text_;
      case Shape::Prefix: return name.substr(0, text_.size()) == text_;
      case Shape::Suffix: return name.size() >= text_.size() && name.substr(name.size() - text_.size()) == text_;
      case Shape::Anything: return true;
      case Shape::General: break;
    }
    return matches_steps(name);
  }

 private:
  enum class Op : std::uint8_t { Text, AnyByte, Set, Star };
  struct Step {
    Op op;
    size_t at;      // Text: offset into text_; Set: index into sets_
    size_t length;  // bytes of the name the step consumes (Star: none fixed)
  };
  // Common forms answered without walking the steps.
  enum class Shape : std::uint8_t { General, Exact, Prefix, Suffix, Anything };

  void classify() {
    auto is = [&](size_t i, Op op) { return i < steps_.size() && steps_[i].op == op; };
    if (steps_.empty())
      shape_ = Shape::Exact;  // matches only the empty name
    else if (steps_.size() == 1 && is(0, Op::Text))
      shape_ = Shape::Exact;
    else if (steps_.size() == 1 && is(0, Op::Star))
      shape_ = Shape::Anything;
    else if (steps_.size() == 2 && is(0, Op::Text) && is(1, Op::Star))
      shape_ = Shape::Prefix;
    else if (steps_.size() == 2 && is(0, Op::Star) && is(1, Op::Text))
      shape_ = Shape::Suffix;
  }

  bool step_matches(const Step& s, std::string_view name, size_t at) const {
    if (name.size() - at < s.length) return false;
    switch (s.op) {
      case Op::Text: return name.compare(at, s.length, text_, s.at, s.length) == 0;
      case Op::AnyByte: return true;
      case Op::Set: return sets_[s.at].has(static_cast<unsigned char>(name[at]));
      case Op::Star: return true;
    }
    return false;
  }

  // Every step but Star consumes a fixed number of bytes, so on a mismatch
  // it is enough to let the most recent Star take one byte more and retry
  // from the step after it.
  bool matches_steps(std::string_view name) const {
    size_t step = 0, at = 0;
    std::optional<size_t> star_step;  // the step after the most recent Star
    size_t star_at = 0;               // where that Star's share ends
    while (true) {
      if (step < steps_.size()) {
        const Step& s = steps_[step];
        if (s.op == Op::Star) {
          star_step = ++step;
          star_at = at;
          continue;
        }
        if (step_matches(s, name, at)) {
          at += s.length;
          ++step;
          continue;
        }
      } else if (at == name.size()) {
        return true;
      }
      if (!star_step || star_at >= name.size()) return false;
      step = *star_step;
      at = ++star_at;
    }
  }

  std::vector<Step> steps_;
  std::string text_;
  std::vector<ByteSet> sets_;
  Shape shape_ = Shape::General;
};

// ---------------------------------------------------------------------------
// Rules matched against a whole path: a sequence of segments, each either
// one component's glob or a "**" that spans whole folders.

struct Segment {
  std::optional<ComponentGlob> glob;  // empty for "**"
  size_t min_components = 0;          // "**": how many components it must span at least
};
using PathForm = std::vector<Segment>;

// `tokens` split at each "/". A "**" alone between slashes may span no
// component when a plain "/" follows it ("a/**/b" matches "a/b"), at least
// one otherwise: at the end ("a/**" matches what is inside "a", not "a"), or
// before an escaped "\/".
PathForm segments_of(const std::vector<Token>& tokens, const std::vector<ByteSet>& sets) {
  PathForm form;
  const Token* begin = tokens.data();
  const Token* end = begin + tokens.size();
  for (const Token* start = begin;;) {
    const Token* stop = start;
    while (stop != end && stop->kind != Token::Slash) ++stop;
    if (stop - start == 1 && start->kind == Token::Stars && start->value >= 2) {
      bool zero_allowed = stop != end && !stop->escaped;
      form.push_back({std::nullopt, zero_allowed ? 0u : 1u});
    } else {
      form.push_back({ComponentGlob(start, stop, sets), 0});
    }
    if (stop == end) break;
    start = stop + 1;
  }
  return form;
}

// The path forms an anchored glob matches. Usually one; git gives one more
// reading to a "**" that follows plain text directly (nothing before it is a
// wildcard or an escape, and no "/" just before it): it acts as a leading
// "**/", so "f**/x" matches "fx" as well as "f/x" and "foo/bar/x", and
// "src/a**" matches everything below "src/abc" too. Such a glob is read as
// the alternatives "f" + rest (without the "**/") and "f*/**/" + rest.
void add_path_forms(const std::vector<Token>& tokens, const std::vector<ByteSet>& sets, std::vector<PathForm>& out) {
  size_t first_special = 0;
  while (first_special < tokens.size() && !tokens[first_special].escaped &&
         (tokens[first_special].kind == Token::Byte || tokens[first_special].kind == Token::Slash))
    ++first_special;
  bool glued_star_star = first_special > 0 && first_special < tokens.size() &&
                         tokens[first_special].kind == Token::Stars && tokens[first_special].value >= 2 &&
                         tokens[first_special - 1].kind == Token::Byte &&
                         (first_special + 1 == tokens.size() || tokens[first_special + 1].kind == Token::Slash);
  if (!glued_star_star) {
    out.push_back(segments_of(tokens, sets));
    return;
  }
  auto head = tokens.begin() + static_cast<std::ptrdiff_t>(first_special);
  bool at_end = first_special + 1 == tokens.size();
  auto rest = at_end ? tokens.end() : head + 2;  // after the "**" and its "/"

  const Token star{Token::Stars, false, 0, 1};
  const Token slash{Token::Slash, false, '/', 0};
  const Token star_star{Token::Stars, false, 0, 2};
  // "f*" + "/**/" + rest, or "f*" + "/**" at the end (below) ...
  std::vector<Token> spread(tokens.begin(), head);
  spread.insert(spread.end(), {star, slash, star_star});
  if (!at_end) spread.push_back(slash);
  spread.insert(spread.end(), rest, tokens.end());
  out.push_back(segments_of(spread, sets));
  if (at_end) {
    // ... and "f*" itself.
    std::vector<Token> own(tokens.begin(), head);
    own.push_back(star);
    out.push_back(segments_of(own, sets));
  } else if (!tokens[first_special + 1].escaped) {
    // ... and "f" + rest, which may be glued to a "**" again.
    std::vector<Token> glued(tokens.begin(), head);
    glued.insert(glued.end(), rest, tokens.end());
    add_path_forms(glued, sets, out);
  }
}

// Start of the component after the one at `at`; past the end after the last.
size_t next_component(std::string_view path, size_t at) {
  size_t slash = path.find('/', at);
  return slash == std::string_view::npos ? path.size() + 1 : slash + 1;
}

// Whether `segments` match the components of `path` from offset `at` (the
// start of a component, or past the end when none is left) to its end.
bool match_segments(const Segment* seg, const Segment* end, std::string_view path, size_t at) {
  for (; seg != end; ++seg) {
    if (!seg->glob) {
      size_t skipped = 0;
      while (true) {
        if (skipped >= seg->min_components && match_segments(seg + 1, end, path, at)) return true;
        if (at > path.size()) return false;
        at = next_component(path, at);
        ++skipped;
      }
    }
    if (at > path.size()) return false;
    size_t next = next_component(path, at);
    if (!seg->glob->matches(path.substr(at, next - 1 - at))) return false;
    at = next;
  }
  return at > path.size();
}

}  // namespace

// ---------------------------------------------------------------------------

struct IgnoreFile::Rule {
  bool negated = false;
  bool dir_only = false;
  bool name_only = false;             // matched against the last component only
  std::optional<ComponentGlob> name;  // name_only
  std::string head;                   // plain text every matching path starts with
  std::vector<PathForm> forms;        // otherwise

  bool matches(std::string_view rel, std::string_view base) const {
    if (name_only) return name->matches(base);
    if (rel.substr(0, head.size()) != head) return false;
    for (const auto& form : forms)
      if (match_segments(form.data(), form.data() + form.size(), rel, 0)) return true;
    return false;
  }
};

namespace {

// Drops trailing spaces, except one escaped with "\" (and what precedes it).
void drop_trailing_spaces(std::string& line) {
  size_t keep = line.size();
  while (keep > 0 && line[keep - 1] == ' ') {
    size_t backslashes = 0;
    while (backslashes < keep - 1 && line[keep - 2 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;
    --keep;
  }
  line.resize(keep);
}

}  // namespace

IgnoreFile::IgnoreFile() = default;
IgnoreFile::~IgnoreFile() = default;
IgnoreFile::IgnoreFile(const IgnoreFile&) = default;
IgnoreFile::IgnoreFile(IgnoreFile&&) noexcept = default;
IgnoreFile& IgnoreFile::operator=(const IgnoreFile&) = default;
IgnoreFile& IgnoreFile::operator=(IgnoreFile&&) noexcept = default;

bool IgnoreFile::empty() const { return rules_.empty(); }

IgnoreFile IgnoreFile::parse(std::string_view content, bool* malformed) {
  IgnoreFile file;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  while (!content.empty()) {
    size_t eol = content.find('\n');
    std::string line(content.substr(0, eol));
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    drop_trailing_spaces(line);
    if (line.find('\0') != std::string::npos) continue;

    Rule rule;
    std::string_view glob = line;
    if (!glob.empty() && glob.front() == '!') {
      rule.negated = true;
      glob.remove_prefix(1);
    }
    if (!glob.empty() && glob.back() == '/') {
      rule.dir_only = true;
      glob.remove_suffix(1);
    }
    if (glob.empty()) continue;
    rule.name_only = glob.find('/') == std::string_view::npos;
    if (!rule.name_only && glob.front() == '/') glob.remove_prefix(1);

    Tokens tokens;
    GlobError error = tokenize(glob, tokens);
    if (error == GlobError::UnclosedSet && malformed) *malformed = true;
    if (error != GlobError::None) continue;  // such a rule matches nothing
    if (rule.name_only) {
      rule.name.emplace(tokens.list.data(), tokens.list.data() + tokens.list.size(), tokens.sets);
    } else {
      for (const Token& t : tokens.list) {
        if (t.kind != Token::Byte && t.kind != Token::Slash) break;
        rule.head += static_cast<char>(t.byte);
      }
      add_path_forms(tokens.list, tokens.sets, rule.forms);
    }
    file.rules_.push_back(std::move(rule));
  }
  return file;
}

IgnoreMatch IgnoreFile::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel.substr(rel.rfind('/') + 1);  // npos + 1 == 0
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->matches(rel, base)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

bool IgnoreStack::is_ignored(std::string_view rel, bool is_dir) const {
  auto relative_to = [&](const IgnoreLevel& level) -> std::string_view {
    if (level.dir_rel.empty()) return rel;
    return rel.substr(level.dir_rel.size() + 1);
  };
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (it->tavrineignore.empty()) continue;
    IgnoreMatch m = it->tavrineignore.match(relative_to(*it), is_dir);
    if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  }
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (it->gitignore.empty()) continue;
    IgnoreMatch m = it->gitignore.match(relative_to(*it), is_dir);
    if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
  }
  return false;
}

}  // namespace tavrine::shell
