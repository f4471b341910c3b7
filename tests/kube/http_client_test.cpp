// The HTTP client against a local HTTPS API server: requests and error texts, a server URL with a
// path, every way to authenticate, TLS verification, watches, the informer's reconnects and
// relists, 429 answers and the one retry budget, rate limits, time-outs, stalled servers, stop
// requests, and that credentials never reach the request log.
#include "kube/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <tuple>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "connect_proxy.h"
#include "kube/errors.h"
#include "kube/exec_plugin.h"
#include "kube/informer.h"
#include "kube/internal.h"
#include "kube/kubeconfig.h"
#include "kube/retry.h"
#include "kube/retrying_client.h"
#include "kube/test_support.h"
#include "kube/typed.h"
#include "pki.h"
#include "sandbox/server.h"

namespace kube {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TestPki;

// Made on first use and then shared by the tests of this program, so a server and a client built
// at different times still agree on the same authorities and keys.
const TestPki& pki() {
  static const TestPki p = testing::make_test_pki();
  return p;
}

// The sandbox with the test key material: a server certificate for "localhost", client
// certificates of the test CA accepted for "alice", a fixed token and basic auth.
class TestServer : public sandbox::Server {
 public:
  // The options come from a static function because the base class needs them before this object
  // exists. The watch history bounds how many past changes a watch can resume from; the tests that
  // need a 410 pass 2 or 3.
  explicit TestServer(std::size_t watch_history = 1000, std::string path_prefix = "")
      : sandbox::Server(options(watch_history, std::move(path_prefix))) {
    start();
  }
  ~TestServer() {
    // The test thread's kept-alive connection would hold a server worker until its idle timeout.
    close_idle_connections();
  }

 private:
  static sandbox::Options options(std::size_t watch_history, std::string path_prefix) {
    sandbox::Options o;
    o.host = "localhost";
    o.watch_history = watch_history;
    o.path_prefix = std::move(path_prefix);
    o.tls.server_cert_pem = pki().server.cert_pem;
    o.tls.server_key_pem = pki().server.key_pem;
    o.tls.ca_pem = pki().ca.cert_pem;
    // The CA that vouches for the server is also the one accepted for clients, so pki().client
    // gets in and pki().stranger does not.
    o.tls.client_ca_pem = pki().ca.cert_pem;
    o.auth.tokens = {"sandbox-token"};
    o.auth.username = "admin";
    o.auth.password = "correct horse";
    o.auth.client_cn = "alice";
    return o;
  }
};

// A config that works as it stands, with the token as its credential. Tests of other methods clear
// the token first, because a token next to a username is refused. The high rate limits keep the
// client's own throttling out of tests that measure something else.
RestConfig config_for(const sandbox::Server& server) {
  RestConfig config;
  config.host = server.url();
  config.ca_data = pki().ca.cert_pem;
  config.bearer_token = "sandbox-token";
  config.qps = 1000;
  config.burst = 1000;
  return config;
}

json config_map(const std::string& name, json data = json::object(), json labels = json::object()) {
  json object = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", name}}},
                 {"data", std::move(data)}};
  if (!labels.empty()) object["metadata"]["labels"] = std::move(labels);
  return object;
}

// Lets a test compare a failure's text in one expression. When nothing is thrown, the marker text
// makes the comparison fail readably; exceptions other than base::Error pass through to the test
// framework.
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "<no error>";
}

std::string testing_join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "; ";
  return out;
}

// Polls until `done` holds or two seconds pass.
template <typename F>
bool eventually(F&& done) {
  // The steady clock is not moved by changes of the system time. The condition is tried once more
  // after the deadline, so one that came true during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The steps build on each other: "web" and "db" are created first, the selectors tell them apart
// by label and name, the second creation of "db" needs the first one still there, and only then is
// "db" removed. Inserting or moving a step can change the counts and errors that follow.
TEST(HttpClient, ResourceOperationsAndErrorTexts) {
  TestServer server;
  auto client = new_http_client(config_for(server));
  CoreV1Client core(client);
  ResourcePtr maps = core.config_maps("default");

  json created = maps->create(config_map("web", {{"a", "1"}}, {{"app", "web"}}));
  EXPECT_EQ(object_name(created), "web");
  EXPECT_FALSE(object_resource_version(created).empty());
  maps->create(config_map("db", {}, {{"app", "db"}}));

  EXPECT_EQ(maps->get("web")["data"]["a"], "1");
  json list = maps->list();
  EXPECT_EQ(list["items"].size(), 2u);
  EXPECT_FALSE(list["metadata"]["resourceVersion"].get<std::string>().empty());
  EXPECT_EQ(maps->list({.label_selector = "app in (web)"})["items"].size(), 1u);
  EXPECT_EQ(maps->list({.field_selector = "metadata.name=db"})["items"][0]["metadata"]["name"],
            "db");
  EXPECT_EQ(core.config_maps("")->list()["items"].size(), 2u);  // all namespaces

  // Optimistic concurrency: an update from a stale copy is refused with the server's text.
  json stale = created;
  // Both copies start with the version from the creation. The first update still matches what the
  // server holds and moves it on, so the stale copy now carries an old version and its update must
  // be refused.
  created["data"]["a"] = "2";
  json updated = maps->update(created);
  EXPECT_EQ(updated["data"]["a"], "2");
  stale["data"]["a"] = "3";
  base::Error conflict("");
  try {
    maps->update(stale);
    ADD_FAILURE() << "stale update accepted";
  } catch (const base::Error& e) {
    conflict = e;
  }
  EXPECT_TRUE(is_conflict(conflict));
  EXPECT_EQ(conflict.message(),
            "Operation cannot be fulfilled on configmaps \"web\": the object has been modified; "
            "please apply your changes to the latest version and try again");

  EXPECT_EQ(error_text([&] { maps->get("nope"); }), "configmaps \"nope\" not found");
  try {
    maps->get("nope");
  } catch (const base::Error& e) {
    // Wrapping adds context to the message but must leave the status reachable, so that callers
    // can still classify an error after adding their own text.
    EXPECT_TRUE(is_not_found(base::wrap(e, "Getting config map: {}")));
    ASSERT_NE(base::find_status(e), nullptr);
    EXPECT_EQ(base::find_status(e)->code, 404);
  }
  try {
    maps->create(config_map("db"));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_already_exists(e));
    EXPECT_EQ(e.message(), "configmaps \"db\" already exists");
  }
  // An empty name would turn the URL into that of the whole collection, and a slash would add a
  // path segment, so neither may be used as a name.
  EXPECT_EQ(error_text([&] { maps->get(""); }), "resource name may not be empty");
  EXPECT_EQ(error_text([&] { maps->get("a/b"); }),
            "invalid resource name \"a/b\": [may not contain '/']");

  // JSON patch and merge patch.
  json patched = maps->patch("web", PatchType::kJson,
                             json::parse(R"([{"op":"add","path":"/data/b","value":"x"}])"));
  EXPECT_EQ(patched["data"]["b"], "x");
  // In a merge patch null means that the key is removed, not that it is set to null.
  patched = maps->patch("web", PatchType::kMerge, json::parse(R"({"data":{"b":null}})"));
  EXPECT_FALSE(patched["data"].contains("b"));
  // A failing patch operation is the server's 422.
  try {
    maps->patch("web", PatchType::kJson, json::parse(R"([{"op":"remove","path":"/data/zzz"}])"));
    ADD_FAILURE() << "patch accepted";
  } catch (const base::Error& e) {
    ASSERT_NE(base::find_status(e), nullptr);
    EXPECT_EQ(base::find_status(e)->code, 422) << e.message();
  }

  maps->remove("db");
  EXPECT_EQ(error_text([&] { maps->get("db"); }), "configmaps \"db\" not found");

  // Status sub-resource of a packaging kind, the token request and discovery.
  PackagingV1Alpha1Client packaging(client);
  ResourcePtr installs = packaging.package_installs("default");
  json pkgi = installs->create({{"apiVersion", "packaging.ostrim.dev/v1alpha1"},
                                {"kind", "PackageInstall"},
                                {"metadata", {{"name", "web"}}},
                                {"spec", {{"serviceAccountName", "web-sa"}}}});
  // This is the object as the server returned it, sent back with a status. The table below uses it
  // once more: creating it again gives the already-exists error.
  pkgi["status"] = {{"friendlyDescription", "Reconciling"}};
  EXPECT_EQ(installs->update_status(pkgi)["status"]["friendlyDescription"], "Reconciling");
  EXPECT_EQ(error_text([&] { installs->get("gone"); }),
            "packageinstalls.packaging.ostrim.dev \"gone\" not found");
  // The Status objects name the object as a real server's do: name, group (not for the core
  // group) and the plural resource as kind.
  for (auto [get, name, group, kind] :
       std::vector<std::tuple<std::function<void()>, std::string, std::string, std::string>>{
           {[&] { installs->get("gone"); }, "gone", "packaging.ostrim.dev", "packageinstalls"},
           {[&] { maps->get("nope"); }, "nope", "", "configmaps"},
           {[&] { installs->create(pkgi); }, "web", "packaging.ostrim.dev", "packageinstalls"}}) {
    try {
      get();
      ADD_FAILURE() << "no error for " << name;
    } catch (const base::Error& e) {
      const base::ApiStatus* status = base::find_status(e);
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->details.name, name);
      EXPECT_EQ(status->details.group, group);
      EXPECT_EQ(status->details.kind, kind);
    }
  }

  // The token below is requested for this account by name, so the account is created first.
  core.service_accounts("default")->create(
      {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "web-sa"}}}});
  json token = core.create_token("default", "web-sa", token_request({}, 7200));
  EXPECT_FALSE(token["status"]["token"].get<std::string>().empty());

  ServerVersion version = DiscoveryClient(client).server_version();
  EXPECT_EQ(version.major, "1");
  EXPECT_EQ(version.git_version, "v1.32.0-sandbox");
  std::vector<std::string> gvs = api_group_versions(*client);
  ASSERT_FALSE(gvs.empty());
  EXPECT_EQ(gvs.front(), "v1");
  EXPECT_NE(std::find(gvs.begin(), gvs.end(), "packaging.ostrim.dev/v1alpha1"), gvs.end());
  EXPECT_NE(std::find(gvs.begin(), gvs.end(), "data.packaging.ostrim.dev/v1alpha1"), gvs.end());
  json resources = client->server_resources("plonctrl.r7mq.io/v1alpha1");
  EXPECT_EQ(resources["groupVersion"], "plonctrl.r7mq.io/v1alpha1");
}

// Each row changes the working config to use one method, sends a list request and compares what
// the server recorded as the caller. The second table does the reverse and expects the same 401
// for each wrong or missing credential.
TEST(HttpClient, EveryAuthenticationMethod) {
  TestServer server;
  TempDir dir;
  // The file ends with a line break that is not part of the token; the row that uses it passes
  // only if the client leaves the break out.
  std::string token_file = dir.write("token", "sandbox-token\n");
  std::string cert_file = dir.write("client.crt", pki().client.cert_pem);
  std::string key_file = dir.write("client.key", pki().client.key_pem);
  std::string ca_file = dir.write("ca.crt", pki().ca.cert_pem);
  // One script serves two rows. With CERT_FILE set it prints a certificate and key, otherwise a
  // token. PEM files have several lines and a JSON string cannot hold raw line breaks, so sed
  // joins the lines with an escaped one and printf adds the last.
  std::string plugin = dir.write("plugin", R"(#!/bin/sh
if [ -n "$CERT_FILE" ]; then
  cert=$(sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/\\n/g' "$CERT_FILE")
  key=$(sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/\\n/g' "$KEY_FILE")
  printf '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"clientCertificateData":"%s\\n","clientKeyData":"%s\\n"}}' "$cert" "$key"
  exit 0
fi
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"sandbox-token","expirationTimestamp":"2100-01-01T00:00:00Z"}}'
)",
                                 std::filesystem::perms::owner_all);
  // Without this, a credential cached by an earlier test could be used instead of running this
  // plugin.
  clear_exec_credential_cache();

  struct Case {
    const char* name;
    std::function<void(RestConfig&)> setup;
    std::string seen;
  };
  std::vector<Case> cases = {
      {"bearer token", [](RestConfig&) {}, "token"},
      {"token file",
       [&](RestConfig& c) {
         c.bearer_token.clear();
         c.bearer_token_file = token_file;
       },
       "token"},
      {"basic auth",
       [](RestConfig& c) {
         c.bearer_token.clear();
         c.username = "admin";
         c.password = "correct horse";
       },
       "basic"},
      {"client certificate data",
       [](RestConfig& c) {
         c.bearer_token.clear();
         c.cert_data = pki().client.cert_pem;
         c.key_data = pki().client.key_pem;
       },
       "cert:alice"},
      {"client certificate files and CA file",
       [&](RestConfig& c) {
         c.bearer_token.clear();
         // With the inline data gone, the server's certificate can be verified only through the
         // file.
         c.ca_data.clear();
         c.ca_file = ca_file;
         c.cert_file = cert_file;
         c.key_file = key_file;
       },
       "cert:alice"},
      {"exec plugin token",
       [&](RestConfig& c) {
         c.bearer_token.clear();
         c.exec = ExecConfig{.command = plugin,
                             .api_version = "client.authentication.k8s.io/v1",
                             .interactive_mode = "Never"};
       },
       "token"},
      {"exec plugin certificate",
       [&](RestConfig& c) {
         c.bearer_token.clear();
         // The variables reach the script through the exec config and make it answer with the
         // certificate. The API version is the one which that branch of the script prints.
         c.exec = ExecConfig{.command = plugin,
                             .env = {{"CERT_FILE", cert_file}, {"KEY_FILE", key_file}},
                             .api_version = "client.authentication.k8s.io/v1beta1",
                             .interactive_mode = "Never"};
       },
       "cert:alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig config = config_for(server);
    c.setup(config);
    // The server's record grows over all rows, so the size taken here shows that the entry read
    // below came from this request.
    size_t before = server.stats().authenticated_as.size();
    json namespaces = new_http_client(config)->resource(gvrs::kNamespaces)->list();
    EXPECT_EQ(namespaces["items"].size(), 3u);
    std::vector<std::string> seen = server.stats().authenticated_as;
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen.back(), c.seen);
  }

  // Wrong or missing credentials, and a certificate from another authority.
  struct Refused {
    const char* name;
    std::function<void(RestConfig&)> setup;
  };
  std::vector<Refused> refused = {
      {"wrong token", [](RestConfig& c) { c.bearer_token = "guess"; }},
      {"no credentials", [](RestConfig& c) { c.bearer_token.clear(); }},
      {"wrong password",
       [](RestConfig& c) {
         c.bearer_token.clear();
         c.username = "admin";
         c.password = "guess";
       }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    RestConfig config = config_for(server);
    r.setup(config);
    try {
      new_http_client(config)->resource(gvrs::kNamespaces)->list();
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      EXPECT_TRUE(is_unauthorized(e));
      EXPECT_EQ(e.message(), "Unauthorized");
    }
  }
  // This certificate comes from an authority that the server does not accept for clients. The
  // check asks for a base::Error and for no particular text.
  RestConfig stranger = config_for(server);
  stranger.bearer_token.clear();
  stranger.cert_data = pki().stranger.cert_pem;
  stranger.key_data = pki().stranger.key_pem;
  EXPECT_THROW(new_http_client(stranger)->resource(gvrs::kNamespaces)->list(), base::Error);

  // The clash is found while the client is being built, before there is a request to send.
  RestConfig both = config_for(server);
  both.username = "admin";
  EXPECT_EQ(error_text([&] { new_http_client(both); }),
            "username/password or bearer token may be set, but not both");
}

// The plugin writes to stderr and exits with 2. The error must give the plugin's full path, the
// exit code and, after a blank line, the install hint from the kubeconfig. The comparison is
// exact, so the plugin's stderr text is not part of the message.
TEST(HttpClient, KubeconfigWithExecPluginFailureNamesThePlugin) {
  TestServer server;
  TempDir dir;
  dir.write("bin/get-token", "#!/bin/sh\necho 'not logged in' >&2\nexit 2\n",
            std::filesystem::perms::owner_all);
  // The command is a relative path, which the expected text shows resolved against the directory
  // of this kubeconfig. The doubled braces are fmt's escape: the file gets {cluster: k, user: u}.
  std::string path =
      dir.write("config", fmt::format(R"(current-context: c
clusters:
- name: k
  cluster:
    server: {}
    certificate-authority-data: {}
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: bin/get-token
      interactiveMode: Never
      installHint: Run 'sandbox login' first.
contexts:
- name: c
  context: {{cluster: k, user: u}}
)",
                                      server.url(), base::base64_encode(pki().ca.cert_pem)));
  clear_exec_credential_cache();
  LoadingRules rules;
  rules.explicit_path = path;
  RestConfig config = ClientConfig::deferred(rules).rest_config();
  std::string text = error_text([&] { new_http_client(config)->resource(gvrs::kNodes)->list(); });
  EXPECT_EQ(text, "getting credentials: exec: executable " + dir.file("bin/get-token") +
                      " failed with exit code 2\n\nRun 'sandbox login' first.");
}

// The script counts its runs in a file. Run 1 gives "revoked", which the server refuses, run 2
// gives the good token, and the same list call succeeds. The second list call reuses that token,
// so the file ends with two lines, not three.
TEST(HttpClient, RejectedExecTokenIsRefreshedOnce) {
  TestServer server;
  TempDir dir;
  // The first run hands out a token the server does not know, later runs a good one.
  std::string plugin = dir.write("plugin", R"sh(#!/bin/sh
echo run >> "$COUNT"
if [ "$(wc -l < "$COUNT" | tr -d ' ')" = 1 ]; then t=revoked; else t=sandbox-token; fi
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s"}}' "$t"
)sh",
                                 std::filesystem::perms::owner_all);
  clear_exec_credential_cache();
  RestConfig config = config_for(server);
  config.bearer_token.clear();
  config.exec = ExecConfig{.command = plugin,
                           .env = {{"COUNT", dir.file("count")}},
                           .api_version = "client.authentication.k8s.io/v1",
                           .interactive_mode = "Never"};
  auto nodes = new_http_client(config)->resource(gvrs::kNodes);
  EXPECT_NO_THROW(nodes->list());
  EXPECT_NO_THROW(nodes->list());  // the refreshed token is kept
  EXPECT_EQ(base::read_file(dir.file("count")), "run\nrun\n");
}

TEST(HttpClient, TlsVerification) {
  TestServer server;
  RestConfig wrong_ca = config_for(server);
  wrong_ca.ca_data = pki().other_ca.cert_pem;
  std::string text = error_text([&] { new_http_client(wrong_ca)->resource(gvrs::kNodes)->list(); });
  // Only the beginning is fixed; what follows the certificate problem is left open.
  EXPECT_TRUE(
      text.starts_with("Get \"" + server.url() + "/api/v1/nodes\": SSL certificate problem"))
      << text;

  // The system roots do not know the test CA either.
  RestConfig no_ca = config_for(server);
  no_ca.ca_data.clear();
  EXPECT_THROW(new_http_client(no_ca)->resource(gvrs::kNodes)->list(), base::Error);

  EXPECT_NO_THROW(new_http_client(config_for(server))->resource(gvrs::kNodes)->list());

  RestConfig insecure = config_for(server);
  // The CA has to go first: as the last check of this group shows, a CA together with the insecure
  // flag is refused when the client is built.
  insecure.ca_data.clear();
  insecure.insecure = true;
  EXPECT_NO_THROW(new_http_client(insecure)->resource(gvrs::kNodes)->list());
  insecure.ca_data = pki().ca.cert_pem;
  EXPECT_EQ(error_text([&] { new_http_client(insecure); }),
            "specifying a root certificates file with the insecure flag is not allowed");

  // The certificate names localhost and kube.test, not the address: the server name decides.
  RestConfig by_address = config_for(server);
  by_address.host = "https://127.0.0.1:" + std::to_string(server.port());
  EXPECT_THROW(new_http_client(by_address)->resource(gvrs::kNodes)->list(), base::Error);
  by_address.tls_server_name = "kube.test";
  EXPECT_NO_THROW(new_http_client(by_address)->resource(gvrs::kNodes)->list());
  by_address.tls_server_name = "other.test";
  EXPECT_THROW(new_http_client(by_address)->resource(gvrs::kNodes)->list(), base::Error);
}

TEST(HttpClient, ProxyUrlTunnelsRequests) {
  TestServer server;
  testing::ConnectProxy proxy;
  RestConfig proxied = config_for(server);
  proxied.proxy_url = proxy.url();
  auto client = new_http_client(proxied);
  EXPECT_NO_THROW(client->resource(gvrs::kNodes)->list());
  std::unique_ptr<Watch> watch = client->resource(gvrs::kNodes)->watch();
  watch->stop();
  EXPECT_GE(proxy.tunnels(), 2);  // the request and the watch's own connection
  ASSERT_FALSE(proxy.targets().empty());
  // The tunnel is asked for by the name in the server URL, so the proxy resolves it, not the
  // client.
  EXPECT_EQ(proxy.targets().front(), "localhost:" + std::to_string(server.port()));

  // A proxy that is not there: the request goes to the proxy, not straight to the server.
  proxied.proxy_url = "http://127.0.0.1:1";
  EXPECT_THROW(new_http_client(proxied)->resource(gvrs::kNodes)->list(), base::Error);
}

TEST(HttpClient, WatchStreamsEventsAndStops) {
  TestServer server;
  auto client = new_http_client(config_for(server));
  ResourcePtr maps = client->resource(gvrs::kConfigMaps, "default");
  maps->create(config_map("before"));
  // Taken after "before" exists, so the watch begins behind it and its first event is the creation
  // of "one".
  std::string rv = maps->list()["metadata"]["resourceVersion"];

  std::unique_ptr<Watch> watch = maps->watch({.resource_version = rv});
  maps->create(config_map("one"));
  maps->patch("one", PatchType::kMerge, json::parse(R"({"data":{"k":"v"}})"));
  maps->remove("one");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // The time limit turns a lost event into a failed test instead of a hang.
    std::optional<WatchEvent> event = watch->next_for(std::chrono::seconds(5));
    ASSERT_TRUE(event) << "event " << i;
    seen.push_back(event->type + " " + object_name(event->object));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED one", "MODIFIED one", "DELETED one"}));

  // Stopping from another thread ends a blocked next() at once.
  std::thread stopper([&] {
    // Gives the main thread time to block in next(), so that the stop finds it waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watch->stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch->next());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  stopper.join();
  EXPECT_TRUE(watch->ended());

  // A watch from a version older than the server keeps answers with 410.
  TestServer small(2);
  auto small_client = new_http_client(config_for(small));
  ResourcePtr small_maps = small_client->resource(gvrs::kConfigMaps, "default");
  // Five creations follow this version while the server remembers two changes, so the watch asks
  // for history that is gone. The 410 arrives as an ERROR event in the stream, not as an exception
  // from watch().
  std::string old_rv = small_maps->list()["metadata"]["resourceVersion"];
  for (int i = 0; i < 5; ++i) small_maps->create(config_map("m" + std::to_string(i)));
  std::unique_ptr<Watch> old = small_maps->watch({.resource_version = old_rv});
  std::optional<WatchEvent> event = old->next_for(std::chrono::seconds(5));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "ERROR");
  EXPECT_TRUE(is_gone(error_from_status(event->object)));

  // A refused watch is an error from watch() itself.
  server.fault_rules().refuse_watches = true;
  EXPECT_EQ(error_text([&] { maps->watch(); }), "watches are switched off");
}

// Records handler calls.
struct Recorder {
  // Handler calls may come from another thread while the test reads, so each access to the calls
  // takes this mutex.
  std::mutex mutex;
  std::vector<std::string> calls;
  // The callbacks hold a pointer to the recorder, so it must outlive the informer; both tests
  // declare it first, which destroys it last. An update is recorded under the new object's name.
  ResourceEventHandler handler() {
    return {[this](const Json& o) { add("add " + object_name(o)); },
            [this](const Json&, const Json& n) { add("update " + object_name(n)); },
            [this](const Json& o) { add("delete " + object_name(o)); }};
  }
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Counts exact matches in a copy. It must not hold the mutex while calling snapshot(), which
  // locks it.
  size_t count(const std::string& s) {
    auto c = snapshot();
    return static_cast<size_t>(std::count(c.begin(), c.end(), s));
  }
};

TEST(HttpInformer, ResumesAfterDroppedStreamsWithoutRepeats) {
  TestServer server;
  auto client = new_http_client(config_for(server));
  ResourcePtr maps = client->resource(gvrs::kConfigMaps, "default");
  maps->create(config_map("seed"));

  Recorder recorder;
  // A short first pause keeps the reconnects quick, as this test breaks every stream after two
  // events.
  Informer informer(maps, {.initial_backoff = std::chrono::milliseconds(10)});
  informer.add_handler(recorder.handler());
  server.fault_rules().drop_watch_after = 2;  // every stream breaks after two events
  informer.start();
  ASSERT_TRUE(informer.wait_for_cache_sync_for(std::chrono::seconds(5)));
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"add seed"}));

  for (int i = 0; i < 6; ++i) maps->create(config_map("m" + std::to_string(i)));
  maps->patch("m0", PatchType::kMerge, json::parse(R"({"data":{"x":"y"}})"));
  maps->remove("seed");
  // One call for "seed" from the first list, then six additions, one update and one removal: nine.
  // At two events a stream the eight live ones need four streams, hence the lower bound on watch
  // requests below.
  ASSERT_TRUE(eventually([&] { return recorder.snapshot().size() == 9; }))
      << testing_join(recorder.snapshot());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(recorder.count("add m" + std::to_string(i)), 1u);
  EXPECT_EQ(recorder.count("update m0"), 1u);
  EXPECT_EQ(recorder.count("delete seed"), 1u);
  // The streams were resumed from the last version seen, never relisted.
  EXPECT_GE(server.stats().watch_requests, 4);
  EXPECT_EQ(server.stats().list_requests, 1);  // the informer's first list only
  EXPECT_EQ(informer.list().size(), 6u);
  EXPECT_TRUE(informer.get("default", "m3"));
  informer.stop();
  informer.join();
}

TEST(HttpInformer, RelistsOnGoneAndStopsOnToken) {
  TestServer server(3);
  auto client = new_http_client(config_for(server));
  ResourcePtr maps = client->resource(gvrs::kConfigMaps, "default");
  maps->create(config_map("keep"));
  maps->create(config_map("drop"));

  Recorder recorder;
  std::stop_source stop;
  Informer informer(maps, {.initial_backoff = std::chrono::milliseconds(10),
                           .max_backoff = std::chrono::milliseconds(50)});
  informer.add_handler(recorder.handler());
  informer.start(stop.get_token());
  ASSERT_TRUE(informer.wait_for_cache_sync(stop.get_token()));
  int lists_before = server.stats().list_requests;

  // Cut the informer off, change more than the server remembers, let it back in.
  server.fault_rules().refuse_watches = true;
  // Watches are refused before the stream is cut, so that the informer cannot reconnect at once
  // and follow the changes after all.
  server.fault_rules().drop_watch_after = 0;
  maps->create(config_map("trigger"));  // ends the open stream
  // Lets the open stream end before the changes that the informer has to miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One removal and five creations are six changes, twice the three that the server keeps, so the
  // informer's last version is too old and it has to list again.
  maps->remove("drop");
  for (int i = 0; i < 5; ++i) maps->create(config_map("new" + std::to_string(i)));
  // Restored before watches are accepted again; otherwise a new stream could end at once, without
  // events.
  server.fault_rules().drop_watch_after = -1;
  server.fault_rules().refuse_watches = false;

  ASSERT_TRUE(eventually([&] { return recorder.count("add new4") == 1; }))
      << testing_join(recorder.snapshot());
  // The removal event was lost, so this call must come from comparing the new list with the cache.
  // "keep" was in both and must not be announced again.
  EXPECT_EQ(recorder.count("delete drop"), 1u);
  EXPECT_EQ(recorder.count("add keep"), 1u);
  EXPECT_GT(server.stats().list_requests, lists_before);  // relisted after 410
  EXPECT_FALSE(informer.get("default", "drop"));
  EXPECT_TRUE(informer.get("default", "new0"));

  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  informer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HttpClient, ThrottledAnswersGoToTheRetryPolicyWithTheirRetryAfter) {
  TestServer server;
  auto nodes = new_http_client(config_for(server))->resource(gvrs::kNodes);
  // Three throttled answers are ready although one request is expected: the two left over at the
  // end show that the transport did not try again by itself.
  server.fault_rules().throttle_next = 3;
  server.fault_rules().throttle_retry_after = 7;
  const std::int64_t before = server.stats().requests;
  try {
    nodes->list();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(is_too_many_requests(e));
    EXPECT_EQ(e.message(), "Too many requests, please try again later.");
    EXPECT_EQ(retry_after(e), std::chrono::seconds(7));
    EXPECT_TRUE(is_retryable_api_error(e));
  }
  // The transport asked once; trying again is the retrying client's decision alone.
  EXPECT_EQ(server.stats().requests - before, 1);
  EXPECT_EQ(server.fault_rules().throttle_next.load(), 2);
}

// Throttled answers through the retrying client: the attempts made and the pauses asked for (the
// pause function records them instead of sleeping) within the one budget of attempts and time.
TEST(RetryingHttpClient, RetryAfterSetsThePausesWithinTheOneBudget) {
  using std::chrono::milliseconds;
  // Each pause doubles until the 2 s cap: 1600 would become 3200 and is cut to 2000. The eleven
  // pauses add up to 15.1 s, inside the 16 s budget, so here the attempts run out first.
  const std::vector<milliseconds> doubling = {
      milliseconds(100),  milliseconds(200),  milliseconds(400),  milliseconds(800),
      milliseconds(1600), milliseconds(2000), milliseconds(2000), milliseconds(2000),
      milliseconds(2000), milliseconds(2000), milliseconds(2000)};
  struct Case {
    std::string name;
    int retry_after;  // seconds; 0 answers "Retry-After: 0", which asks for no particular pause
    int throttled;    // answers with 429 before the server serves
    bool succeeds;
    std::vector<milliseconds> pauses;
  };
  // Two limits compete: 12 attempts and 16 s of pauses. Capped at 2 s, the first row uses up the
  // time after 8 pauses and 9 requests; at 1 s the second row reaches 11 pauses and 12 requests
  // after only 11 s.
  const std::vector<Case> cases = {
      {"an hour is capped at 2s, within 16s of pauses", 3600, 100, false,
       std::vector<milliseconds>(8, milliseconds(2000))},
      {"one second, until the attempts run out", 1, 100, false,
       std::vector<milliseconds>(11, milliseconds(1000))},
      {"one second, then served", 1, 2, true, {milliseconds(1000), milliseconds(1000)}},
      {"none asked: the doubling pauses", 0, 100, false, doubling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    std::vector<milliseconds> pauses;
    // The pause function returns true at once, so even a Retry-After of an hour costs the test no
    // time, and the recorded list shows exactly which pauses were asked for.
    auto client = retrying_client(new_http_client(config_for(server)), {},
                                  [&](milliseconds pause, const std::stop_token&) {
                                    pauses.push_back(pause);
                                    return true;
                                  });
    server.fault_rules().throttle_retry_after = c.retry_after;
    server.fault_rules().throttle_next = c.throttled;
    const std::int64_t before = server.stats().requests;
    bool served = true;
    try {
      client->resource(gvrs::kNodes)->list();
    } catch (const base::Error& e) {
      served = false;
      EXPECT_TRUE(is_too_many_requests(e)) << e.message();
    }
    EXPECT_EQ(served, c.succeeds);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(server.stats().requests - before, static_cast<std::int64_t>(c.pauses.size()) + 1);
    milliseconds total(0);
    for (milliseconds p : pauses) total += p;
    EXPECT_LE(total, kRetryPauseBudget);
  }
}

// A server that answers and then goes quiet, or does not answer at all, ends the request once
// nothing has moved for the stall time, with an error that says so; a watch is allowed its own
// timeoutSeconds of quiet first.
TEST(HttpClient, StalledServerEndsTheRequestAtTheStallTime) {
  TestServer server;
  RestConfig config = config_for(server);
  // Far below the 3 s latency set further down, so the stall time and not a late answer ends the
  // request.
  config.stall_timeout = std::chrono::milliseconds(300);
  auto nodes = new_http_client(config)->resource(gvrs::kNodes);
  const std::string want =
      "Get \"" + server.url() + "/api/v1/nodes\": the server sent nothing for 300ms";

  server.fault_rules().stall_next = 1;  // headers and one byte of the body, then nothing
  try {
    nodes->list();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), want);
    EXPECT_TRUE(base::has_reason(e, "Timeout"));
  }

  server.fault_rules().latency_ms = 3000;  // no answer at all for a while
  try {
    nodes->list();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), want);
  }
  // Answers must come promptly again before the watch is opened, whose stall time of 1.5 s is also
  // shorter than that latency.
  server.fault_rules().latency_ms = 0;

  // A watch may be quiet for its own timeoutSeconds beyond the stall time. Its client waits up to
  // the stall time for the answer's headers, which a new TLS connection can take longer than
  // 300ms to bring under a sanitizer's slowdown, so this client's stall time is longer.
  RestConfig watch_config = config;
  watch_config.stall_timeout = std::chrono::milliseconds(1500);
  server.fault_rules().stall_next = 1;
  std::unique_ptr<Watch> watch =
      new_http_client(watch_config)->resource(gvrs::kNodes)->watch({.timeout_seconds = 1});
  EXPECT_FALSE(watch->next());
  EXPECT_TRUE(watch->ended());
  // This is 1.5 s of stall time plus the watch's own 1 s. The watch ends without an exception:
  // next() gives nothing and the reason is read afterwards.
  EXPECT_EQ(watch->end_reason(), "the server sent nothing for 2.5s");

  // A healthy server is unaffected.
  EXPECT_NO_THROW(nodes->list());
}

// The retrying client's stop request ends a request in flight and a watch waiting to start, with
// "request canceled" rather than the stall time-out (which would come only after 30 s).
TEST(RetryingHttpClient, StopRequestEndsTheRequestInFlight) {
  TestServer server;
  std::stop_source stop;
  // The cases below hold nodes by reference and each round replaces it, so a call uses the client
  // tied to that round's stop source.
  auto client = retrying_client(new_http_client(config_for(server)), stop.get_token());
  ResourcePtr nodes = client->resource(gvrs::kNodes);
  const std::string url = server.url() + "/api/v1/nodes";

  struct Case {
    std::string name;
    std::function<void()> fault;
    std::function<void()> call;
    std::string want;
    bool stopped_before = false;  // the stop is requested before the call
  };
  const std::vector<Case> cases = {
      {"a stalled list", [&] { server.fault_rules().stall_next = 1; }, [&] { nodes->list(); },
       "Get \"" + url + "\": request canceled"},
      {"a watch whose server does not answer", [&] { server.fault_rules().latency_ms = 3000; },
       [&] { nodes->watch(); }, "Get \"" + url + "?watch=true\": request canceled"},
      {"a watch opened after the stop", [&] { server.fault_rules().latency_ms = 3000; },
       [&] { nodes->watch(); }, "Get \"" + url + "?watch=true\": request canceled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stop request cannot be withdrawn, so each round needs a fresh source and a client built
    // with its token.
    stop = std::stop_source();
    client = retrying_client(new_http_client(config_for(server)), stop.get_token());
    nodes = client->resource(gvrs::kNodes);
    c.fault();
    const std::int64_t before = server.stats().requests;
    if (c.stopped_before) stop.request_stop();
    // Waiting for the server's request count to rise lets the stop meet a request in flight. In
    // the round stopped beforehand the count may not rise; the thread then ends at the deadline of
    // eventually() without a second stop request.
    std::jthread stopper([&] {
      // Once the server has the request.
      if (eventually([&] { return server.stats().requests > before; })) stop.request_stop();
    });
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.want);
      EXPECT_TRUE(base::has_reason(e, "Canceled"));
    }
    // The thread uses the stop source and the earlier count by reference, so it must be finished
    // before the round ends.
    stopper.join();
    server.fault_rules().latency_ms = 0;
  }
}

// A kubeconfig server URL with a path (a cluster manager's proxy): every request goes under it,
// errors name it, and the same server without the path answers not found.
TEST(HttpClient, ServerUrlWithAPath) {
  TestServer server(1000, "/k8s/clusters/c-1");
  ASSERT_TRUE(server.url().ends_with("/k8s/clusters/c-1")) << server.url();
  RestConfig config = config_for(server);
  // The extra slash must not show up in the request URLs: the log lines below are expected with a
  // single slash after the path.
  config.host = server.url() + "/";
  auto client = new_http_client(config);
  std::mutex mutex;
  std::string log;
  set_request_logger([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log += std::string(line) + "\n";
  });
  ResourcePtr maps = client->resource(gvrs::kConfigMaps, "default");
  maps->create(config_map("behind"));
  EXPECT_EQ(object_name(maps->get("behind")), "behind");
  EXPECT_FALSE(client->server_version().git_version.empty());
  // Removed before the log is read without the mutex and before the captured locals go away.
  set_request_logger(nullptr);
  EXPECT_NE(log.find("GET " + server.url() + "/api/v1/namespaces/default/configmaps/behind 200 OK"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GET " + server.url() + "/version 200 OK"), std::string::npos) << log;
  std::unique_ptr<Watch> watch = maps->watch();
  maps->create(config_map("seen"));
  std::optional<WatchEvent> event;
  // The watch starts without a version, so events for objects already there may come first; the
  // loop passes over them. It also ends when no event comes in time, which the ASSERT then
  // reports.
  do {
    event = watch->next_for(std::chrono::seconds(5));
  } while (event && object_name(event->object) != "seen");
  ASSERT_TRUE(event);
  watch->stop();
  EXPECT_EQ(error_text([&] { maps->get("absent"); }), "configmaps \"absent\" not found");

  RestConfig bare = config_for(server);
  bare.host = "https://localhost:" + std::to_string(server.port());
  // The lambda is called on the spot and gives the error thrown, or "served" when the list worked,
  // which must not pass for a not-found error.
  EXPECT_TRUE(is_not_found([&]() -> base::Error {
    try {
      new_http_client(bare)->resource(gvrs::kNodes)->list();
    } catch (const base::Error& e) {
      return e;
    }
    return base::Error("served");
  }()));
}

TEST(HttpClient, QpsAndBurstLimitRequests) {
  TestServer server;
  RestConfig config = config_for(server);
  config.qps = 20;
  config.burst = 2;
  auto nodes = new_http_client(config)->resource(gvrs::kNodes);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) nodes->list();
  // Ten requests beyond the burst at 20 per second need half a second at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
  std::vector<std::chrono::steady_clock::time_point> times = server.stats().request_times;
  ASSERT_EQ(times.size(), 12u);
  // The same pacing seen from the server, between the first and the last arrival; the bound is a
  // little lower because travel times vary.
  EXPECT_GE(times.back() - times.front(), std::chrono::milliseconds(450));
  // All of them went over one kept-alive connection.
  EXPECT_EQ(server.stats().connections, 1u);
}

TEST(HttpClient, RequestTimeoutAndUnreachableServer) {
  TestServer server;
  RestConfig config = config_for(server);
  config.timeout = std::chrono::milliseconds(200);
  // Five times the request timeout, so the answer cannot come in time.
  server.fault_rules().latency_ms = 1000;
  try {
    new_http_client(config)->resource(gvrs::kNodes)->list();
    ADD_FAILURE() << "no timeout";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::has_reason(e, "Timeout")) << e.message();
    EXPECT_TRUE(e.message().starts_with("Get \"" + server.url() + "/api/v1/nodes\": "))
        << e.message();
  }
  // A watch whose server does not answer gives up after the same time.
  try {
    new_http_client(config)->resource(gvrs::kNodes)->watch();
    ADD_FAILURE() << "no timeout";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::has_reason(e, "Timeout")) << e.message();
  }
  server.fault_rules().latency_ms = 0;

  RestConfig closed = config_for(server);
  // Nothing is expected to listen on port 1, so connecting fails. The error still has to name the
  // request, and the part after the URL is left open.
  closed.host = "https://127.0.0.1:1";
  std::string text = error_text([&] { new_http_client(closed)->resource(gvrs::kNodes)->list(); });
  EXPECT_TRUE(text.starts_with("Get \"https://127.0.0.1:1/api/v1/nodes\": ")) << text;
}

TEST(HttpClient, CredentialsNeverReachTheLog) {
  TestServer server;
  TempDir dir;
  std::string plugin = dir.write("plugin", R"(#!/bin/sh
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"exec-secret-token"}}'
)",
                                 std::filesystem::perms::owner_all);
  // Makes the token known to the server, so that the exec config is served and its later requests
  // are logged too.
  server.add_token("exec-secret-token");
  std::mutex mutex;
  std::string log;
  set_request_logger([&](std::string_view line) {
    std::lock_guard lock(mutex);
    log += std::string(line) + "\n";
  });
  clear_exec_credential_cache();

  // Token, basic auth, client certificate, exec plugin and a wrong token: four configs that are
  // served and one that is refused.
  std::vector<RestConfig> configs;
  configs.push_back(config_for(server));
  RestConfig basic = config_for(server);
  basic.bearer_token.clear();
  basic.username = "admin";
  basic.password = "correct horse";
  configs.push_back(basic);
  RestConfig cert = config_for(server);
  cert.bearer_token.clear();
  cert.cert_data = pki().client.cert_pem;
  cert.key_data = pki().client.key_pem;
  configs.push_back(cert);
  RestConfig exec = config_for(server);
  exec.bearer_token.clear();
  exec.exec = ExecConfig{.command = plugin,
                         .api_version = "client.authentication.k8s.io/v1",
                         .interactive_mode = "Never"};
  configs.push_back(exec);
  RestConfig wrong = config_for(server);
  wrong.bearer_token = "wrong-secret-token";
  configs.push_back(wrong);

  std::string errors;
  for (const RestConfig& config : configs) {
    auto client = new_http_client(config);
    ResourcePtr secrets = client->resource(gvrs::kSecrets, "default");
    try {
      // The name uses the length of the errors so far to stay unique: the first round creates
      // "values-0", and its failed get of "absent" adds text, so the next name differs and the
      // creation does not clash.
      secrets->create({{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "values-" + std::to_string(errors.size())}}},
                       {"stringData", {{"values.yml", "password: secret-value"}}}});
      secrets->list();
      std::unique_ptr<Watch> watch = secrets->watch();
      watch->stop();
      // Fails on purpose, so that the served clients add an error text as well. The wrong token
      // fails earlier, at the creation.
      secrets->get("absent");
    } catch (const base::Error& e) {
      errors += e.message() + "\n";
    }
  }
  set_request_logger(nullptr);
  // Shows that requests were logged at all; without this an empty log would pass the searches
  // below.
  EXPECT_NE(log.find("GET " + server.url() + "/api/v1/namespaces/default/secrets 200 OK"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("401 Unauthorized"), std::string::npos) << log;
  // Offset 40 is past the BEGIN line, and the 40 characters stay inside the first line of base64,
  // which has 64, so the piece holds no line break that could hide a match.
  std::string key_body = pki().client.key_pem.substr(40, 40);  // a piece of the key itself
  std::string cert_body = pki().client.cert_pem.substr(40, 40);
  for (const std::string& secret :
       {std::string("sandbox-token"), std::string("correct horse"),
        std::string("exec-secret-token"), std::string("wrong-secret-token"),
        std::string("secret-value"), std::string("Bearer"), key_body, cert_body,
        std::string("PRIVATE KEY")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(errors.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace kube
