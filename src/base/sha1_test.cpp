#include "base/sha1.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/random.h"

namespace base {
namespace {

std::string hex(const Sha1Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The standard's examples and lengths around the padding's block boundaries (55 bytes is the last
// that fits one block with its length, 56 the first that needs two), checked against sha1sum.
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string input;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(63, 'x'), "0ddc4e0cccd9a12850deb5abb0853a4425559fec"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
      {std::string(65, 'x'), "78c741ddc482e4cdf8c474a0876347a0905b6233"},
      {std::string(119, 'x'), "4300320394f7ee239bcdce7d3b8bcee173a0cd5c"},
      {std::string(120, 'x'), "ceb2821639c4b6dcb10bce0e522ca2e608ce056d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.want) << c.input.size();
}

TEST(RandomBytes, FillsLargeBuffersWithoutRepeating) {
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 64; ++i) {
    std::vector<std::uint8_t> buf(16);
    random_bytes(buf);
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 64u);
  std::vector<std::uint8_t> big(1 << 20, 0);  // more than one getrandom call returns at once
  random_bytes(big);
  EXPECT_GT(std::set<std::uint8_t>(big.begin(), big.end()).size(), 250u);
}

}  // namespace
}  // namespace base
