// Cryptographic random bytes, UUIDs and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrine {

// Fills `data` with cryptographically secure random bytes (the system's
// entropy natively, the host's crypto.getRandomValues in the runner).
void randomBytes(void* data, std::size_t size);
std::string randomBytes(std::size_t size);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string randomUuid();

// Milliseconds since the Unix epoch.
std::int64_t nowMs();

}  // namespace tavrine
