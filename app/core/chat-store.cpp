#include "app/core/chat-store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "app/core/chat-utils.h"
#include "app/core/local-storage.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace tavrine::app {

namespace {

Json loadJson(LocalStorage& storage, const char* key) {
  auto text = storage.getItem(key);
  if (!text) return nullptr;
  auto parsed = parseJson(*text);
  return parsed ? std::move(*parsed) : Json();
}

std::optional<std::string> nonEmptyString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool hasNumber(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number();
}

double numberOr0(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// The first `count` code points of UTF-8 text (an invalid byte counts as one).
std::string_view cutCodePoints(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == 0) break;
    --count;
  }
  return text.substr(0, i);
}

bool hasId(const Json& record, std::string_view id) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// ---- saving chats ----
//
// A save writes every record as an object with its transcript capped, and
// the array's text is the records' texts joined. The store remembers the
// text it wrote last and what it learnt of each record in it, and a later
// write uses that only while storage holds exactly that text: then a record
// whose stored text is what the save writes for it ("settled") is written
// again as it is, unparsed, and the record the last change wrote is still at
// hand as its value, so changing the same chat again parses nothing.
// Everything remembered follows from the text alone, so one memory serves
// the process whichever storage (or process) wrote what it reads.

// What a settled record's text tells without parsing it.
struct RecordFacts {
  std::optional<std::string> id;
  double updatedAt = 0;
  bool hasMessages = false;
  std::optional<std::string> root;
};

RecordFacts factsOf(const Json& record) {
  RecordFacts facts;
  if (!record.is_object()) return facts;
  auto id = record.find("id");
  if (id != record.end() && id->is_string()) facts.id = id->get<std::string>();
  facts.updatedAt = numberOr0(record, "updatedAt");
  auto messages = record.find("messages");
  facts.hasMessages = messages != record.end() && messages->is_array() && !messages->empty();
  facts.root = nonEmptyString(record, "root");
  return facts;
}

// The chats text a save wrote, and per record: where its text lies in it,
// its length in UTF-16 units, and either its facts (when settled) or, for a
// record a change wrote, its value as parsing its text would give it. While
// the storage that was written still has the version it had right after the
// write, it holds that text without being read.
struct WrittenChats {
  struct Entry {
    std::size_t begin = 0, length = 0, size = 0;
    std::optional<RecordFacts> settled;
    std::optional<Json> value;
  };
  std::string text;
  std::vector<Entry> entries;
  std::optional<LocalStorage::Version> version;
};

std::mutex writtenMutex;
std::optional<WrittenChats> lastWritten;
ChatsWriteStats lastStats;

// Taken out while a write uses it; put back only when it still describes
// what is stored.
std::optional<WrittenChats> takeWritten() {
  std::lock_guard lock(writtenMutex);
  auto out = std::move(lastWritten);
  lastWritten.reset();
  return out;
}

void keepWritten(WrittenChats written, const ChatsWriteStats& stats) {
  std::lock_guard lock(writtenMutex);
  lastWritten = std::move(written);
  lastStats = stats;
}

// Whether parsing the value's text gives the value back exactly, made so
// where only the number's kind differs: the parser reads non-negative
// integers as unsigned, and a number that is not finite is written as null.
// (Strings that are not UTF-8 are caught when the text is written.)
bool matchParsed(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::number_integer:
      if (auto n = value.get<std::int64_t>(); n >= 0) value = static_cast<std::uint64_t>(n);
      return true;
    case Json::value_t::array:
      for (auto& item : value.get_ref<Json::array_t&>())
        if (!matchParsed(item)) return false;
      return true;
    case Json::value_t::object:
      for (auto& [key, item] : value.get_ref<Json::object_t&>())
        if (!matchParsed(item)) return false;
      return true;
    default: return true;
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJsonSpace(std::string_view text) {
  while (!text.empty() && isJsonSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The texts of the items of a JSON array, from text that parsed as an array:
// commas and brackets inside strings and nested values are skipped. nullopt
// when the text does not end as the array does.
std::optional<std::vector<std::string_view>> arrayItemTexts(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  std::size_t start = ++i;
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      auto item = trimJsonSpace(text.substr(start, i - start));
      if (c == ',' || !item.empty()) items.push_back(item);
      if (c == ']') return trimJsonSpace(text.substr(i + 1)).empty() ? std::optional(items) : std::nullopt;
      start = i + 1;
    }
  }
  return std::nullopt;
}

std::string strictText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// A string as the strict dump() writes it, throwing as it does on text that
// is not UTF-8.
void writeText(std::string& out, const std::string& text) {
  if (!isValidUtf8(text)) (void)strictText(Json(text));
  appendJsonString(out, text);
}

// Appends what the strict dump() writes for `value`. Strings, most of a
// record, are escaped in runs of eight bytes rather than one by one.
void writeValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: writeText(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        writeText(out, key);
        out += ':';
        writeValue(out, item);
      }
      out += '}';
      return;
    }
    default: out += strictText(value);
  }
}

// Writes the array `items` as dump() does, and answers where the text of
// its first `count` items ends.
std::size_t writeArrayNoting(std::string& out, const Json& items, std::size_t count) {
  const std::size_t start = out.size();
  std::size_t noted = start + 1;
  out += '[';
  std::size_t i = 0;
  for (const auto& item : items.get_ref<const Json::array_t&>()) {
    if (i) out += ',';
    writeValue(out, item);
    if (++i == count) noted = out.size();
  }
  out += ']';
  return noted - start;
}

// Values written from text at hand rather than serialised again.
struct SharedText {
  const Json* at;
  std::string_view text;
  bool closeArray;  // `text` is an array's text without its closing bracket
};

// Writes the object `value` as dump() does, walking down the objects named
// by `path` and writing the shared texts for the values they stand for.
void writeSharing(std::string& out, const Json& value, std::span<const char* const> path,
                  std::span<const SharedText> shared) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (!first) out += ',';
    first = false;
    writeText(out, key);
    out += ':';
    const SharedText* known = nullptr;
    for (const auto& s : shared)
      if (s.at == &item) known = &s;
    if (known) {
      out += known->text;
      if (known->closeArray) out += ']';
    } else if (!path.empty() && key == path.front() && item.is_object()) {
      writeSharing(out, item, path.subspan(1), shared);
    } else {
      writeValue(out, item);
    }
  }
  out += '}';
}

// Whether the two values have the same JSON text. Unlike ==, numbers of
// different kinds (1 and 1.0) differ; a non-negative integer is the same
// signed or unsigned.
bool sameJson(const Json& a, const Json& b) {
  if (a.type() != b.type()) {
    return (a.is_number_integer() && b.is_number_integer()) && a == b;
  }
  switch (a.type()) {
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameJson(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !sameJson(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

// Whether the array `head` holds the first items of the array `all`.
bool isHeadOf(const Json& head, const Json& all) {
  if (head.size() > all.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (!sameJson(head[i], all[i])) return false;
  return true;
}

// A record's text as dump() writes it (throwing as the strict dump does on
// text that is not UTF-8). A run's record holds its transcript twice, as
// "messages" and in "localRun"'s agent state, the first the same as the
// second or its head (capping drops calls not answered yet); then the
// transcript is serialised once and its text written for both.
std::string recordText(const Json& record) {
  static constexpr const char* STATE_PATH[] = {"localRun", "agentState"};
  if (record.is_object()) {
    auto messages = record.find("messages");
    auto run = record.find("localRun");
    if (messages != record.end() && messages->is_array() && !messages->empty() && run != record.end() &&
        run->is_object()) {
      auto state = run->find("agentState");
      if (state != run->end() && state->is_object()) {
        auto stateMessages = state->find("messages");
        if (stateMessages != state->end() && stateMessages->is_array() && isHeadOf(*messages, *stateMessages)) {
          std::string text;
          const std::size_t headEnd = writeArrayNoting(text, *stateMessages, messages->size());
          const std::string_view all = text;
          const bool whole = messages->size() == stateMessages->size();
          const SharedText shared[] = {{&*stateMessages, all, false},
                                       {&*messages, whole ? all : all.substr(0, headEnd), !whole}};
          std::string out;
          out.reserve(2 * text.size() + 4096);
          writeSharing(out, record, STATE_PATH, shared);
          return out;
        }
      }
    }
  }
  std::string out;
  writeValue(out, record);
  return out;
}

// One record on its way to storage.
struct Record {
  // Its text as stored, when known.
  std::string_view stored;
  // Set when `stored` is what the save writes for the record: it is then
  // written as it is.
  std::optional<RecordFacts> settled;
  // Its value, when parsed or given; a record of the remembered write may
  // have it there instead (`entry`).
  std::optional<Json> value;
  std::size_t entry = NO_ENTRY;
  // Handed to a change or shrunk: what it writes is new.
  bool changed = false;
  // What the save writes for it once serialised (unless settled), and the
  // length of what it writes in UTF-16 units.
  std::string text;
  std::size_t size = 0;
  // Parsing `text` gives back `value` (its strings are UTF-8).
  bool reparses = false;

  static constexpr std::size_t NO_ENTRY = static_cast<std::size_t>(-1);

  std::string_view out() const { return settled ? stored : std::string_view(text); }
};

// The chats of one write, each record parsed only when something needs it.
class ChatRecords {
 public:
  // The stored chats; unparseable storage reads as no chats.
  static ChatRecords load(LocalStorage& storage) {
    ChatRecords chats;
    auto written = takeWritten();
    const bool unchanged = written && written->version && *written->version == storage.version();
    chats.read_ = !unchanged;
    if (unchanged) {
      *chats.text_ = std::move(written->text);
    } else {
      auto text = storage.getItem(CHATS_KEY);
      if (!text) return chats;
      *chats.text_ = std::move(*text);
    }
    const std::string_view stored = *chats.text_;
    if (written && (unchanged || written->text == stored)) {
      written->text = std::string();
      for (std::size_t i = 0; i < written->entries.size(); ++i) {
        const auto& e = written->entries[i];
        Record r;
        r.stored = stored.substr(e.begin, e.length);
        r.settled = e.settled;
        r.size = e.size;
        r.entry = i;
        chats.list_.push_back(std::move(r));
      }
      chats.written_ = std::move(written);
      return chats;
    }
    auto parsed = parseJson(stored);
    if (!parsed || !parsed->is_array()) return chats;
    auto& all = parsed->get_ref<Json::array_t&>();
    auto items = arrayItemTexts(stored);
    if (items && items->size() != all.size()) items.reset();
    for (std::size_t i = 0; i < all.size(); ++i) {
      Record r;
      r.value = std::move(all[i]);
      if (items) r.stored = (*items)[i];
      chats.list_.push_back(std::move(r));
    }
    chats.parsed_ = all.size();
    return chats;
  }

  // Given records; nothing is known of their text.
  static ChatRecords of(Json given) {
    ChatRecords chats;
    if (!given.is_array()) return chats;
    for (auto& value : given.get_ref<Json::array_t&>()) {
      Record r;
      r.value = std::move(value);
      chats.list_.push_back(std::move(r));
    }
    return chats;
  }

  // Puts what was remembered of the stored text back, for a change that
  // wrote nothing.
  void keepUnwritten() {
    if (written_) {
      std::lock_guard lock(writtenMutex);
      written_->text = std::move(*text_);
      lastWritten = std::move(written_);
    }
  }

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

  // A new record.
  void prepend(Json value) {
    Record r;
    r.value = std::move(value);
    r.changed = true;
    list_.insert(list_.begin(), std::move(r));
  }

  void erase(std::size_t i) { list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i)); }
  void clear() { list_.clear(); }

  bool hasId(std::size_t i, std::string_view id) {
    if (const auto& facts = list_[i].settled) return facts->id && *facts->id == id;
    return app::hasId(value(i), id);
  }

  std::optional<std::size_t> find(std::string_view id) {
    for (std::size_t i = 0; i < list_.size(); ++i)
      if (hasId(i, id)) return i;
    return std::nullopt;
  }

  std::optional<std::string> root(std::size_t i) {
    if (const auto& facts = list_[i].settled) return facts->root;
    return nonEmptyString(value(i), "root");
  }

  bool hasMessages(std::size_t i) {
    if (const auto& facts = list_[i].settled) return facts->hasMessages;
    const Json& record = value(i);
    auto m = record.is_object() ? record.find("messages") : record.end();
    return record.is_object() && m != record.end() && m->is_array() && !m->empty();
  }

  // The record to change in place: whatever it writes afterwards is new.
  Json& open(std::size_t i) {
    Record& r = list_[i];
    if (!r.value && r.entry != Record::NO_ENTRY && written_->entries[r.entry].value) {
      r.value = std::move(written_->entries[r.entry].value);
      written_->entries[r.entry].value.reset();
    }
    Json& v = value(i);
    r.settled.reset();
    r.changed = true;
    return v;
  }

  void sortByUpdatedAt() {
    std::vector<std::pair<double, std::size_t>> keys;
    for (std::size_t i = 0; i < list_.size(); ++i)
      keys.emplace_back(list_[i].settled ? list_[i].settled->updatedAt : numberOr0(value(i), "updatedAt"), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Record> sorted;
    sorted.reserve(list_.size());
    for (const auto& [key, i] : keys) sorted.push_back(std::move(list_[i]));
    list_ = std::move(sorted);
  }

  // The records to store: the first MAX_CHATS (the record with
  // `protectedId` taking the last slot when it lies beyond them), each an
  // object with its transcript capped, and serialised.
  void prepare(const std::optional<std::string>& protectedId) {
    std::size_t n = std::min<std::size_t>(list_.size(), MAX_CHATS);
    if (protectedId && n == MAX_CHATS) {
      bool inFirst = false;
      for (std::size_t i = 0; i < n && !inFirst; ++i) inFirst = hasId(i, *protectedId);
      for (std::size_t i = n; i < list_.size() && !inFirst; ++i) {
        if (!hasId(i, *protectedId)) continue;
        list_[n - 1] = std::move(list_[i]);
        break;
      }
    }
    list_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (list_[i].settled) continue;
      Json& r = value(i);
      if (!r.is_object()) r = Json::object();
      // A transcript already within the caps (as a run's usually is) is
      // left as it is rather than rebuilt, or only loses its unanswered
      // last calls (a run between two calls of one answer).
      auto it = r.find("messages");
      auto kept = it == r.end() ? std::nullopt : cappedLength(*it);
      if (!kept) {
        Json capped = capMessages(it == r.end() ? Json() : *it);
        r["messages"] = std::move(capped);
      } else if (*kept < it->size()) {
        it->erase(it->begin() + static_cast<std::ptrdiff_t>(*kept), it->end());
      }
      serialise(i);
    }
  }

  // After a change to an opened record.
  void serialise(std::size_t i) {
    Record& r = list_[i];
    const Json& v = value(i);
    r.settled.reset();
    try {
      r.text = recordText(v);
      r.reparses = true;
    } catch (const Json::type_error&) {
      r.text = toJsonText(v);
      r.reparses = false;
    }
    r.size = utf16Length(r.text);
    if (!r.changed && !r.stored.empty() && r.text == r.stored) r.settled = factsOf(v);
  }

  // Characters of the array's JSON text: brackets, records and commas.
  std::size_t chars() const {
    std::size_t total = 2;
    for (const auto& r : list_) total += r.size;
    return list_.empty() ? total : total + list_.size() - 1;
  }

  std::string text(std::vector<std::size_t>* begins = nullptr) const {
    std::size_t bytes = 2 + list_.size();
    for (const auto& r : list_) bytes += r.out().size();
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i) out += ',';
      if (begins) begins->push_back(out.size());
      out += list_[i].out();
    }
    out += ']';
    return out;
  }

  // Remembers what was written: `text` as text() gave it, which `storage`
  // now holds.
  void remember(LocalStorage& storage, std::string text, const std::vector<std::size_t>& begins) {
    WrittenChats written;
    ChatsWriteStats stats{list_.size(), 0, parsed_, read_};
    for (std::size_t i = 0; i < list_.size(); ++i) {
      Record& r = list_[i];
      WrittenChats::Entry e{begins[i], r.out().size(), r.size, r.settled, std::nullopt};
      if (r.settled && r.text.empty()) ++stats.kept;
      if (!r.settled && r.changed && r.reparses && r.value && matchParsed(*r.value)) e.value = std::move(r.value);
      written.entries.push_back(std::move(e));
    }
    written.text = std::move(text);
    try {
      written.version = storage.version();
    } catch (const StorageError&) {
      // Then the next write reads the text and compares.
    }
    keepWritten(std::move(written), stats);
  }

 private:
  Json& value(std::size_t i) {
    Record& r = list_[i];
    if (r.value) return *r.value;
    if (r.entry != Record::NO_ENTRY && written_->entries[r.entry].value) return *written_->entries[r.entry].value;
    auto parsed = parseJson(r.stored);
    // The texts of a remembered write are the save's own.
    if (!parsed) throw Error("a stored chat record does not parse");
    ++parsed_;
    r.value = std::move(*parsed);
    return *r.value;
  }

  // The stored text, which records' `stored` views point into (held apart,
  // as moving a short string would move its characters).
  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();
  std::optional<WrittenChats> written_;
  std::vector<Record> list_;
  std::size_t parsed_ = 0;
  bool read_ = false;  // the stored text was read from storage
};

bool removeOldestUnprotected(ChatRecords& chats, const std::optional<std::string>& protectedId) {
  for (std::size_t i = chats.size(); i-- > 0;) {
    if (protectedId && chats.hasId(i, *protectedId)) continue;
    chats.erase(i);
    return true;
  }
  return false;
}

bool writeChats(LocalStorage& storage, ChatRecords& list) {
  std::optional<std::string> protectedId;
  try {
    protectedId = currentChatId(storage);
    list.prepare(protectedId);
  } catch (...) {
    return false;
  }
  auto isProtected = [&](std::size_t i) { return protectedId && list.hasId(i, *protectedId); };
  while (!list.empty() && list.chars() > MAX_CHATS_SERIALIZED_CHARS) {
    if (list.size() > 1) {
      if (!removeOldestUnprotected(list, protectedId)) return false;
    } else if (list.hasMessages(0)) {
      list.open(0)["messages"] = Json::array();
      list.serialise(0);
    } else if (!isProtected(0)) {
      list.clear();
    } else {
      return false;
    }
  }
  for (;;) {
    std::vector<std::size_t> begins;
    std::string text = list.text(&begins);
    try {
      storage.setItem(CHATS_KEY, text);
      list.remember(storage, std::move(text), begins);
      return true;
    } catch (const std::exception&) {
      // The storage is full (or failing): shrink once and try again.
    }
    if (list.size() > 1) {
      if (!removeOldestUnprotected(list, protectedId)) return false;
    } else if (list.empty()) {
      return false;
    } else if (list.hasMessages(0)) {
      Json& messages = list.open(0)["messages"];
      std::size_t count = messages.size();
      Json halved = capMessages(messages, static_cast<std::int64_t>(count / 2));
      messages = halved.size() < count ? std::move(halved) : Json::array();
      list.serialise(0);
    } else if (!isProtected(0)) {
      list.clear();
    } else {
      return false;
    }
  }
}

// Saves the records in one transaction; false when nothing was written.
bool saveRecords(LocalStorage& storage, ChatRecords& records) {
  bool written = false;
  try {
    storage.transaction([&] { written = writeChats(storage, records); });
  } catch (...) {
    return false;
  }
  return written;
}

// ---- chat records ----

void applyDraft(Json& chat, const ComposerDraft& draft) {
  chat["mode"] = draft.mode;
  chat["root"] = nullable(draft.root);
  chat["rootId"] = nullable(draft.rootId);
  chat["folderName"] = nullable(draft.folderName);
  chat["target"] = draft.target;
  chat["model"] = draft.model;
  chat["reasoning"] = draft.reasoning;
  chat["interaction"] = draft.interaction;
  chat["approvalPolicy"] = draft.approvalPolicy;
  chat["approvalPolicyExplicit"] = draft.approvalPolicyExplicit;
}

// Loads the chats, hands the record with `id` to `change` and saves them as
// it answers, all in one transaction. Answers the changed record (when
// `answer` is given), and whether the chats were saved.
bool changeRecord(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json&)>& change,
                  Json* answer = nullptr) {
  bool saved = false;
  storage.transaction([&] {
    ChatRecords chats = ChatRecords::load(storage);
    auto i = chats.find(id);
    if (!i) {
      chats.keepUnwritten();
      return;
    }
    Json& record = chats.open(*i);
    ChatSave save = change(record);
    if (save == ChatSave::Nothing) {
      chats.keepUnwritten();
      return;
    }
    if (answer) *answer = record;
    if (save == ChatSave::Sorted) chats.sortByUpdatedAt();
    saved = saveRecords(storage, chats);
  });
  return saved;
}

// The changed record, or null when no chat has the id or nothing changed.
Json changedRecord(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json&)>& change) {
  Json result;
  changeRecord(storage, id, change, &result);
  return result;
}

ChatSave touchedOr(bool touched) { return touched ? ChatSave::Sorted : ChatSave::InPlace; }

void touch(Json& chat) { chat["updatedAt"] = nowMs(); }

void setOrErase(Json& object, const char* key, const Json& value) {
  if (value.is_null())
    object.erase(key);
  else
    object[key] = value;
}

}  // namespace

ComposerDraft ComposerDraft::fromJson(const Json& value) {
  ComposerDraft d;
  if (!value.is_object()) return d;
  auto text = [&](const char* key, std::string& out) {
    if (auto v = jsonString(value, key)) out = *v;
  };
  auto optional = [&](const char* key, std::optional<std::string>& out) {
    if (auto v = jsonString(value, key)) out = *v;
  };
  text("mode", d.mode);
  optional("root", d.root);
  optional("rootId", d.rootId);
  optional("folderName", d.folderName);
  text("target", d.target);
  text("model", d.model);
  text("reasoning", d.reasoning);
  text("interaction", d.interaction);
  text("approvalPolicy", d.approvalPolicy);
  if (auto v = jsonBool(value, "approvalPolicyExplicit")) d.approvalPolicyExplicit = *v;
  return d;
}

Json loadChats(LocalStorage& storage) {
  Json chats = loadJson(storage, CHATS_KEY);
  return chats.is_array() ? chats : Json::array();
}

bool saveChats(LocalStorage& storage, const Json& chats) {
  ChatRecords records = ChatRecords::of(chats);
  return saveRecords(storage, records);
}

ChatsWriteStats lastChatsWriteStats() {
  std::lock_guard lock(writtenMutex);
  return lastStats;
}

void forgetWrittenChats() { takeWritten(); }

std::optional<std::string> currentChatId(LocalStorage& storage) {
  auto id = storage.getItem(CURRENT_CHAT_KEY);
  if (id && id->empty()) return std::nullopt;
  return id;
}

void setCurrentChatId(LocalStorage& storage, const std::optional<std::string>& id) {
  if (id)
    storage.setItem(CURRENT_CHAT_KEY, *id);
  else
    storage.removeItem(CURRENT_CHAT_KEY);
}

Json loadProjects(LocalStorage& storage) {
  Json stored = loadJson(storage, PROJECTS_KEY);
  Json out = Json::array();
  if (!stored.is_array()) return out;
  for (const auto& p : stored) {
    auto root = nonEmptyString(p, "root");
    if (!root) continue;
    auto name = nonEmptyString(p, "folderName");
    out.push_back({{"root", *root},
                   {"rootId", nullable(nonEmptyString(p, "rootId"))},
                   {"folderName", name ? *name : folderNameFromPath(*root)},
                   {"updatedAt", hasNumber(p, "updatedAt") ? p["updatedAt"] : Json(nowMs())}});
  }
  return out;
}

void saveProjects(LocalStorage& storage, const Json& projects) {
  std::vector<Json> merged;
  if (projects.is_array()) {
    for (const auto& p : projects) {
      auto root = nonEmptyString(p, "root");
      if (!root) continue;
      auto rootId = nonEmptyString(p, "rootId");
      auto name = nonEmptyString(p, "folderName");
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Json& e) { return e["root"] == *root; });
      if (same == merged.end()) {
        merged.push_back({{"root", *root},
                          {"rootId", nullable(rootId)},
                          {"folderName", nullable(name)},
                          {"updatedAt", hasNumber(p, "updatedAt") ? p["updatedAt"] : Json(nowMs())}});
        continue;
      }
      if (rootId) (*same)["rootId"] = *rootId;
      if (name) (*same)["folderName"] = *name;
      if (hasNumber(p, "updatedAt")) (*same)["updatedAt"] = p["updatedAt"];
    }
  }
  for (auto& p : merged)
    if (p["folderName"].is_null()) p["folderName"] = folderNameFromPath(p["root"].get<std::string>());
  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    return a["updatedAt"].get<double>() > b["updatedAt"].get<double>();
  });
  storage.setItem(PROJECTS_KEY, toJsonText(Json(merged)));
}

Json loadRecents(LocalStorage& storage) {
  Json stored = loadJson(storage, RECENTS_KEY);
  Json out = Json::array();
  if (!stored.is_array()) return out;
  for (const auto& r : stored) {
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) continue;
    std::string path = r["path"].get<std::string>();
    Json entry = {{"path", path}};
    if (r.contains("rootId") && r["rootId"].is_string()) entry["rootId"] = r["rootId"];
    auto name = nonEmptyString(r, "name");
    entry["name"] = name ? *name : folderNameFromPath(path);
    entry["t"] = hasNumber(r, "t") ? r["t"] : Json(nowMs());
    out.push_back(std::move(entry));
  }
  return out;
}

void saveRecents(LocalStorage& storage, const Json& list) { storage.setItem(RECENTS_KEY, toJsonText(list)); }

std::vector<std::string> loadCollapsedProjects(LocalStorage& storage) {
  Json stored = loadJson(storage, COLLAPSED_PROJECTS_KEY);
  std::vector<std::string> out;
  if (!stored.is_array()) return out;
  for (const auto& v : stored)
    if (v.is_string() && std::find(out.begin(), out.end(), v.get<std::string>()) == out.end())
      out.push_back(v.get<std::string>());
  return out;
}

void saveCollapsedProjects(LocalStorage& storage, const std::vector<std::string>& roots) {
  storage.setItem(COLLAPSED_PROJECTS_KEY, toJsonText(Json(roots)));
}

Json createChat(LocalStorage& storage, std::string_view prompt, const ComposerDraft& draft) {
  std::int64_t now = nowMs();
  Json chat = {{"id", randomId()},
               {"title", chatTitleFromPrompt(prompt)},
               {"prompt", std::string(prompt)},
               {"messages", Json::array()}};
  applyDraft(chat, draft);
  if (!hasVisibleText(prompt)) chat["target"] = "local";
  chat["createdAt"] = now;
  chat["updatedAt"] = now;
  const std::string id = chat["id"].get<std::string>();
  storage.transaction([&] {
    ChatRecords chats = ChatRecords::load(storage);
    for (std::size_t i = chats.size(); i-- > 0;)
      if (chats.hasId(i, id)) chats.erase(i);
    chats.prepend(chat);
    saveRecords(storage, chats);
    setCurrentChatId(storage, id);
  });
  return chat;
}

bool changeChat(LocalStorage& storage, std::string_view id, const std::function<ChatSave(Json& chat)>& change) {
  return changeRecord(storage, id, change);
}

void assignKeeping(Json& target, const Json& source) {
  if (target.type() == source.type() && source.is_array()) {
    auto& to = target.get_ref<Json::array_t&>();
    const auto& from = source.get_ref<const Json::array_t&>();
    std::size_t same = 0;
    while (same < to.size() && same < from.size() && sameJson(to[same], from[same])) ++same;
    to.erase(to.begin() + static_cast<std::ptrdiff_t>(same), to.end());
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(same), from.end());
    return;
  }
  if (target.type() == source.type() && source.is_object()) {
    auto& to = target.get_ref<Json::object_t&>();
    const auto& from = source.get_ref<const Json::object_t&>();
    for (auto it = to.begin(); it != to.end();) it = from.count(it->first) ? std::next(it) : to.erase(it);
    for (const auto& [key, value] : from) assignKeeping(to[key], value);
    return;
  }
  target = source;
}

void applyChatMessages(Json& chat, const Json& messages, bool touchIt) {
  // Not capped here: the save that follows caps every record.
  assignKeeping(chat["messages"], messages);
  if (touchIt) touch(chat);
}

void applyChatLocalSnapshot(Json& chat, const Json& snapshot) {
  const Json value = snapshot.is_object() ? snapshot : Json();
  setOrErase(chat, "localSnapshot", value);
  auto run = chat.find("localRun");
  if (run != chat.end() && run->is_object() &&
      (value.is_null() || value.value("runId", Json()) == run->value("runId", Json())))
    setOrErase(*run, "snapshot", value);
}

bool applyChatLocalRun(Json& chat, Json localRun, bool replace) {
  if (!localRun.is_object()) {
    chat.erase("localRun");
    return true;
  }
  auto it = chat.find("localRun");
  const bool hasStored = it != chat.end() && it->is_object();
  auto storedRun = hasStored ? nonEmptyString(*it, "runId") : std::nullopt;
  auto newRun = nonEmptyString(localRun, "runId");
  if (!replace && storedRun && newRun && *storedRun != *newRun) return false;
  // The stored record (with its whole agent state) is changed in place, and
  // the new fields moved in, not copied.
  Json next = replace || !hasStored ? Json::object() : std::move(*it);
  for (auto& [key, value] : localRun.get_ref<Json::object_t&>()) next[key] = std::move(value);
  next["updatedAt"] = nowMs();
  chat["localRun"] = std::move(next);
  return true;
}

Json setChatMessages(LocalStorage& storage, std::string_view id, const Json& messages, bool touchIt,
                     const std::optional<ComposerDraft>& draft) {
  return changedRecord(storage, id, [&](Json& chat) {
    // Capped before the save, as the record is answered as saved.
    chat["messages"] = capMessages(messages);
    if (touchIt) touch(chat);
    if (draft && currentChatId(storage) == id) applyDraft(chat, *draft);
    return touchedOr(touchIt);
  });
}

Json setChatCloud(LocalStorage& storage, std::string_view id, const Json& cloud, bool touchIt) {
  return changedRecord(storage, id, [&](Json& chat) {
    setOrErase(chat, "cloud", cloud.is_object() && !cloud.empty() ? cloud : Json());
    if (touchIt) touch(chat);
    return touchedOr(touchIt);
  });
}

Json updateChatCloud(LocalStorage& storage, std::string_view id, const Json& patch, bool touchIt) {
  return changedRecord(storage, id, [&](Json& chat) {
    Json cloud = chat.contains("cloud") && chat["cloud"].is_object() ? chat["cloud"] : Json::object();
    if (patch.is_object())
      for (const auto& [key, value] : patch.items()) cloud[key] = value;
    setOrErase(chat, "cloud", cloud.empty() ? Json() : cloud);
    if (touchIt) touch(chat);
    return touchedOr(touchIt);
  });
}

Json setChatLocalSnapshot(LocalStorage& storage, std::string_view id, const Json& snapshot) {
  return changedRecord(storage, id, [&](Json& chat) {
    applyChatLocalSnapshot(chat, snapshot);
    return ChatSave::InPlace;
  });
}

bool setChatLocalRun(LocalStorage& storage, std::string_view id, const Json& localRun, bool replace) {
  bool accepted = false;
  changeRecord(storage, id, [&](Json& chat) {
    accepted = applyChatLocalRun(chat, localRun, replace);
    return accepted ? ChatSave::InPlace : ChatSave::Nothing;
  });
  return accepted;
}

Json touchChat(LocalStorage& storage, std::string_view id) {
  return changedRecord(storage, id, [](Json& chat) {
    touch(chat);
    return ChatSave::Sorted;
  });
}

Json touchCurrentChat(LocalStorage& storage, const std::optional<ComposerDraft>& draft) {
  Json result;
  storage.transaction([&] {
    auto id = currentChatId(storage);
    if (!id) return;
    result = changedRecord(storage, *id, [&](Json& chat) {
      if (draft) applyDraft(chat, *draft);
      touch(chat);
      return ChatSave::Sorted;
    });
  });
  return result;
}

void rememberProjectFromChat(LocalStorage& storage, const Json& chat) {
  auto root = nonEmptyString(chat, "root");
  if (!root) return;
  Json updatedAt = truthy(chat.value("updatedAt", Json()))   ? chat["updatedAt"]
                   : truthy(chat.value("createdAt", Json())) ? chat["createdAt"]
                                                             : Json(nowMs());
  auto name = nonEmptyString(chat, "folderName");
  Json project = {{"root", *root},
                  {"rootId", nullable(nonEmptyString(chat, "rootId"))},
                  {"folderName", name ? *name : folderNameFromPath(*root)},
                  {"updatedAt", updatedAt}};
  storage.transaction([&] {
    Json next = Json::array({project});
    for (auto& p : loadProjects(storage))
      if (p["root"] != *root) next.push_back(std::move(p));
    saveProjects(storage, next);
  });
}

Json renameChat(LocalStorage& storage, std::string_view id, std::string_view title) {
  std::string_view trimmed = trimText(title);
  if (trimmed.empty()) return Json();
  const std::string kept(cutCodePoints(trimmed, MAX_CHAT_TITLE_CHARS));
  return changedRecord(storage, id, [&](Json& chat) {
    chat["title"] = kept;
    touch(chat);
    return ChatSave::Sorted;
  });
}

Json deleteChat(LocalStorage& storage, std::string_view id) {
  Json removed;
  storage.transaction([&] {
    ChatRecords chats = ChatRecords::load(storage);
    auto i = chats.find(id);
    if (!i) {
      chats.keepUnwritten();
      return;
    }
    Json record = chats.open(*i);
    chats.erase(*i);
    // The folder stays in the sidebar after its last chat, as a project.
    auto root = nonEmptyString(record, "root");
    bool lastOfFolder = root.has_value();
    for (std::size_t k = 0; lastOfFolder && k < chats.size(); ++k)
      if (chats.root(k) == root) lastOfFolder = false;
    if (!saveRecords(storage, chats)) return;
    if (lastOfFolder) rememberProjectFromChat(storage, record);
    removed = std::move(record);
  });
  return removed;
}

void removeStoredProject(LocalStorage& storage, std::string_view root) {
  storage.transaction([&] {
    Json next = Json::array();
    for (auto& p : loadProjects(storage))
      if (p["root"] != root) next.push_back(std::move(p));
    saveProjects(storage, next);
  });
}

Json removeProject(LocalStorage& storage, std::string_view root) {
  Json removed;
  storage.transaction([&] {
    ChatRecords chats = ChatRecords::load(storage);
    Json ids = Json::array();
    for (std::size_t k = chats.size(); k-- > 0;) {
      if (chats.root(k) != root) continue;
      ids.insert(ids.begin(), chats.open(k).value("id", Json()));
      chats.erase(k);
    }
    if (ids.empty())
      chats.keepUnwritten();
    else if (!saveRecords(storage, chats))
      return;
    removeStoredProject(storage, root);
    removed = std::move(ids);
  });
  return removed;
}

void rememberFolder(LocalStorage& storage, std::string_view path, const std::optional<std::string>& rootId) {
  Json entry = {{"path", std::string(path)}};
  if (rootId) entry["rootId"] = *rootId;
  entry["name"] = folderNameFromPath(path);
  entry["t"] = nowMs();
  storage.transaction([&] {
    Json next = Json::array({entry});
    for (auto& r : loadRecents(storage)) {
      if (next.size() >= MAX_RECENT_FOLDERS) break;
      if (r["path"] != path) next.push_back(std::move(r));
    }
    saveRecents(storage, next);
  });
}

std::string runTargetForChat(const Json& chat) {
  if (!chat.is_object() || chat.value("target", Json()) != "cloud") return "local";
  if (!isBlankChat(chat)) return "cloud";
  const Json cloud = chat.value("cloud", Json());
  bool bound =
      cloud.is_object() && (truthy(cloud.value("workspaceId", Json())) || truthy(cloud.value("sessionId", Json())));
  return bound ? "cloud" : "local";
}

}  // namespace tavrine::app
