// SHA-256 with streaming updates. Natively backed by OpenSSL; the wasm build
// uses the portable implementation. Both share this interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrine {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Portable SHA-256 (FIPS 180-4), compiled on every target.
class PortableSha256 {
 public:
  PortableSha256() { reset(); }
  void reset();
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  Sha256Digest finish();
  std::string finishHex();

 private:
  void block(const std::uint8_t* p);
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
};

#if defined(__wasm__)
using Sha256 = PortableSha256;
#else
// OpenSSL-backed SHA-256 (uses the CPU's SHA extensions where present).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  Sha256Digest finish();
  std::string finishHex();

 private:
  void* ctx_;
};
#endif

std::string toHex(const std::uint8_t* data, std::size_t size);
inline std::string toHex(const Sha256Digest& d) { return toHex(d.data(), d.size()); }

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

// Whether two secrets are equal, in a time that depends on neither their
// contents nor their lengths (their digests are compared in full).
bool timingSafeEquals(std::string_view a, std::string_view b);

}  // namespace tavrine
