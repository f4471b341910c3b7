// Feeds arbitrary text to the key-ring reader, both as armour and as a packet stream. Whatever is
// read must serialize and read back to the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "pkg/pgp/pgp.h"

namespace {

void check_round_trip(const std::vector<pkg::pgp::PrivateKey>& keys) {
  const std::vector<pkg::pgp::PrivateKey> again =
      pkg::pgp::read_key_ring(pkg::pgp::serialize_secring(keys));
  if (again.size() != keys.size()) std::abort();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (again[i].private_key != keys[i].private_key) std::abort();
    if (again[i].identities.size() != keys[i].identities.size()) std::abort();
    if (again[i].subkeys.size() != keys[i].subkeys.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_round_trip(pkg::pgp::read_armored_key_ring(text));
  } catch (const base::Error&) {
  }
  try {
    check_round_trip(pkg::pgp::read_key_ring(text));
  } catch (const base::Error&) {
  }
  return 0;
}
