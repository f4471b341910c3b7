// Stand-in `sops`: "--config=FILE --decrypt FILE". The encrypted file format is this stand-in's
// own (see README.md); decryption is done by Debian's gpg (GNUPGHOME holding secring.gpg) or age
// (SOPS_AGE_KEY_FILE).

#include <filesystem>

#include "standin_support.h"
#include "yaml/yaml.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

std::string decrypt_pgp(const std::string& armored) {
  const char* home = std::getenv("GNUPGHOME");
  if (home == nullptr || !*home) fail("GNUPGHOME is not set");
  std::string ring = std::string(home) + "/secring.gpg";
  if (!fs::is_regular_file(ring)) fail("no secring.gpg in GNUPGHOME");
  // A private gpg home of our own: the key ring is imported there (which checks every packet and
  // signature of it), used once, and removed with the agent stopped.
  standin::TempDir own("sops-gpg-");
  fs::permissions(own.path(), fs::perms::owner_all);
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GNUPGHOME=" + own.path(), "LANG=C"};
  struct AgentStop {
    std::vector<std::string> env;
    ~AgentStop() {
      try {
        standin::run_tool("gpgconf", {"--kill", "gpg-agent"}, std::nullopt, "", env);
      } catch (...) {
      }
    }
  } stop{env};
  standin::run_tool("gpg", {"--batch", "--quiet", "--import", ring}, std::nullopt, "", env);
  return standin::run_tool("gpg", {"--batch", "--quiet", "--decrypt"}, armored, "", env);
}

std::string decrypt_age(const std::string& armored) {
  const char* key = std::getenv("SOPS_AGE_KEY_FILE");
  if (key == nullptr || !*key) fail("SOPS_AGE_KEY_FILE is not set");
  return standin::run_tool("age", {"--decrypt", "-i", key}, armored);
}

int sops_main(const std::vector<std::string>& args) {
  if (args.size() != 3 || !args[0].starts_with("--config=") || args[1] != "--decrypt") {
    fail("expected: --config=FILE --decrypt FILE");
  }
  std::string config = args[0].substr(9);
  try {
    Json c = yaml::parse(standin::read_file(config));
    if (!c.is_object()) fail("config " + config + " is not a mapping");
  } catch (const standin::Failure&) {
    throw;
  } catch (const std::exception& e) {
    fail("config " + config + ": " + e.what());
  }
  Json doc;
  try {
    doc = yaml::parse(standin::read_file(args[2]));
  } catch (const std::exception& e) {
    fail(args[2] + ": " + e.what());
  }
  if (!doc.is_object() || !doc.contains("sops_standin") || !doc["sops_standin"].is_object()) {
    fail(args[2] + ": not an encrypted file");
  }
  const Json& enc = doc["sops_standin"];
  std::string method = enc.value("method", "");
  std::string data = enc.value("data", "");
  std::string plain;
  if (method == "pgp")
    plain = decrypt_pgp(data);
  else if (method == "age")
    plain = decrypt_age(data);
  else
    fail(args[2] + ": unknown method " + method);
  std::fwrite(plain.data(), 1, plain.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("sops", argc, argv, sops_main); }
