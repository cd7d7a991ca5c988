#include "base/sha256.h"

#include <gtest/gtest.h>

using namespace tavrine;

TEST(Sha256, KnownVectorsInBothBackends) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
               {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
               {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
               {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex);
    PortableSha256 p;
    p.update(c.input);
    EXPECT_EQ(p.finishHex(), c.hex);
  }
}

TEST(Sha256, StreamingUpdatesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31 + 7);
  auto expected = sha256Hex(data);
  // Chunk sizes around the 64-byte block and padding boundaries.
  for (std::size_t chunk : {1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
    PortableSha256 p;
    Sha256 o;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      p.update(std::string_view(data).substr(i, chunk));
      o.update(std::string_view(data).substr(i, chunk));
    }
    EXPECT_EQ(p.finishHex(), expected) << chunk;
    EXPECT_EQ(o.finishHex(), expected) << chunk;
  }
}

TEST(Sha256, TimingSafeEquals) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"secret", "secret", true},   {"", "", true},   {"p\xC3\xA4ss", "p\xC3\xA4ss", true},
      {"secret", "secret ", false}, {"", "x", false}, {"abc", "abd", false},
      {"abc", "ABC", false},
  };
  for (const auto& c : cases) EXPECT_EQ(timingSafeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_FALSE(timingSafeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}
