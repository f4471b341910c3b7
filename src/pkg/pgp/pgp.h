#pragma once
// OpenPGP private key rings: reading ASCII-armoured key rings (every "PGP PRIVATE KEY BLOCK" in a
// text, CRC-24 checked, both packet header formats) into keys with their user ids and subkeys, and
// writing them again as a binary key ring in old-format packets, the `secring.gpg` layout that
// `gpg --import` reads. Key material is carried byte for byte, so protected (passphrase) keys and
// stub keys pass through as they came; signatures are not verified here (gpg verifies on import).
// Only version 4 keys are read. Error texts never contain key bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::pgp {

// One packet: its tag and body (without the header).
struct Packet {
  int tag = 0;
  std::string body{};
  friend bool operator==(const Packet&, const Packet&) = default;
};

inline constexpr int kTagSignature = 2;
inline constexpr int kTagSecretKey = 5;
inline constexpr int kTagSecretSubkey = 7;
inline constexpr int kTagUserId = 13;

// A user id with the primary key's newest certification of it.
struct Identity {
  std::string name{};  // the user id text ("Alice <alice@example.org>")
  Packet user_id{};
  Packet self_signature{};
};

// A secret subkey with the primary key's newest binding signature.
struct Subkey {
  std::string key_id{};  // 16 upper-case hex digits
  Packet private_key{};
  Packet binding_signature{};
};

// One private key (an entity): the secret primary key, its identities and subkeys, in the order
// they were read.
struct PrivateKey {
  std::string key_id{};       // 16 upper-case hex digits
  std::string fingerprint{};  // 40 upper-case hex digits
  Packet private_key{};
  std::vector<Identity> identities{};
  std::vector<Subkey> subkeys{};
};

// Reads every armoured private key block of `text` (text outside the blocks and blocks of other
// types, such as a public key kept beside the private one, are skipped). Throws
// base::Error on malformed armour or packets ("invalid armor: ...", "invalid key ring: ...");
// callers add their context ("Reading private keys: %s"). A text without any block throws too. The
// result may hold no key only when the blocks held no packets.
std::vector<PrivateKey> read_armored_key_ring(std::string_view text);

// Reads a binary packet stream of private keys (what an armoured block decodes to).
std::vector<PrivateKey> read_key_ring(std::string_view bytes);

// One packet in old format (tag below 16, the shortest length form that fits).
std::string serialize_packet(const Packet& packet);

// Writes `keys` to `path` (mode 0600, atomically): for every key its private-key packet, for each
// identity its user-id packet and self-signature, for each subkey its private-key packet and
// binding signature. Throws base::Error with the step's texts: "Serializing pk: %s",
// "Serializing ident user id: %s", "Serializing ident self sig: %s", "Serializing subkey pk: %s",
// "Serializing subkey sig: %s", and "Creating secring.gpg file: %s" for the file (written through
// a temporary file, so a failure leaves no partial key ring); callers wrap the whole
// ("Generating secring.gpg: %s").
void write_secring(const std::string& path, const std::vector<PrivateKey>& keys);

// The bytes write_secring writes.
std::string serialize_secring(const std::vector<PrivateKey>& keys);

}  // namespace pkg::pgp
