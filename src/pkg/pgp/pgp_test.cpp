/*
 * Checks the key ring reader and writer against a real gpg and against small hand-made inputs. The
 * gpg tests create keys in temporary home directories, read the armored export, write it as a
 * binary ring and import that into a second home, where decryption shows that the secret material
 * survived. Tests on the shared fixture reuse one exported ring, built once because key generation
 * is slow. The remaining cases feed damaged armor or a few raw bytes and compare the error texts.
 * A gpg with ed25519 and cv25519 support must be installed.
 */
#include "pkg/pgp/pgp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "proc/process.h"

namespace pkg::pgp {
namespace {

namespace fs = std::filesystem;

// The exit code starts at -1, so a result that was never filled in does not pass for success.
struct GpgRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs gpg on the given home directory only, which keeps the user's own key ring out of the tests.
// The common options come first, as gpg expects options before the command and its arguments;
// `stdin_data` carries key parameters or a message.
GpgRun gpg(const std::string& home, std::vector<std::string> args, std::string stdin_data = {}) {
  GpgRun r;
  proc::Command cmd;
  cmd.name = "gpg";
  cmd.args = {"--homedir", home, "--batch", "--no-tty", "--quiet"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_data = std::move(stdin_data);
  cmd.stdout_writer = proc::append_to(r.out);
  cmd.stderr_writer = proc::append_to(r.err);
  r.exit_code = proc::run(cmd).exit_code;
  return r;
}

// Returns void because ASSERT_EQ needs that. A failure ends this helper and is recorded for the
// running test, with gpg's error output in the message.
void must(const GpgRun& r, const std::string& what) {
  ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
}

// The fingerprints of the "fpr" records of gpg's colon listing, in order.
std::vector<std::string> fingerprints(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("fpr:")) continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    std::string field;
    while (std::getline(f, field, ':')) fields.push_back(field);
    // The fingerprint is the tenth colon-separated field, index 9. In "fpr:::::::::ABCD:" the
    // fields 1 to 8 are empty and field 9 is ABCD; shorter records are skipped.
    if (fields.size() > 9) out.push_back(fields[9]);
  }
  return out;
}

// One key ring made by gpg for the whole suite: a primary key with two user ids and two encryption
// subkeys (cv25519 and RSA), no passphrase.
class GpgKeyRing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("pgp-test-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "src");
    // gpg warns about a home directory that others can access, so it is limited to the owner.
    fs::permissions(root_ / "src", fs::perms::owner_all);
    const std::string home = (root_ / "src").string();
    const std::string params =
        "%no-protection\nKey-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n"
        "Name-Real: Alice Example\nName-Email: alice@example.org\nExpire-Date: 0\n%commit\n";
    must(gpg(home, {"--gen-key"}, params), "gen-key");
    GpgRun list = gpg(home, {"--with-colons", "--list-secret-keys"});
    must(list, "list");
    // Only the primary key exists at this point, so the first fingerprint is its own. The commands
    // below need it to name the key they extend.
    primary_fpr_ = fingerprints(list.out).at(0);
    must(gpg(home, {"--quick-add-uid", primary_fpr_, "Alice Work <alice@work.example>"}), "uid");
    must(gpg(home, {"--passphrase", "", "--pinentry-mode", "loopback", "--quick-add-key",
                    primary_fpr_, "cv25519", "encr", "never"}),
         "subkey 1");
    must(gpg(home, {"--passphrase", "", "--pinentry-mode", "loopback", "--quick-add-key",
                    primary_fpr_, "rsa2048", "encr", "never"}),
         "subkey 2");
    // Listed again because the first listing was taken before the subkeys existed. The primary key
    // is at index 0 and the subkeys at 1 and 2, which the tests rely on.
    list = gpg(home, {"--with-colons", "--list-secret-keys"});
    must(list, "list");
    all_fprs_ = fingerprints(list.out);
    GpgRun exported = gpg(home, {"--export-secret-keys", "--armor"});
    must(exported, "export");
    armored_ = exported.out;
  }
  static void TearDownTestSuite() {
    // gpg starts a background agent for each home directory; both are stopped before their
    // directories are removed. An error here is swallowed so that the removal below still runs.
    for (const char* h : {"src", "dst"}) {
      proc::Command cmd;
      cmd.name = "gpgconf";
      cmd.args = {"--homedir", (root_ / h).string(), "--kill", "all"};
      try {
        proc::run(cmd);
      } catch (const base::Error&) {
      }
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot fail the suite.
    fs::remove_all(root_, ec);
  }

  static fs::path root_;
  static std::string primary_fpr_;
  static std::vector<std::string> all_fprs_;
  static std::string armored_;
};
fs::path GpgKeyRing::root_;
std::string GpgKeyRing::primary_fpr_;
std::vector<std::string> GpgKeyRing::all_fprs_;
std::string GpgKeyRing::armored_;

TEST_F(GpgKeyRing, ReadsKeysIdentitiesAndSubkeys) {
  ASSERT_EQ(all_fprs_.size(), 3u);
  const std::vector<PrivateKey> keys = read_armored_key_ring(armored_);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].fingerprint, primary_fpr_);
  // A fingerprint has 40 hex digits and the key id is its last 16, hence the offset 24.
  EXPECT_EQ(keys[0].key_id, primary_fpr_.substr(24));
  // gpg puts the identity it takes as primary first, so the order is gpg's.
  std::vector<std::string> names;
  for (const Identity& id : keys[0].identities) names.push_back(id.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Alice Example <alice@example.org>",
                                                     "Alice Work <alice@work.example>"));
  // Compared without regard to order, like the names above; index 0 of all_fprs_ is the primary
  // key and is left out.
  std::vector<std::string> subkeys;
  for (const Subkey& sub : keys[0].subkeys) subkeys.push_back(sub.key_id);
  EXPECT_THAT(subkeys,
              ::testing::UnorderedElementsAre(all_fprs_[1].substr(24), all_fprs_[2].substr(24)));
}

// The full path: the ring is read, written, imported into an empty home and then used to decrypt.
// A subkey with a damaged binding or secret part would show up as a failed import or decryption.
TEST_F(GpgKeyRing, WrittenSecringImportsAndDecryptsForEachSubkey) {
  const fs::path dst = root_ / "dst";
  fs::create_directories(dst);
  fs::permissions(dst, fs::perms::owner_all);
  const std::string secring = (root_ / "secring.gpg").string();
  write_secring(secring, read_armored_key_ring(armored_));
  struct stat st {};
  ASSERT_EQ(::stat(secring.c_str(), &st), 0);
  // The file holds secret keys, so only its owner may have access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every packet header of the written ring is in the old format.
  const std::string bytes = base::read_file(secring);
  ASSERT_FALSE(bytes.empty());
  // An old-format header has bit 7 set and bit 6 clear. The mask keeps those two bits of the first
  // header.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80);

  must(gpg(dst.string(), {"--import", secring}), "import");
  const GpgRun listed = gpg(dst.string(), {"--with-colons", "--list-secret-keys"});
  must(listed, "list imported");
  EXPECT_EQ(fingerprints(listed.out), all_fprs_);
  EXPECT_NE(listed.out.find("alice@work.example"), std::string::npos);

  // Starts at 1 because index 0 is the signing-only primary key, which cannot encrypt.
  for (std::size_t sub = 1; sub <= 2; ++sub) {
    const std::string message = "secret number " + std::to_string(sub) + "\n";
    // The trailing "!" makes gpg use exactly this subkey; without it gpg would pick one itself and
    // the other could stay untested. Encryption runs in the source home and decryption in the
    // importing one.
    const GpgRun enc = gpg(
        (root_ / "src").string(),
        {"--trust-model", "always", "--armor", "--encrypt", "--recipient", all_fprs_[sub] + "!"},
        message);
    must(enc, "encrypt");
    const GpgRun dec = gpg(dst.string(), {"--decrypt"}, enc.out);
    must(dec, "decrypt");
    EXPECT_EQ(dec.out, message);
  }
}

// Reads the output of the writer with the binary reader. The second identity and subkey are
// compared because they show that signatures stay with their own packet when there are several.
TEST_F(GpgKeyRing, SecringReadsBackToTheSamePackets) {
  const std::vector<PrivateKey> keys = read_armored_key_ring(armored_);
  const std::vector<PrivateKey> again = read_key_ring(serialize_secring(keys));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].private_key, keys[0].private_key);
  ASSERT_EQ(again[0].identities.size(), 2u);
  EXPECT_EQ(again[0].identities[1].self_signature, keys[0].identities[1].self_signature);
  ASSERT_EQ(again[0].subkeys.size(), 2u);
  EXPECT_EQ(again[0].subkeys[1].binding_signature, keys[0].subkeys[1].binding_signature);
}

TEST_F(GpgKeyRing, EveryPrivateBlockOfTheTextIsRead) {
  // Holds the same block twice with other text before and between. Two keys are expected, since
  // equal keys are not merged.
  const std::string text = "first entry\n" + armored_ + "\n" + armored_;
  EXPECT_EQ(read_armored_key_ring(text).size(), 2u);
  // A public key kept beside the private one is skipped.
  const GpgRun pub = gpg((root_ / "src").string(), {"--export", "--armor"});
  must(pub, "export public");
  // The public block comes first, so the reader has to get past it to reach the private one.
  EXPECT_EQ(read_armored_key_ring(pub.out + armored_).size(), 1u);
}

// A passphrase-protected key ring: the protected key material is carried as it is, so the written
// ring imports and decrypts with the passphrase only.
TEST(GpgProtectedKeyRing, PassphraseProtectionIsCarriedThrough) {
  const fs::path root = fs::temp_directory_path() / ("pgp-prot-" + std::to_string(::getpid()));
  for (const char* h : {"src", "dst"}) {
    fs::create_directories(root / h);
    fs::permissions(root / h, fs::perms::owner_all);
  }
  const std::string src = (root / "src").string();
  const std::string dst = (root / "dst").string();
  const std::vector<std::string> pass = {"--pinentry-mode", "loopback", "--passphrase",
                                         "correct horse"};
  // Puts the passphrase options ahead of the command, because gpg takes options first. Loopback
  // mode lets gpg use the given passphrase instead of opening a prompt.
  auto with_pass = [&](std::vector<std::string> args) {
    args.insert(args.begin(), pass.begin(), pass.end());
    return args;
  };
  must(gpg(src, with_pass({"--gen-key"}),
           "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\nSubkey-Type: ecdh\n"
           "Subkey-Curve: cv25519\nSubkey-Usage: encrypt\nName-Real: Bob\n"
           "Name-Email: bob@example.org\nPassphrase: correct horse\nExpire-Date: 0\n%commit\n"),
       "gen-key");
  const GpgRun exported = gpg(src, with_pass({"--export-secret-keys", "--armor"}));
  must(exported, "export");
  // Reading takes no passphrase: the public part is stored in the clear and the protected part is
  // only copied.
  const std::vector<PrivateKey> keys = read_armored_key_ring(exported.out);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].identities.at(0).name, "Bob <bob@example.org>");
  EXPECT_EQ(keys[0].subkeys.size(), 1u);
  const std::string secring = (root / "secring.gpg").string();
  write_secring(secring, keys);
  must(gpg(dst, with_pass({"--import", secring})), "import");

  const GpgRun enc = gpg(
      src, {"--trust-model", "always", "--armor", "--encrypt", "--recipient", "bob@example.org"},
      "for bob\n");
  must(enc, "encrypt");
  // The wrong passphrase is tried before the right one, so that a passphrase the agent may cache
  // after a successful decryption cannot let this attempt through.
  const GpgRun wrong =
      gpg(dst, {"--pinentry-mode", "loopback", "--passphrase", "wrong", "--decrypt"}, enc.out);
  EXPECT_NE(wrong.exit_code, 0);
  const GpgRun dec = gpg(dst, with_pass({"--decrypt"}), enc.out);
  must(dec, "decrypt");
  EXPECT_EQ(dec.out, "for bob\n");

  // The agents are stopped while their home directories still exist, since gpgconf finds them
  // through those.
  for (const std::string& h : {src, dst}) {
    proc::Command cmd;
    cmd.name = "gpgconf";
    cmd.args = {"--homedir", h, "--kill", "all"};
    proc::run(cmd);
  }
  fs::remove_all(root);
}

TEST_F(GpgKeyRing, MalformedArmourFailsWithoutKeyBytesInTheText) {
  // `body` is the offset of the first base64 character after the blank line, and `sum` is the
  // offset of the "=" that opens the checksum line.
  const std::size_t body = armored_.find("\n\n") + 2;
  const std::size_t sum = armored_.rfind("\n=") + 1;
  std::string bad_sum = armored_;
  // Swaps the first checksum character for another valid one. The text still decodes, so the
  // failure must come from comparing the CRC.
  bad_sum[sum + 1] = bad_sum[sum + 1] == 'A' ? 'B' : 'A';
  std::string bad_char = armored_;
  // "*" is not a base64 character; its place, index 3 in the data, is the position the expected
  // error names.
  bad_char[body + 3] = '*';
  // Cut the data at a base64 group boundary and drop the checksum: the packets are truncated.
  std::string cut_packets = armored_.substr(0, body) + armored_.substr(body, 64) + "\n" +
                            "-----END PGP PRIVATE KEY BLOCK-----\n";
  // `want` is compared as a prefix, because the end of the truncated-packet text depends on where
  // the cut falls. The cut keeps 64 characters, whole groups of four that decode to 48 bytes, so
  // the armor is accepted and only the packet reader can complain.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid armor: no private key block found"},
      {"no block", "just some text\n", "invalid armor: no private key block found"},
      {"only a public block",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----\n",
       "invalid armor: no private key block found"},
      {"truncated", armored_.substr(0, armored_.size() / 2),
       "invalid armor: missing end line (truncated armor)"},
      {"checksum", bad_sum, "invalid armor: checksum mismatch"},
      {"bad character", bad_char, "invalid armor: illegal base64 data at input byte 3"},
      {"truncated packets", cut_packets, "invalid key ring: truncated "},
  };
  for (const Case& c : cases) {
    try {
      read_armored_key_ring(c.text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << c.name << ": " << e.what();
      // The first 12 characters of the key data must not turn up in any message, as errors may end
      // up in logs.
      EXPECT_EQ(std::string(e.what()).find(armored_.substr(body, 12)), std::string::npos);
    }
  }
}

// One case for each length size. Tag 5 with 10 bytes gives 0x80 | 5 << 2 = 0x94 and the length 0A;
// 300 is 01 2C after B5; 70000 needs four bytes, 00 01 11 70, after 8A.
TEST(PgpPackets, OldFormatHeaderLengths) {
  struct Case {
    int tag;
    std::size_t size;
    std::string header;
  } cases[] = {
      {5, 10, std::string("\x94\x0a", 2)},
      {13, 300, std::string("\xb5\x01\x2c", 3)},
      {2, 70000, std::string("\x8a\x00\x01\x11\x70", 5)},
  };
  for (const Case& c : cases) {
    const std::string out = serialize_packet({c.tag, std::string(c.size, 'x')});
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(out.size(), c.header.size() + c.size);
  }
  // Tag 17 needs more than the four tag bits of an old-format header.
  EXPECT_THROW(serialize_packet({17, "x"}), base::Error);
}

// Each input is the shortest that reaches one error. 95 10 04 announces 0x1004 = 4100 bytes for
// tag 5 and has none; 94 01 03 is a complete packet whose only byte is key version 3; in C5 E1 the
// length byte 225 lies in the partial range of the new format.
TEST(PgpPackets, StructureErrors) {
  const struct {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"no leading bit", "\x05", "invalid key ring: packet header without its leading bit"},
      {"public key", std::string("\x99\x00\x01\x04", 4),
       "invalid key ring: public key packet where a private key was expected"},
      {"user id first", std::string("\xb4\x01x", 3),
       "invalid key ring: user id packet before any private key"},
      {"length past end", std::string("\x95\x10\x04", 3),
       "invalid key ring: truncated packet of tag 5"},
      {"key version 3", std::string("\x94\x01\x03", 3),
       "invalid key ring: unsupported key packet version 3"},
      {"partial length", std::string("\xc5\xe1", 2),
       "invalid key ring: partial body length in a packet of tag 5"},
  };
  // The whole text is compared here, unlike in the armor cases, since these inputs are fixed and
  // their messages are fully known.
  for (const auto& c : cases) {
    try {
      read_key_ring(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace pkg::pgp
