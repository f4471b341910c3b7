/*
 * Turns armored text into binary packets, groups those packets into private keys, and writes the
 * groups back out. Text goes through decode_armor, then read_packet cuts each block into packets,
 * and read_key_ring walks them once, giving each user id and subkey the newest matching signature
 * of the primary key before it. That makes packet order significant: a primary key has to come
 * before everything that belongs to it. Bodies are copied unchanged from input to output, and only
 * the headers are rebuilt. Armor faults and packet faults throw with separate prefixes, so callers
 * can tell them apart.
 */
#include "pkg/pgp/pgp.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/sha1.h"
#include "base/text.h"

namespace pkg::pgp {

namespace {

constexpr std::string_view kPrivateBlock = "PGP PRIVATE KEY BLOCK";

base::Error armor_error(std::string_view what) {
  return base::Error(fmt::format("invalid armor: {}", what));
}
base::Error ring_error(std::string_view what) {
  return base::Error(fmt::format("invalid key ring: {}", what));
}

// ---- armour ----------------------------------------------------------------------------------

std::uint32_t crc24(std::string_view bytes) {
  // The register holds 24 bits. Each input byte enters at the top, and when a shift carries into
  // bit 24, the polynomial, which has that bit set, clears it again.
  std::uint32_t crc = 0xB704CEu;
  // The bytes are read as unsigned; a signed char of 0x80 or more would sign-extend and disturb
  // the bits above the register.
  for (unsigned char c : bytes) {
    crc ^= static_cast<std::uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000u) crc ^= 0x1864CFBu;
    }
  }
  return crc & 0xFFFFFFu;
}

// The bytes of base64 armor text; white space is left out, the rest is strict base64 with padding.
std::string base64_decode(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  try {
    return base::base64_decode(compact);
  } catch (const base::Error& e) {
    throw armor_error(e.message());
  }
}

// Splits into lines (without the line breaks).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text ending in a line break yields no extra empty line: "a\n" gives one line, not two. The
      // views point into `text`, which must outlive them.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The decoded bytes of every private key block in `text`.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): the armor grammar, line by line
std::vector<std::string> decode_armor(std::string_view text) {
  const auto lines = split_lines(text);
  std::vector<std::string> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = base::trim_right_space(lines[i++]);
    if (!line.starts_with("-----BEGIN ")) continue;
    if (!line.ends_with("-----") || line.size() < 16) throw armor_error("malformed begin line");
    // The type lies between the 11 characters of "-----BEGIN " and the 5 closing dashes. For a
    // private key block that is 37 - 16 = 21 characters.
    const std::string_view type = line.substr(11, line.size() - 16);
    // Other blocks (a public key kept beside the private one) hold nothing to write.
    const bool wanted = type == kPrivateBlock;
    // Header lines ("Key: value") up to a blank line; tolerate a missing blank line.
    while (i < lines.size()) {
      const std::string_view h = base::trim_right_space(lines[i]);
      if (h.empty()) {
        ++i;
        break;
      }
      // Base64 has no colon, so a line without ": " is already data. It is left unconsumed for the
      // body loop.
      if (h.find(": ") == std::string_view::npos) break;
      ++i;
    }
    std::string body;
    std::optional<std::string_view> checksum;
    bool ended = false;
    while (i < lines.size()) {
      const std::string_view l = base::trim_right_space(lines[i++]);
      if (l.starts_with("-----END ")) {
        // The end line must repeat the type of the begin line, so a block cannot be closed by the
        // end of another kind.
        if (l != fmt::format("-----END {}-----", type)) throw armor_error("mismatched end line");
        ended = true;
        break;
      }
      // Once the checksum is seen, just the end line may follow; even a blank line is refused
      // here.
      if (checksum) throw armor_error("data after the checksum line");
      // A checksum line is "=" plus four base64 characters, which encode the three CRC bytes.
      // Padding at the end of a data line does not match, because the line must start with "=".
      if (l.starts_with("=") && l.size() == 5) {
        checksum = l.substr(1);
        continue;
      }
      body.append(l);
    }
    if (!ended) throw armor_error("missing end line (truncated armor)");
    // Unwanted blocks are skipped only after their framing was checked, so a truncated public
    // block still fails the whole text. Their data is never decoded.
    if (!wanted) continue;
    std::string bytes = base64_decode(body);
    // The checksum is optional: a block without one is accepted as decoded.
    if (checksum) {
      const std::string sum = base64_decode(*checksum);
      if (sum.size() != 3) throw armor_error("malformed checksum");
      const std::uint32_t want =
          (static_cast<std::uint32_t>(static_cast<unsigned char>(sum[0])) << 16) |
          (static_cast<std::uint32_t>(static_cast<unsigned char>(sum[1])) << 8) |
          static_cast<unsigned char>(sum[2]);
      if (crc24(bytes) != want) throw armor_error("checksum mismatch");
    }
    blocks.push_back(std::move(bytes));
  }
  if (blocks.empty()) throw armor_error("no private key block found");
  return blocks;
}

// ---- packets ---------------------------------------------------------------------------------

class Reader {
 public:
  // Bounds-checked cursor over borrowed bytes; the data must outlive the reader and the views that
  // take() returns. The position moves only after a length check, so it never passes the end and
  // remaining() cannot wrap below zero. `what` names the item in the error for truncated input.
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::uint8_t byte(std::string_view what) {
    if (remaining() < 1) throw ring_error(fmt::format("truncated {}", what));
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  // Big-endian number of n bytes, with n at most 4 to fit the result: 01 2C read with n = 2 gives
  // 300.
  std::uint32_t be(int n, std::string_view what) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | byte(what);
    return v;
  }
  std::string_view take(std::size_t n, std::string_view what) {
    if (remaining() < n) throw ring_error(fmt::format("truncated {}", what));
    const std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads one header in either format, then copies the body, so the packet does not depend on the
// input buffer. Bit 6 of the first byte selects the new format, with a 6-bit tag and a
// self-describing length; otherwise the tag has 4 bits and the low two bits give the size of the
// length field.
Packet read_packet(Reader& r) {
  const std::uint8_t first = r.byte("packet header");
  if (!(first & 0x80)) throw ring_error("packet header without its leading bit");
  Packet p;
  std::size_t length = 0;
  if (first & 0x40) {
    p.tag = first & 0x3F;
    const std::uint8_t l0 = r.byte("packet length");
    if (l0 < 192) {
      length = l0;
    } else if (l0 < 224) {
      // Two-byte lengths continue where one byte stops: C0 00 gives 192, and DF FF gives 31 * 256
      // + 255 + 192 = 8383.
      length = ((static_cast<std::size_t>(l0) - 192) << 8) + r.byte("packet length") + 192;
    } else if (l0 == 255) {
      length = r.be(4, "packet length");
    } else {
      // First length bytes 224 to 254 announce a body sent in chunks, which this reader does not
      // join.
      throw ring_error(fmt::format("partial body length in a packet of tag {}", p.tag));
    }
  } else {
    p.tag = (first >> 2) & 0x0F;
    switch (first & 3) {
      case 0:
        length = r.byte("packet length");
        break;
      case 1:
        length = r.be(2, "packet length");
        break;
      case 2:
        length = r.be(4, "packet length");
        break;
      default:
        // Length type 3 carries no length, so the body takes all the remaining data and this is
        // the last packet.
        length = r.remaining();
        break;
    }
  }
  if (p.tag == 0) throw ring_error("packet with the reserved tag 0");
  p.body = std::string(r.take(length, fmt::format("packet of tag {}", p.tag)));
  return p;
}

// A multiprecision integer starts with its length in bits, rounded up here to whole bytes: 255
// bits take 32 bytes, 257 take 33.
void skip_mpi(Reader& r) {
  const std::uint32_t bits = r.be(2, "key material");
  r.take((bits + 7) / 8, "key material");
}

// A curve identifier is prefixed by its length in bytes; 0 and 0xFF are reserved values and are
// refused.
void skip_oid(Reader& r) {
  const std::uint8_t n = r.byte("curve identifier");
  if (n == 0 || n == 0xFF) throw ring_error("reserved curve identifier length");
  r.take(n, "curve identifier");
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Both ids are upper-case hex, the same form that SigInfo uses, so issued_by can compare the
// strings directly.
struct KeyIds {
  std::string key_id;       // hex
  std::string fingerprint;  // hex
};

// Parses the public part of a version 4 key packet body and derives its fingerprint.
KeyIds key_ids(const Packet& p) {
  // The packet does not say where its public part ends. The fields of the algorithm are therefore
  // stepped over one by one, and the position reached marks the border to the secret part. An
  // unknown algorithm has to throw, since its border, and so its fingerprint, could not be found.
  Reader r(p.body);
  const std::uint8_t version = r.byte("key packet");
  if (version != 4) throw ring_error(fmt::format("unsupported key packet version {}", version));
  r.take(4, "key packet");  // creation time
  const std::uint8_t algo = r.byte("key packet");
  switch (algo) {
    case 1:
    case 2:
    case 3:  // RSA
      skip_mpi(r);
      skip_mpi(r);
      break;
    case 16:
    case 20:  // Elgamal
      skip_mpi(r);
      skip_mpi(r);
      skip_mpi(r);
      break;
    case 17:  // DSA
      skip_mpi(r);
      skip_mpi(r);
      skip_mpi(r);
      skip_mpi(r);
      break;
    case 18: {  // ECDH
      skip_oid(r);
      skip_mpi(r);
      // ECDH keys carry key derivation parameters after the point, prefixed by their size; they
      // belong to the public part and so to the fingerprint.
      const std::uint8_t n = r.byte("key derivation parameters");
      r.take(n, "key derivation parameters");
      break;
    }
    case 19:
    case 22:  // ECDSA, EdDSA
      skip_oid(r);
      skip_mpi(r);
      break;
    case 25:
      r.take(32, "key material");
      break;  // X25519
    case 26:
      r.take(56, "key material");
      break;  // X448
    case 27:
      r.take(32, "key material");
      break;  // Ed25519
    case 28:
      r.take(57, "key material");
      break;  // Ed448
    default:
      throw ring_error(fmt::format("unsupported public key algorithm {}", algo));
  }
  const std::size_t public_len = r.pos();
  if (r.done()) throw ring_error("private key packet without secret key material");
  std::string hashed;
  // A version 4 fingerprint is the SHA-1 of 0x99, the two-byte length of the public part and that
  // part itself. Leaving out the secret bytes gives the same value as for the matching public key.
  hashed.push_back(static_cast<char>(0x99));
  hashed.push_back(static_cast<char>((public_len >> 8) & 0xFF));
  hashed.push_back(static_cast<char>(public_len & 0xFF));
  hashed.append(p.body, 0, public_len);
  const base::Sha1Digest digest = base::sha1(hashed);
  const std::string fp(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The key id is the last 8 of the 20 fingerprint bytes, hence the offset 12.
  return {hex(std::string_view(fp).substr(12)), hex(fp)};
}

struct SigInfo {
  // Stays -1 until a signature is parsed, a value no accepted type matches.
  int type = -1;
  // Remains 0 when a version 4 signature has no hashed creation time, so it loses to a dated one
  // in the search for the newest.
  std::uint32_t created = 0;
  std::string issuer_key_id;  // hex, empty when absent
  std::string issuer_fingerprint;
};

// Collects creation time and issuer from one subpacket area into `info`. Other types, and known
// types of an unexpected size, are ignored; a repeated subpacket overwrites the earlier value.
void read_subpackets(std::string_view area, SigInfo& info) {
  Reader r(area);
  while (!r.done()) {
    const std::uint8_t l0 = r.byte("signature subpacket");
    std::size_t len = 0;
    if (l0 < 192) {
      len = l0;
    } else if (l0 < 255) {
      // Unlike packet headers, subpackets have no partial lengths, so the two-byte form runs up to
      // a first byte of 254.
      len = ((static_cast<std::size_t>(l0) - 192) << 8) + r.byte("signature subpacket") + 192;
    } else {
      len = r.be(4, "signature subpacket");
    }
    // The length counts the type byte, so zero would leave no sub[0] to read below.
    if (len == 0) throw ring_error("empty signature subpacket");
    const std::string_view sub = r.take(len, "signature subpacket");
    // The top bit only flags the subpacket as critical and is masked off to get the type.
    const int type = static_cast<std::uint8_t>(sub[0]) & 0x7F;
    const std::string_view data = sub.substr(1);
    if (type == 2 && data.size() == 4) {
      Reader t(data);
      info.created = t.be(4, "signature creation time");
    } else if (type == 16 && data.size() == 8) {
      info.issuer_key_id = hex(data);
    } else if (type == 33 && data.size() == 21 && data[0] == 4) {
      // 21 bytes are the key version, 4, followed by the 20-byte fingerprint; the version byte is
      // dropped.
      info.issuer_fingerprint = hex(data.substr(1));
    }
  }
}

SigInfo sig_info(const Packet& p) {
  Reader r(p.body);
  SigInfo info;
  const std::uint8_t version = r.byte("signature packet");
  if (version == 3 || version == 2) {
    // In these versions the byte gives the size of the hashed fields, always 5: one for the type
    // and four for the time.
    if (r.byte("signature packet") != 5) throw ring_error("malformed version 3 signature");
    info.type = r.byte("signature packet");
    info.created = r.be(4, "signature packet");
    info.issuer_key_id = hex(r.take(8, "signature packet"));
    return info;
  }
  if (version != 4) throw ring_error(fmt::format("unsupported signature version {}", version));
  info.type = r.byte("signature packet");
  r.byte("signature packet");  // public key algorithm
  r.byte("signature packet");  // hash algorithm
  const std::uint32_t hashed_len = r.be(2, "signature packet");
  const std::string_view hashed = r.take(hashed_len, "signature subpackets");
  const std::uint32_t unhashed_len = r.be(2, "signature packet");
  const std::string_view unhashed = r.take(unhashed_len, "signature subpackets");
  r.take(2, "signature packet");  // left 16 bits of the hash
  if (r.done()) throw ring_error("signature packet without signature data");
  read_subpackets(hashed, info);
  // Only the issuer may come from the unhashed area (older tools put it there).
  SigInfo unhashed_info;
  // Parsed into a separate object so that a creation time in the unhashed area, which the
  // signature does not cover, cannot replace the hashed one.
  read_subpackets(unhashed, unhashed_info);
  if (info.issuer_key_id.empty()) info.issuer_key_id = unhashed_info.issuer_key_id;
  if (info.issuer_fingerprint.empty()) info.issuer_fingerprint = unhashed_info.issuer_fingerprint;
  return info;
}

// The fingerprint decides alone when present; the shorter key id is consulted only without it. A
// signature that names no issuer matches no key.
bool issued_by(const SigInfo& s, const KeyIds& key) {
  if (!s.issuer_fingerprint.empty()) return s.issuer_fingerprint == key.fingerprint;
  return !s.issuer_key_id.empty() && s.issuer_key_id == key.key_id;
}

// These four types certify a user id, from generic to positive certification.
bool is_certification(int type) { return type >= 0x10 && type <= 0x13; }
constexpr int kSubkeyBinding = 0x18;

}  // namespace

// Cuts the whole stream into packets first, then groups them with one index `i` that the main loop
// and take_signatures both advance. Empty input returns no keys.
std::vector<PrivateKey> read_key_ring(std::string_view bytes) {
  std::vector<Packet> packets;
  Reader r(bytes);
  while (!r.done()) packets.push_back(read_packet(r));

  std::vector<PrivateKey> keys;
  KeyIds primary;
  std::size_t i = 0;
  // Signatures following packets[i - 1], consumed.
  auto take_signatures = [&]() {
    std::vector<Packet> sigs;
    while (i < packets.size() && packets[i].tag == kTagSignature) sigs.push_back(packets[i++]);
    return sigs;
  };
  // The newest signature of an accepted type by the primary key; later ones win ties.
  auto newest = [&](const std::vector<Packet>& sigs, auto accept) -> const Packet* {
    // The result points into `sigs`, so callers copy the packet before their vector goes away.
    // Each signature is parsed before it is filtered, so a malformed one fails the ring even if
    // another key issued it.
    const Packet* best = nullptr;
    std::uint32_t best_time = 0;
    for (const Packet& s : sigs) {
      const SigInfo info = sig_info(s);
      if (!accept(info.type) || !issued_by(info, primary)) continue;
      if (!best || info.created >= best_time) {
        best = &s;
        best_time = info.created;
      }
    }
    return best;
  };
  // A key can be judged only once all its packets were seen, so this runs when the next primary
  // key starts and once more after the loop.
  auto finish = [&]() {
    if (!keys.empty() && keys.back().identities.empty())
      throw ring_error(
          fmt::format("private key {} has no user id certified by itself", keys.back().key_id));
  };

  while (i < packets.size()) {
    const Packet& p = packets[i++];
    switch (p.tag) {
      case kTagSecretKey: {
        finish();
        // Must be set before the user ids and subkeys that follow are handled, because newest()
        // compares issuers against it.
        primary = key_ids(p);
        PrivateKey key;
        key.key_id = primary.key_id;
        key.fingerprint = primary.fingerprint;
        key.private_key = p;
        keys.push_back(std::move(key));
        take_signatures();  // direct-key signatures are not part of the written ring
        break;
      }
      case kTagUserId: {
        if (keys.empty()) throw ring_error("user id packet before any private key");
        const std::vector<Packet> sigs = take_signatures();
        const Packet* self = newest(sigs, is_certification);
        if (!self) break;  // an identity without a self-certification is not taken
        keys.back().identities.push_back({p.body, p, *self});
        break;
      }
      case kTagSecretSubkey: {
        if (keys.empty()) throw ring_error("subkey packet before any private key");
        const KeyIds sub = key_ids(p);
        const std::vector<Packet> sigs = take_signatures();
        const Packet* binding = newest(sigs, [](int t) { return t == kSubkeyBinding; });
        // A missing binding signature is an error, whereas a user id without self-certification is
        // just dropped.
        if (!binding)
          throw ring_error(
              fmt::format("subkey {} is not followed by a binding signature", sub.key_id));
        keys.back().subkeys.push_back({sub.key_id, p, *binding});
        break;
      }
      case 17:  // user attribute (photo): not written
      case 14:  // public subkey without secret part: not written
        if (keys.empty()) throw ring_error("packet before any private key");
        take_signatures();
        break;
      case 10:  // marker
      case 12:  // trust
        break;
      // Signatures directly after a key, user id, subkey or attribute were already consumed there.
      // One arriving here, for example after a trust packet, is passed over.
      case kTagSignature:
        if (keys.empty()) throw ring_error("signature packet before any private key");
        break;
      case 6:
        throw ring_error("public key packet where a private key was expected");
      default:
        throw ring_error(fmt::format("unexpected packet of tag {} in a private key ring", p.tag));
    }
  }
  finish();
  return keys;
}

// Each block is read as a ring of its own and the results are joined in text order. Keys are not
// merged, so a block given twice yields its key twice.
std::vector<PrivateKey> read_armored_key_ring(std::string_view text) {
  std::vector<PrivateKey> all;
  for (const std::string& block : decode_armor(text)) {
    auto keys = read_key_ring(block);
    for (auto& k : keys) all.push_back(std::move(k));
  }
  return all;
}

std::string serialize_packet(const Packet& packet) {
  // The old-format header has four bits for the tag, so 1 to 15 fit; 0 is reserved.
  if (packet.tag <= 0 || packet.tag >= 16)
    throw base::Error(fmt::format("tag {} does not fit an old-format packet header", packet.tag));
  const std::size_t n = packet.body.size();
  std::string out;
  const int tag_bits = 0x80 | (packet.tag << 2);
  // The low two header bits name the length size: 0 for one byte, 1 for two, 2 for four. A body of
  // 255 bytes still takes one length byte, 256 takes two.
  if (n < 0x100) {
    out.push_back(static_cast<char>(tag_bits | 0));
    out.push_back(static_cast<char>(n));
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(tag_bits | 1));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else if (n <= 0xFFFFFFFFu) {
    out.push_back(static_cast<char>(tag_bits | 2));
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    throw base::Error("packet too large");
  }
  out += packet.body;
  return out;
}

std::string serialize_secring(const std::vector<PrivateKey>& keys) {
  std::string out;
  // The context is a format string chosen at run time, which fmt accepts only through
  // fmt::runtime.
  auto put = [&](std::string_view context, const Packet& p) {
    try {
      out += serialize_packet(p);
    } catch (const base::Error& e) {
      throw base::wrap(e, fmt::runtime(context));
    }
  };
  // Each signature directly follows the packet it signs, the order read_key_ring relies on when it
  // reads the bytes back.
  for (const PrivateKey& key : keys) {
    put("Serializing pk: {}", key.private_key);
    for (const Identity& id : key.identities) {
      put("Serializing ident user id: {}", id.user_id);
      put("Serializing ident self sig: {}", id.self_signature);
    }
    for (const Subkey& sub : key.subkeys) {
      put("Serializing subkey pk: {}", sub.private_key);
      put("Serializing subkey sig: {}", sub.binding_signature);
    }
  }
  return out;
}

void write_secring(const std::string& path, const std::vector<PrivateKey>& keys) {
  // Serializing comes before any file work, so a packet that cannot be written leaves the existing
  // file untouched.
  const std::string bytes = serialize_secring(keys);
  try {
    base::write_file_atomic(path, bytes, 0600);
  } catch (const base::Error& e) {
    throw base::wrap(e, "Creating secring.gpg file: {}");
  }
}

}  // namespace pkg::pgp
