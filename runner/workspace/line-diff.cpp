/*
 * Produces unified diff text for two strings. It splits both into lines and maps each line,
 * optionally with whitespace removed, to an integer id from one shared table, so every later
 * comparison is an integer compare. A common prefix and suffix are trimmed, Myers' algorithm diffs
 * the middle, and past MAX_EDIT_DISTANCE the middle falls back to delete-all then insert-all. The
 * full entry list is grouped into hunks with context lines, and the patch is cut at a UTF-16
 * length cap.
 */
#include "runner/workspace/line-diff.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace tavrine::runner {
namespace {

// Lines without their line feeds; a final line feed adds no empty line and
// carriage returns stay part of their line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // "a\nb\n" gives ["a", "b"], "\n" gives one empty line and "" gives none.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Drops every whitespace run leadingWhitespaceLength recognises anywhere in the line, so "a b" and
// "ab" share a key.
std::string withoutWhitespace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    if (auto n = leadingWhitespaceLength(line)) {
      line.remove_prefix(n);
    } else {
      out.push_back(line.front());
      line.remove_prefix(1);
    }
  }
  return out;
}

// Every line's comparison key as a small integer: equal keys, equal ids.
class KeyTable {
 public:
  explicit KeyTable(bool ignoreWhitespace) : ignoreWhitespace_(ignoreWhitespace) {}
  // Ids are given in order of first appearance in one table for both texts, so the same line gets
  // the same id on either side.
  std::vector<std::uint32_t> ids(const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (auto line : lines) {
      if (ignoreWhitespace_) {
        stripped_.push_back(withoutWhitespace(line));
        line = stripped_.back();
      }
      // An existing key keeps its first id; map keys view the caller's text or stripped_, which
      // must outlive the table.
      auto [it, added] = ids_.emplace(line, static_cast<std::uint32_t>(ids_.size()));
      out.push_back(it->second);
    }
    return out;
  }

 private:
  bool ignoreWhitespace_;
  std::deque<std::string> stripped_;  // keeps its strings in place as it grows
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

struct Entry {
  char tag;  // ' ', '-' or '+'
  std::string_view line;
};

// The edit script of the middle parts, or nullopt past MAX_EDIT_DISTANCE.
// Entries: for each old position the lines inserted before it, then the old
// line itself as deleted or kept.
std::optional<std::vector<Entry>> myers(const std::vector<std::string_view>& a, const std::vector<std::uint32_t>& ka,
                                        const std::vector<std::string_view>& b, const std::vector<std::uint32_t>& kb) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  std::vector<Entry> entries;
  if (n == 0 && m == 0) return entries;
  // With one side empty, the script is all insertions or all deletions.
  if (n == 0 || m == 0) {
    for (auto line : b) entries.push_back({'+', line});
    for (auto line : a) entries.push_back({'-', line});
    return entries;
  }
  // The search stops after MAX_EDIT_DISTANCE rounds; v covers diagonals from -(maxD + 1) to maxD +
  // 1 so k - 1 and k + 1 never leave it.
  const long maxD = std::min<long>(n + m, MAX_EDIT_DISTANCE);
  std::vector<long> v(2 * maxD + 3, 0);
  const long off = maxD + 1;
  // trace[d]: V over diagonals -d..d as it stood before round d.
  std::vector<std::vector<std::int32_t>> trace;
  long distance = -1;
  for (long d = 0; d <= maxD && distance < 0; ++d) {
    // Saves V for diagonals -d..d before round d changes it, for the backtrack.
    trace.emplace_back(v.begin() + off - d, v.begin() + off + d + 1);
    for (long k = -d; k <= d; k += 2) {
      // Steps down (an insertion) from diagonal k + 1 when it reaches further, else right (a
      // deletion) from k - 1, then follows equal lines.
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && ka[x] == kb[y]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) {
        distance = d;
        break;
      }
    }
  }
  if (distance < 0) return std::nullopt;

  std::vector<std::vector<std::string_view>> insertedBefore(n + 1);
  std::vector<bool> deleted(n, false);
  long x = n, y = m;
  // Walks back from (n, m) repeating the forward choice on the saved V; a=[x], b=[y] ends at d = 2
  // and backtracks to "-x" then "+y".
  for (long d = distance; d >= 1; --d) {
    const auto& saved = trace[d];  // index k + d
    auto at = [&](long k) { return static_cast<long>(saved[k + d]); };
    long k = x - y;
    long prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    long prevX = at(prevK);
    long prevY = prevX - prevK;
    while (x > prevX && y > prevY) --x, --y;
    // An unchanged x means the step was an insertion of b[prevY]; it goes to the front because the
    // backtrack meets later insertions first.
    if (x == prevX) {
      auto& list = insertedBefore[x];
      list.insert(list.begin(), b[prevY]);
      y = prevY;
    } else {
      deleted[prevX] = true;
      x = prevX;
      y = prevY;
    }
  }
  for (long pos = 0; pos <= n; ++pos) {
    for (auto line : insertedBefore[pos]) entries.push_back({'+', line});
    if (pos < n) entries.push_back({deleted[pos] ? '-' : ' ', a[pos]});
  }
  return entries;
}

void appendHunks(std::string& out, const std::vector<Entry>& entries, std::size_t context) {
  struct Range {
    std::size_t start, end;
  };
  std::vector<Range> ranges;
  const std::size_t count = entries.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].tag == ' ') continue;
    // Each change keeps context entries on either side; ranges that overlap or touch merge, so
    // with context 3 changes at entries 10 and 17 give [7, 14) and [14, 21), one hunk.
    Range r{i > context ? i - context : 0, std::min(i + context + 1, count)};
    if (!ranges.empty() && r.start <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, r.end);
    } else {
      ranges.push_back(r);
    }
  }
  std::size_t oldLine = 0, newLine = 0, pos = 0;
  for (const auto& r : ranges) {
    // Lines skipped between hunks still advance both line counters.
    for (; pos < r.start; ++pos) {
      if (entries[pos].tag != '+') ++oldLine;
      if (entries[pos].tag != '-') ++newLine;
    }
    std::string body;
    std::size_t oldCount = 0, newCount = 0;
    for (; pos < r.end; ++pos) {
      const auto& e = entries[pos];
      if (e.tag != '+') ++oldCount;
      if (e.tag != '-') ++newCount;
      body.push_back(e.tag);
      body.append(e.line);
      body.push_back('\n');
    }
    // Start numbers are 1-based, but an empty side names the line before it, as in "-0,0" for text
    // inserted into an empty file.
    out += "@@ -" + std::to_string(oldCount ? oldLine + 1 : oldLine) + "," + std::to_string(oldCount) + " +" +
           std::to_string(newCount ? newLine + 1 : newLine) + "," + std::to_string(newCount) + " @@\n";
    out += body;
    oldLine += oldCount;
    newLine += newCount;
  }
}

}  // namespace

UnifiedDiff unifiedDiff(std::string_view fromText, std::string_view toText, const UnifiedDiffOptions& options) {
  UnifiedDiff result;
  if (fromText == toText) return result;
  // A negative context counts as 0.
  const auto context = static_cast<std::size_t>(std::max(options.context.value_or(DEFAULT_CONTEXT), 0));
  const auto cap = options.maxPatchChars.value_or(DEFAULT_MAX_PATCH_CHARS);

  const auto a = splitLines(fromText);
  const auto b = splitLines(toText);
  KeyTable keys(options.ignoreWhitespace);
  const auto ka = keys.ids(a);
  const auto kb = keys.ids(b);

  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && ka[prefix] == kb[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix is bounded by what the prefix left, so the two never share a line.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         ka[a.size() - 1 - suffix] == kb[b.size() - 1 - suffix]) {
    ++suffix;
  }
  auto middle = [&](const auto& v, std::size_t size) {
    return std::vector(v.begin() + static_cast<long>(prefix), v.begin() + static_cast<long>(size - suffix));
  };
  const auto ma = middle(a, a.size());
  const auto mb = middle(b, b.size());
  auto middleEntries = myers(ma, middle(ka, a.size()), mb, middle(kb, b.size()));
  // Past the distance limit the middle becomes deletions of every old line, then insertions of
  // every new one.
  if (!middleEntries) {
    middleEntries.emplace();
    for (auto line : ma) middleEntries->push_back({'-', line});
    for (auto line : mb) middleEntries->push_back({'+', line});
  }

  std::vector<Entry> entries;
  entries.reserve(prefix + middleEntries->size() + suffix);
  for (std::size_t i = 0; i < prefix; ++i) entries.push_back({' ', a[i]});
  entries.insert(entries.end(), middleEntries->begin(), middleEntries->end());
  for (std::size_t i = a.size() - suffix; i < a.size(); ++i) entries.push_back({' ', a[i]});
  // Texts can differ yet give no change: "a" and "a\n" split to the same lines, as do lines
  // differing only in ignored whitespace, and both answer an empty result.
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.tag != ' '; })) return result;

  std::string patch = "--- " + options.fromLabel + "\n+++ " + options.toLabel + "\n";
  appendHunks(patch, entries, context);
  // The cap counts UTF-16 units; the cut patch gets a truncation marker, so the result may exceed
  // the cap by the marker's length.
  if (utf16Length(patch) > cap) {
    result.patch = std::string(cutUtf16(patch, cap)) + "\n\u2026[patch truncated]";
    result.truncated = true;
  } else {
    result.patch = std::move(patch);
  }
  return result;
}

}  // namespace tavrine::runner
