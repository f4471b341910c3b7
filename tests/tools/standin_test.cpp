// The stand-ins' own contract: refusals of what they do not understand, and the outputs other
// modules rely on (schema inspection, the images lock, a tolvan.yml in the working folder).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/fetch/testing.h"
#include "proc/process.h"
#include "yaml/yaml.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pkg::testing::TempDir;

// What one tool process left behind. The code starts at -1, so a ToolRun that was never filled in
// cannot pass for a run that exited with 0.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Starts the tool by its full path below standin_bin(), so PATH plays no part in finding it, and
// waits for it to end. It asserts nothing itself: each test judges the exit code and the two
// captured streams.
ToolRun run(const std::string& tool, std::vector<std::string> args, const std::string& dir = "",
            std::optional<std::string> in = std::nullopt,
            std::optional<std::vector<std::string>> env = std::nullopt) {
  ToolRun r;
  // Both writers append into r, so r has to stay alive and in place until proc::run has returned.
  proc::Command c{.name = pkg::testing::standin_bin() + "/" + tool,
                  .args = std::move(args),
                  .dir = dir,
                  .env = std::move(env),
                  .stdin_data = std::move(in),
                  .stdout_writer = proc::append_to(r.out),
                  .stderr_writer = proc::append_to(r.err)};
  r.code = proc::run(c).exit_code;
  return r;
}

// The tools share one prepared folder, whose files are just valid enough for each command line to
// reach the refusal it is meant to provoke.
TEST(Standins, RefuseWhatTheyDoNotUnderstand) {
  TempDir dir;
  dir.write("t.yml", "a: 1\n");
  dir.write("chart/Chart.yaml", "name: c\n");
  dir.write("chart/templates/x.yaml", "a: {{ include \"x\" . }}\n");
  dir.write("main.cue", "a: 1\n");
  dir.write("cfg.yml", "{}\n");
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string error;  // part of the standard error
  };
  // Each row ends at a particular check. In the first, tolvan's argument loop consumes "-f" and
  // "-", then stops at "--yes" before standard input is read, so no config is needed. In the
  // second, "pull" fails the test of the first argument.
  const std::vector<Case> cases = {
      {"tolvan", {"sync", "-f", "-", "--yes"}, "unknown argument --yes"},
      {"tolvan", {"pull"}, "expected the command sync"},
      {"zub", {"-f", dir.file("t.yml"), "--strict"}, "unknown argument --strict"},
      {"zub", {"-f", dir.file("t.yml"), "--file-mark", "t.yml:type=text"}, "not understood"},
      {"brek", {"-f", dir.file("t.yml"), "--build=true"}, "unknown argument --build=true"},
      {"helm", {"install", "x", dir.file("chart")}, "expected: template"},
      {"helm", {"template", "x", dir.file("chart"), "--namespace", "n"}, "not understood"},
      {"cue", {"eval", "."}, "expected: export --out yaml"},
      {"cue", {"export", "--out", "yaml", dir.file("main.cue"), "-t", "x"}, "unknown argument -t"},
      {"sops", {"--decrypt", dir.file("t.yml")}, "expected: --config=FILE --decrypt FILE"},
      {"sops",
       {"--config=" + dir.file("cfg.yml"), "--decrypt", dir.file("t.yml")},
       "not an encrypted file"},
  };
  for (const auto& c : cases) {
    // The last argument is an empty standard input, so a tool that does read it gets the end of
    // input.
    ToolRun r = run(c.tool, c.args, dir.path(), "");
    // EXPECT rather than ASSERT lets the remaining rows run after one fails; the tool name and
    // expected text printed here tell which row it was.
    EXPECT_EQ(r.code, 1) << c.tool << " " << c.error;
    EXPECT_TRUE(r.err.starts_with(c.tool + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// The first run turns the schema alone into OpenAPI. The later runs use the same folder with a
// template added, and take their values from a second folder so that these are not read as
// templates.
TEST(Standins, ZubInspectsTheSchemaAsOpenAPI) {
  TempDir dir;
  // Each default also fixes a type: "app" gives string, 1 integer, 0.5 number, and [80] an array
  // whose items are integers. Only name and tls.enabled carry a description.
  dir.write("schema.yml",
            "#@data/values-schema\n---\n#@schema/desc \"The name\"\nname: app\nreplicas: 1\n"
            "ratio: 0.5\nports: [80]\ntls:\n  #@schema/desc \"Serve TLS\"\n  enabled: false\n");
  ToolRun r = run("zub", {"--data-values-schema-inspect", "--output=openapi-v3", "-f", dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = yaml::parse(r.out);
  EXPECT_EQ(doc["openapi"], "3.0.0");
  json dv = doc["components"]["schemas"]["dataValues"];
  EXPECT_EQ(dv["type"], "object");
  EXPECT_EQ(dv["additionalProperties"], false);
  // This compares the whole object, so an extra key in the property would fail the test as well as
  // a missing one.
  EXPECT_EQ(dv["properties"]["name"],
            (json{{"type", "string"}, {"default", "app"}, {"description", "The name"}}));
  EXPECT_EQ(dv["properties"]["tls"]["properties"]["enabled"]["description"], "Serve TLS");
  // The description belongs to the key right below its annotation and must not carry over to the
  // next one.
  EXPECT_FALSE(dv["properties"]["replicas"].contains("description"));
  EXPECT_EQ(dv["properties"]["replicas"]["type"], "integer");
  EXPECT_EQ(dv["properties"]["ratio"]["type"], "number");
  EXPECT_EQ(dv["properties"]["ports"]["items"]["type"], "integer");
  EXPECT_EQ(dv["properties"]["tls"]["properties"]["enabled"]["default"], false);

  // Values against the schema: declared ones override, undeclared ones fail.
  TempDir values;
  // Added only now, so that the inspection above saw nothing but the schema.
  dir.write("t.yml", "name: (@= data.values.name @)\nr: (@= data.values.replicas @)\n");
  values.write("v.yml", "replicas: 3\n");
  values.write("bad.yml", "other: 1\n");
  ToolRun ok = run("zub", {"-f", dir.path(), "--data-values-file", values.file("v.yml")});
  ASSERT_EQ(ok.code, 0) << ok.err;
  // The name comes from the schema's default, while the values file replaces the default 1 of
  // replicas with 3.
  EXPECT_EQ(ok.out, "name: app\nr: 3\n");
  ToolRun bad = run("zub", {"-f", dir.path(), "--data-values-file", values.file("bad.yml")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Given data value is not declared in schema: other"), std::string::npos);
}

// A tag is resolved to a digest, the digest is resolved again by itself, and last the lock written
// by the first run takes the place of the registry.
TEST(Standins, BrekResolvesThroughTheRegistryAndWritesTheLock) {
  TempDir registry;
  // The path reads as authority registry.local, repository app and tag 2.0.0, with f as the only
  // file of the image.
  registry.write("registry.local/app/2.0.0/f", "x");
  TempDir dir;
  // The same reference appears at two depths, to show that nested image keys are found and that
  // both get the same digest.
  dir.write("d.yml",
            "image: registry.local/app:2.0.0\nother:\n  image: registry.local/app:2.0.0\n");
  auto env = proc::extend_env(proc::inherit_env(), {"STANDIN_REGISTRY_DIR=" + registry.path()});
  ToolRun r = run("brek", {"-f", dir.path(), "--hurlex-lock-output", dir.file("lock/images.yml")},
                  "", std::nullopt, env);
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = yaml::parse(r.out);
  std::string resolved = doc["image"];
  EXPECT_TRUE(resolved.starts_with("registry.local/app@sha256:")) << resolved;
  EXPECT_EQ(doc["other"]["image"], resolved);
  json lock = yaml::parse(pkg::testing::read(dir.file("lock/images.yml")));
  EXPECT_EQ(lock["kind"], "ImagesLock");
  // Two uses of one reference make a single lock entry. The size is asserted before the entry is
  // indexed.
  ASSERT_EQ(lock["images"].size(), 1u);
  EXPECT_EQ(lock["images"][0]["image"], resolved);
  EXPECT_EQ(lock["images"][0]["annotations"]["brek.r7mq.io/id"], "registry.local/app:2.0.0");
  // The digest addresses the same content.
  dir.write("e.yml", "image: " + resolved + "\n");
  // Only e.yml is passed, not the folder, so neither d.yml nor the lock written below it takes
  // part in this run.
  ToolRun again = run("brek", {"-f", dir.file("e.yml")}, "", std::nullopt, env);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(yaml::parse(again.out)["image"], resolved);
  dir.write("f.yml", "image: registry.local/app:9.9.9\n");
  // The registry holds only tag 2.0.0, so a reference to 9.9.9 cannot be resolved and must not
  // pass through unchanged.
  EXPECT_EQ(run("brek", {"-f", dir.file("f.yml")}, "", std::nullopt, env).code, 1);
  // A lock among the inputs is used, not emitted: its image stands for the locked reference even
  // when the registry no longer has it.
  TempDir empty;
  // With an empty registry, only the lock can supply the digest, so a successful run proves that
  // the lock was used.
  auto bare = proc::extend_env(proc::inherit_env(), {"STANDIN_REGISTRY_DIR=" + empty.path()});
  ToolRun locked = run("brek", {"-f", "-", "-f", dir.file("lock/images.yml")}, "",
                       "kind: Pod\nimage: registry.local/app:2.0.0\n", bare);
  ASSERT_EQ(locked.code, 0) << locked.err;
  // The lock document is missing from the output, and the keys come out sorted: image stands
  // before kind although the input had them the other way round.
  EXPECT_EQ(locked.out, "image: " + resolved + "\nkind: Pod\n");
}

// The config is named by a relative path and its directories are relative too, so each run is
// started inside the test folder.
TEST(Standins, TolvanSyncsAConfigFileAndRefusesUnknownKeys) {
  TempDir dir;
  dir.write("src/a.yml", "a: 1\n");
  dir.write("src/skip.txt", "x\n");
  // read_input writes the parsed config back and demands an equal document, so the text here has
  // to hold exactly the keys and values that come out of that round trip.
  dir.write("tolvan.yml",
            "apiVersion: tolvan.r7mq.io/v1alpha1\nkind: Config\nminimumRequiredVersion: \"\"\n"
            "directories:\n- path: upstream\n  contents:\n  - path: .\n    directory:\n"
            "      path: src\n    includePaths: [\"**/*.yml\"]\n");
  ToolRun r = run("tolvan", {"sync", "-f", "tolvan.yml"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(pkg::testing::read(dir.file("upstream/a.yml")), "a: 1\n");
  EXPECT_FALSE(fs::exists(dir.file("upstream/skip.txt")));

  dir.write("bad.yml",
            "apiVersion: tolvan.r7mq.io/v1alpha1\nkind: Config\nminimumRequiredVersion: \"\"\n"
            "directories:\n- path: upstream\n  contents:\n  - path: .\n    directory:\n"
            "      path: src\n    unknownKey: 1\n");
  ToolRun bad = run("tolvan", {"sync", "-f", "bad.yml"}, dir.path());
  EXPECT_EQ(bad.code, 1);
  // unknownKey does not survive the round trip in read_input, so the comparison there fails and
  // nothing is synced.
  EXPECT_NE(bad.err.find("not understood"), std::string::npos) << bad.err;
  dir.write("up.yml",
            "apiVersion: tolvan.r7mq.io/v1alpha1\nkind: Config\nminimumRequiredVersion: \"\"\n"
            "directories:\n- path: ../up\n  contents:\n  - path: .\n    inline: {}\n");
  // The path "../up" still begins with ".." after normalising, so it is refused before any folder
  // is removed or created.
  EXPECT_EQ(run("tolvan", {"sync", "-f", "up.yml"}, dir.path()).code, 1);
}

// Serves one file over HTTP on a loopback port, for `requests` connections.
class OneFileServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // until accept is called, the connection waits in the backlog.
  OneFileServer(std::string body, int requests) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // The port was left at 0, which lets the kernel choose a free one; getsockname reads back the
    // number that url() needs.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this, requests] {
      for (int i = 0; i < requests; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failing accept ends the thread. This is also its way out when the server is destroyed
        // before all the requests have come.
        if (c < 0) return;
        char buf[4096];
        std::string request;
        // The header may arrive in several pieces, so reading goes on until the blank line that
        // ends it, or until the client closes or an error occurs.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // Stored before the response is sent, so it is complete by the time the client has its
        // answer. Tests read it after the tool has exited.
        last_request = request;
        // The requested path is ignored and the same body goes out each time. The length counts
        // bytes, so binary archives work too.
        std::string response =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
        ::write(c, response.data(), response.size());
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread still blocked in accept; the jthread member joins it after this
  // body has run.
  ~OneFileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // The name does not matter to the server, but tolvan decides by its ending whether to unpack the
  // download.
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::string last_request;

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Declared last so that it is destroyed, and thereby joined, first, while the body and
  // last_request that the thread uses still exist.
  std::jthread thread_;
};

// The server allows two connections, one for each sync below; the second is used up although that
// run fails, because the digest can only be checked after the download.
TEST(Standins, TolvanDownloadsOverLoopbackHttpAndChecksTheDigest) {
  TempDir src;
  src.write("pkg/config/app.yml", "a: 1\n");
  TempDir archive;
  // Packing "." from inside pkg keeps that folder's name out of the archive, so the entries start
  // at config/.
  proc::Command make{.name = "tar",
                     .args = {"-czf", archive.file("c.tgz"), "-C", src.file("pkg"), "."}};
  ASSERT_TRUE(proc::run(make).success());
  std::string body = pkg::testing::read(archive.file("c.tgz"));
  OneFileServer server(body, 2);
  TempDir dir;
  // Builds the input stream with a given digest: a Secret followed by a Config whose http source
  // refers to it by name.
  auto doc = [&](const std::string& sha) {
    return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: cred\ndata:\n  username: dXNlcg==\n"
           "  password: cGFzcw==\n---\n"
           "apiVersion: tolvan.r7mq.io/v1alpha1\nkind: Config\nminimumRequiredVersion: \"\"\n"
           "directories:\n- path: \"0\"\n  contents:\n  - path: .\n    http:\n      url: " +
           server.url("c.tgz") + "\n      sha256: \"" + sha +
           "\"\n      secretRef:\n        name: cred\n";
  };
  // The digest of the download as sha256sum gives it.
  proc::Command sum{.name = "sha256sum", .args = {archive.file("c.tgz")}};
  std::string sum_out;
  sum.stdout_writer = proc::append_to(sum_out);
  ASSERT_TRUE(proc::run(sum).success());
  // sha256sum prints the 64 hex digits first and the file name after them.
  std::string sha = sum_out.substr(0, 64);
  // The environment holds nothing but the cache folder, which tolvan requires to be an absolute
  // path.
  ToolRun ok = run("tolvan", {"sync", "-f", "-", "--lock-file", "/dev/null"}, dir.path(), doc(sha),
                   std::vector<std::string>{"TOLVAN_CACHE_DIR=" + dir.file("cache")});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(pkg::testing::read(dir.file("0/config/app.yml")), "a: 1\n");
  // The header shows that the secret's two values were decoded, joined with a colon and sent as
  // basic authentication.
  EXPECT_NE(server.last_request.find("Authorization: Basic dXNlcjpwYXNz"), std::string::npos)
      << server.last_request;
  ToolRun bad = run("tolvan", {"sync", "-f", "-"}, dir.path(), doc(std::string(64, '0')),
                    std::vector<std::string>{});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("sha256 of"), std::string::npos) << bad.err;
}

}  // namespace
