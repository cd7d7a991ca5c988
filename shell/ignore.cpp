#include "shell/ignore.h"

#include <cctype>
#include <cstring>

namespace tavrine::shell {
namespace {

enum : int { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

bool is_ascii(unsigned char c) { return c < 0x80; }
bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool class_matches(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (!is_ascii(c)) {
    *known = name == "alnum" || name == "alpha" || name == "blank" || name == "cntrl" || name == "digit" ||
             name == "graph" || name == "lower" || name == "print" || name == "punct" || name == "space" ||
             name == "upper" || name == "xdigit";
    return false;
  }
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

// A port of git's dowild() with WM_PATHNAME. `p` and `t` are NUL-terminated
// (patterns and paths never contain NUL). Returns one of the codes above.
int dowild(const unsigned char* p, const unsigned char* text) {
  const unsigned char* pattern = p;
  unsigned char p_ch;
  for (; (p_ch = *p) != '\0'; text++, p++) {
    unsigned char t_ch = *text;
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\': p_ch = *++p; [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          const unsigned char* prev_p = p - 2;
          while (*++p == '*') {
          }
          if ((prev_p < pattern || *prev_p == '/') && (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may match no folder at all: "a/**/b" matches "a/b".
            if (p[0] == '/' && dowild(p + 1, text) == kMatch) return kMatch;
            match_slash = true;
          } else {
            match_slash = false;
          }
        } else {
          match_slash = false;
        }
        if (*p == '\0') {
          // A trailing "**" matches everything; a trailing "*" only the rest
          // of this component.
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One "*" followed by "/" matches the rest of this component.
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const unsigned char*>(slash);
          break;  // the slash itself is matched by the loop
        }
        while (true) {
          if (t_ch == '\0') break;
          // Skip ahead to the next occurrence of a literal that follows the
          // star: everything before it belongs to the star.
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              text++;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          int matched = dowild(p, text);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // the next character starts afresh
          } else if (p_ch == '[' && p[1] == ':') {
            const unsigned char* s = p += 2;
            for (; (p_ch = *p) && p_ch != ']'; p++) {
            }
            if (!p_ch) return kAbortAll;
            long i = p - s - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member of the set.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known;
            if (class_matches(std::string_view(reinterpret_cast<const char*>(s), size_t(i)), t_ch, &known))
              matched = true;
            if (!known) return kAbortAll;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  return *text ? kNoMatch : kMatch;
}

int wildmatch_code(std::string_view pattern, std::string_view text) {
  std::string p(pattern), t(text);
  return dowild(reinterpret_cast<const unsigned char*>(p.c_str()), reinterpret_cast<const unsigned char*>(t.c_str()));
}

// True when a bracket expression in the glob is never closed, which makes
// the pattern unmatchable.
bool has_unclosed_bracket(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c != '[') continue;
    size_t j = i + 1;
    if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
    bool first = true;
    bool closed = false;
    for (; j < glob.size(); ++j) {
      if (glob[j] == '\\') {
        ++j;
        first = false;
        continue;
      }
      if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
        size_t end = glob.find(":]", j + 2);
        if (end != std::string_view::npos) {
          j = end + 1;
          first = false;
          continue;
        }
      }
      if (glob[j] == ']' && !first) {
        closed = true;
        break;
      }
      first = false;
    }
    if (!closed) return true;
    i = j;
  }
  return false;
}

// git's trim_trailing_spaces(): drops trailing spaces that are not escaped.
void trim_trailing_spaces(std::string& line) {
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ') {
      if (last_space == std::string::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= line.size()) return;
      last_space = std::string::npos;
    } else {
      last_space = std::string::npos;
    }
  }
  if (last_space != std::string::npos) line.resize(last_space);
}

size_t simple_length(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !is_glob_special(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return wildmatch_code(pattern, text) == kMatch; }

IgnoreFile IgnoreFile::parse(std::string_view content, bool* malformed) {
  IgnoreFile file;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string line(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.back() == '\r') line.pop_back();
    trim_trailing_spaces(line);
    if (line.find('\0') != std::string::npos) continue;
    Pattern pat;
    std::string_view p = line;
    if (!p.empty() && p[0] == '!') {
      pat.negated = true;
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      pat.dir_only = true;
      p.remove_suffix(1);
    }
    if (p.empty()) continue;
    pat.basename_only = p.find('/') == std::string_view::npos;
    pat.glob = std::string(p);
    pat.literal_prefix = simple_length(pat.glob);
    if (malformed && has_unclosed_bracket(pat.glob)) *malformed = true;
    file.patterns_.push_back(std::move(pat));
  }
  return file;
}

IgnoreMatch IgnoreFile::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& pat = *it;
    if (pat.dir_only && !is_dir) continue;
    bool hit;
    if (pat.basename_only) {
      hit = wildmatch(pat.glob, base);
    } else {
      // Anchored: a leading "/" only marks the anchor. As git does, the
      // literal head is compared first and the glob matched from the first
      // special character on (which decides whether a "**" stands at the
      // start of the glob).
      std::string_view glob = pat.glob;
      size_t prefix = pat.literal_prefix;
      if (glob.front() == '/') {
        glob.remove_prefix(1);
        prefix -= 1;
      }
      std::string_view name = rel;
      if (prefix > 0) {
        if (prefix > name.size() || glob.substr(0, prefix) != name.substr(0, prefix)) continue;
        glob.remove_prefix(prefix);
        name.remove_prefix(prefix);
        if (glob.empty() && name.empty()) return pat.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
      }
      hit = wildmatch(glob, name);
    }
    if (hit) return pat.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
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
