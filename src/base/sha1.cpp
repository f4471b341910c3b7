/*
 * Computes the SHA-1 digest of bytes held in memory. Full 64-byte blocks are hashed straight from
 * the input, then the padded remainder from a local buffer, and the five state words are written
 * out with their high byte first. Blocks must be processed in message order, since each one starts
 * from the state the previous one left.
 */
#include "base/sha1.h"

#include <bit>
#include <cstddef>

namespace base {
namespace {

struct Sha1State {
  std::array<std::uint32_t, 5> h{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};

  void block(const std::uint8_t* p) {
    std::array<std::uint32_t, 80> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      // Building the words by shifts reads them big-endian on every host, whatever its own byte
      // order.
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 80; ++i) {
      w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999U;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1U;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCU;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6U;
      }
      const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    // The rounds' result is added to the state before the block; unsigned overflow wraps modulo
    // 2^32, as the algorithm requires.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
};

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  Sha1State state;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // For 150 bytes this is 128, which leaves a rest of 22 for the padded tail.
  const std::size_t full = bytes.size() / 64 * 64;
  for (std::size_t i = 0; i < full; i += 64) state.block(data + i);
  // The tail, the 0x80 marker, zeros and the message length in bits (big-endian), in one or two
  // blocks.
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = bytes.size() - full;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = data[full + i];
  tail[rest] = 0x80;
  // The marker and the length need 9 bytes: a rest of 55 fills one block exactly (55 + 1 + 8 =
  // 64), while 56 needs a second.
  const std::size_t tail_len = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    // The lowest byte goes last: a 3-byte message has 24 bits, so tail[63] becomes 24.
    tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  for (std::size_t i = 0; i < tail_len; i += 64) state.block(tail.data() + i);
  Sha1Digest out{};
  for (std::size_t i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(state.h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(state.h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(state.h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(state.h[i]);
  }
  return out;
}

}  // namespace base
