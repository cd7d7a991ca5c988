#include "base/http.h"

#include "base/errors.h"
#include "base/text.h"

namespace tavrine {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::append(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(e.first, name); });
}

Task<std::optional<std::string>> StringByteStream::read() {
  if (offset_ >= data_.size()) co_return std::nullopt;
  std::size_t n = std::min(chunk_, data_.size() - offset_);
  std::string out = data_.substr(offset_, n);
  offset_ += n;
  co_return out;
}

Task<std::string> readAll(ByteStream& stream, std::size_t limit, std::string tooLargeMessage) {
  std::string out;
  while (auto chunk = co_await stream.read()) {
    if (out.size() + chunk->size() > limit) {
      stream.cancel();
      throw BodyTooLargeError(tooLargeMessage);
    }
    out += *chunk;
  }
  co_return out;
}

}  // namespace tavrine
