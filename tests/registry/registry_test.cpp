// The sandbox's registry: started on a free loopback port, reachable by a real OCI client (skopeo)
// for pushes and pulls, its address written beside the kubeconfig, and gone after stop.

#include "sandbox/registry.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "proc/process.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

// Whether something listens at "127.0.0.1:PORT".
bool accepts(const std::string& address) {
  return sandbox::accepts_on_loopback(std::stoi(address.substr(address.rfind(':') + 1)));
}

// An OCI image layout with one uncompressed layer made of `layer_tar`, tagged `tag`.
void write_layout(const fs::path& dir, const std::string& layer_tar, const std::string& tag) {
  // An ofstream creates no directories and reports nothing when it can't open its file, so the
  // directory has to exist before the first blob.
  fs::create_directories(dir / "blobs" / "sha256");
  // Stores bytes under their own digest and returns the descriptor that the parent document
  // embeds. Children therefore come first: config and layer, then the manifest that holds their
  // digests, then the index.
  auto blob = [&](const std::string& bytes) {
    std::string d = sha256_hex(bytes);
    std::ofstream(dir / "blobs" / "sha256" / d, std::ios::binary) << bytes;
    return json{{"digest", "sha256:" + d}, {"size", bytes.size()}};
  };
  json config =
      blob(R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
  config["mediaType"] = "application/vnd.oci.image.config.v1+json";
  json layer = blob(layer_tar);
  layer["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
  // The manifest is dumped once and that one string is both hashed and stored. Dumping it
  // separately for each use would tie the digest to two texts staying equal.
  json manifest = blob(json{{"schemaVersion", 2},
                            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                            {"config", config},
                            {"layers", json::array({layer})}}
                           .dump());
  manifest["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  // skopeo finds the manifest by this annotation: the "v1" in "oci:DIR:v1" is compared with it.
  manifest["annotations"] = {{"org.opencontainers.image.ref.name", tag}};
  std::ofstream(dir / "index.json") << json{{"schemaVersion", 2}, {"manifests", {manifest}}}.dump();
  std::ofstream(dir / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("registry-e2e-" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left behind; removing a path that
    // isn't there is no error.
    fs::remove_all(dir_);
    // The config level survives the push, which is why the fetched file is later looked for under
    // config/cm.yml.
    fs::create_directories(dir_ / "content" / "config");
    std::ofstream(dir_ / "content" / "config" / "cm.yml") << "kind: ConfigMap\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RegistryTest, PushAndPullThroughARealClient) {
  sandbox::Registry registry({.address_file = (dir_ / "registry-address").string()});
  registry.start();
  ASSERT_TRUE(registry.address().starts_with("127.0.0.1:")) << registry.address();
  EXPECT_EQ(base::read_file((dir_ / "registry-address").string()), registry.address() + "\n");

  // With -C the archived names are relative to content, and layer.tar lies beside that directory,
  // so tar doesn't pack its own output.
  e2e::Result tar = e2e::run(
      "tar", {"-C", (dir_ / "content").string(), "-cf", (dir_ / "layer.tar").string(), "."});
  ASSERT_EQ(tar.status, 0) << tar.describe();
  write_layout(dir_ / "layout", base::read_file((dir_ / "layer.tar").string()), "v1");

  std::string ref = registry.address() + "/packages/web:1.0.0";
  e2e::Result push = e2e::run(
      "skopeo", {"copy", "--dest-tls-verify=false", "--digestfile", (dir_ / "digest").string(),
                 "oci:" + (dir_ / "layout").string() + ":v1", "docker://" + ref});
  ASSERT_EQ(push.status, 0) << push.describe();
  // This text is compared whole with skopeo's Digest field and joined into a reference below, so
  // it has to be the bare digest without a newline.
  std::string digest = base::read_file((dir_ / "digest").string());
  EXPECT_TRUE(digest.starts_with("sha256:")) << digest;

  // The pushed manifest comes back by tag and by digest, with our layer in it.
  e2e::Result inspect = e2e::run("skopeo", {"inspect", "--tls-verify=false", "docker://" + ref});
  ASSERT_EQ(inspect.status, 0) << inspect.describe();
  EXPECT_EQ(json::parse(inspect.out)["Digest"], digest);
  // Asking by digest ties the pull to the exact manifest that was pushed, whatever the tag names
  // by then.
  e2e::Result pull =
      e2e::run("skopeo", {"copy", "--src-tls-verify=false",
                          "docker://" + registry.address() + "/packages/web@" + digest,
                          "dir:" + (dir_ / "pulled").string()});
  ASSERT_EQ(pull.status, 0) << pull.describe();
  EXPECT_TRUE(fs::exists(dir_ / "pulled" / "manifest.json"));

  std::string address = registry.address();
  registry.stop();
  EXPECT_FALSE(fs::exists(dir_ / "registry-address"));
  // The reference still names the old port. Zero retries make the refused connection the final
  // answer.
  e2e::Result gone = e2e::run(
      "skopeo", {"inspect", "--tls-verify=false", "--retry-times", "0", "docker://" + ref});
  EXPECT_NE(gone.status, 0) << "the registry still answers at " << address;
}

// The stand-ins on PATH, without a directory registry: they use the OCI registry on loopback.
e2e::RunOptions standins(const fs::path& cwd, std::optional<std::string> input = std::nullopt) {
  std::string path = std::string(JEX_BINARY_DIR) + "/tests/tools/bin:" + std::getenv("PATH");
  return {.env = {"PATH=" + path},
          .unset = {"STANDIN_REGISTRY_DIR"},
          .cwd = cwd.string(),
          .stdin_data = std::move(input)};
}

// The reference printed by the first push, with its digest, is the value the second push and the
// tag resolution are measured against.
TEST_F(RegistryTest, StandInsPushFetchAndResolveThroughIt) {
  sandbox::Registry registry({});
  registry.start();
  std::string bundle = registry.address() + "/packages/web";
  std::string bin = std::string(JEX_BINARY_DIR) + "/tests/tools/bin/";

  e2e::Result push =
      e2e::run(bin + "hurlex",
               {"push", "-b", bundle + ":1.0.0", "-f", (dir_ / "content").string(), "--tty=true"},
               standins(dir_));
  ASSERT_EQ(push.status, 0) << push.describe();
  // "Pushed '" is 8 characters long, so the reference starts at at + 8 and runs up to the next
  // quote.
  auto at = push.out.find("Pushed '" + bundle + "@sha256:");
  ASSERT_NE(at, std::string::npos) << push.out;
  std::string pushed = push.out.substr(at + 8, push.out.find('\'', at + 8) - at - 8);
  // The same content pushed again has the same digest.
  e2e::Result again =
      e2e::run(bin + "hurlex",
               {"push", "-b", bundle + ":1.0.1", "-f", (dir_ / "content").string(), "--tty=true"},
               standins(dir_));
  ASSERT_EQ(again.status, 0) << again.describe();
  EXPECT_NE(again.out.find(pushed), std::string::npos) << again.out;

  // tolvan fetches the newest tag that the constraint allows, with the pushed files.
  fs::create_directories(dir_ / "target");
  // Path "0" is taken from the working directory, so the files land in target/0. Both tags pushed
  // so far, 1.0.0 and 1.0.1, satisfy the constraint and hold the same content.
  std::string config =
      "apiVersion: tolvan.r7mq.io/v1alpha1\nkind: Config\nminimumRequiredVersion: \"\"\n"
      "directories:\n- path: \"0\"\n  contents:\n  - path: .\n    hurlexBundle:\n"
      "      image: " +
      bundle +
      "\n      tagSelection:\n        semver:\n"
      "          constraints: \">=1.0.0\"\n";
  e2e::Result sync = e2e::run(bin + "tolvan", {"sync", "-f", "-", "--lock-file", "/dev/null"},
                              standins(dir_ / "target", config));
  ASSERT_EQ(sync.status, 0) << sync.describe();
  EXPECT_EQ(base::read_file((dir_ / "target" / "0" / "config" / "cm.yml").string()),
            "kind: ConfigMap\n");

  // brek resolves a tag to the pushed digest.
  std::ofstream(dir_ / "images.yml") << "image: " << bundle << ":1.0.0\n";
  e2e::Result resolve =
      e2e::run(bin + "brek", {"-f", (dir_ / "images.yml").string()}, standins(dir_));
  ASSERT_EQ(resolve.status, 0) << resolve.describe();
  EXPECT_EQ(resolve.out, "image: " + pushed + "\n");

  // Registries elsewhere are never contacted.
  e2e::Result outside = e2e::run(
      bin + "hurlex",
      {"push", "-b", "registry.example.com/x:1", "-f", (dir_ / "content").string(), "--tty=true"},
      standins(dir_));
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("not a registry on this machine"), std::string::npos)
      << outside.describe();
}

TEST_F(RegistryTest, MissingProgramIsAClearError) {
  sandbox::Registry registry({.program = "no-such-registry-program"});
  try {
    registry.start();
    // Reached only if start returns normally; without it the test would pass with nothing checked.
    ADD_FAILURE() << "started";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-registry-program"), std::string::npos)
        << e.what();
  }
}

TEST_F(RegistryTest, TheSandboxProgramRunsOneWithItsFlag) {
  // Started as a user starts it: the address on the second line and in the file beside the
  // kubeconfig.
  std::string kubeconfig = (dir_ / "kubeconfig").string();
  std::string out;
  proc::Command command;
  command.name = e2e::bin("sandbox");
  command.args = {"--kubeconfig", kubeconfig, "--registry"};
  std::mutex mu;
  // Output arrives on the runner's side while the test polls, hence the lock. The string and the
  // mutex are declared before the runner, so they outlive its join.
  command.stdout_writer = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
  };
  std::jthread runner([&] { proc::run(command); });
  // However the test ends, the sandbox is told to stop before the runner is joined.
  struct Stopper {
    // Locals are destroyed in reverse order, so this runs before the runner's destructor joins.
    // The other way round, the join would wait for a process nobody had told to end. The
    // kubeconfig path holds this test's process id, which keeps the pattern from matching other
    // sandboxes.
    std::string pattern;
    ~Stopper() { e2e::run("pkill", {"-TERM", "-f", pattern}); }
  } stopper{kubeconfig};
  std::string address;
  // At most 300 rounds of 50 ms, about 15 seconds, for the program to come up.
  for (int i = 0; i < 300 && address.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    auto at = out.find("registry: ");
    auto end = out.find('\n', at);
    if (at != std::string::npos && end != std::string::npos)
      address = out.substr(at + 10, end - at - 10);
  }
  ASSERT_FALSE(address.empty()) << out;
  EXPECT_TRUE(out.starts_with("https://127.0.0.1:")) << out;
  EXPECT_EQ(base::read_file((dir_ / "registry-address").string()), address + "\n");
  EXPECT_TRUE(accepts(address));

  // Interrupted as a user would: the registry ends with the sandbox.
  e2e::Result term = e2e::run("pkill", {"-TERM", "-f", kubeconfig});
  EXPECT_EQ(term.status, 0) << term.describe();
  // The join returns once the process has ended, so the file and the port are looked at after its
  // clean-up, not during it.
  runner.join();
  EXPECT_FALSE(fs::exists(dir_ / "registry-address"));
  EXPECT_FALSE(accepts(address)) << "the registry outlived the sandbox at " << address;
}

}  // namespace
