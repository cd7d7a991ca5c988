#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>
#include <ctime>

#include "base/errors.h"
#include "base/sha256.h"

namespace tavrine {

void randomBytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    std::size_t chunk = size < 256 ? size : 256;  // getentropy's limit
    if (getentropy(p, chunk) != 0) throw Error("random bytes are unavailable");
    p += chunk;
    size -= chunk;
  }
}

std::string randomBytes(std::size_t size) {
  std::string out(size, '\0');
  randomBytes(out.data(), size);
  return out;
}

std::string randomUuid() {
  std::uint8_t b[16];
  randomBytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = toHex(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace tavrine
