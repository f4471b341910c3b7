#pragma once
// SHA-1 of a byte string, for formats that name things by it (OpenPGP v4 key fingerprints). Not
// for anything that needs collision resistance.

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view bytes);

}  // namespace base
