/*
 * Runs the HTTPS API server around an in-memory store. start() fills the store, sets up tokens and
 * TLS, binds the port, writes the kubeconfig, begins listening and then starts the extensions;
 * stop() undoes this in an order that lets the store be saved once no request is running. Each
 * request passes through Impl::handle, which identifies the client and applies injected faults,
 * and then Impl::serve, which routes it to a discovery document or a resource handler. Worker
 * threads share Impl, so its mutable state is atomic or guarded by a mutex, apart from what is set
 * before listening begins.
 */
#include "server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "certs.h"
#include "discovery.h"
#include "handlers.h"
#include "kube/errors.h"
#include "kube/typed.h"
#include "router.h"

namespace sandbox {

namespace memstore = kube::memstore;
using kube::Json;

namespace {

using kube::gvrs::kNamespaces;

void send_status(httplib::Response& res, const base::ApiStatus& status) {
  send_json(res, status.code, kube::status_to_json(status));
}

// An error that carries an API status keeps its code and reason; any other becomes a 500
// InternalError. An empty status message is filled from the exception, so the client gets some
// text.
void send_error(httplib::Response& res, const base::Error& e) {
  const base::ApiStatus* st = base::find_status(e);
  base::ApiStatus status = st ? *st : base::ApiStatus{"InternalError", 500, e.what()};
  if (status.message.empty()) status.message = e.what();
  send_status(res, status);
}

std::string kubeconfig_text(const std::string& url, const std::string& ca_pem,
                            const std::string& token, const std::string& ns) {
  // Base64 turns the multi-line PEM into a single YAML value. The doubled braces after
  // "preferences" are fmt's escape for a literal {}.
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    certificate-authority-data: {}\n"
      "    server: {}\n"
      "  name: sandbox\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: sandbox\n"
      "    namespace: {}\n"
      "    user: sandbox-admin\n"
      "  name: sandbox\n"
      "current-context: sandbox\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: sandbox-admin\n"
      "  user:\n"
      "    token: {}\n",
      base::base64_encode(ca_pem), url, ns, token);
}

// `a` is the presented text and `b` the expected one; the order matters because the loop runs over
// `a`. Differences are collected instead of returning at the first. For "abc" against "abcd" the
// loop finds none, but the unequal sizes have already set diff to 1.
bool same_secret(std::string_view a, std::string_view b) {
  // Constant time in the length of the presented text.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// The BIO reads from the string's own memory, so `pem` has to live until it is freed. It is freed
// before the null check so that the throw does not leak it. The caller owns the result.
X509Ptr read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw base::Error("starting the API server: unreadable certificate");
  return X509Ptr(cert);
}

PKeyPtr read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw base::Error("starting the API server: unreadable private key");
  return PKeyPtr(key);
}

// The saved state when there is one, else the seeded cluster; then the kubeconfig's namespace (so
// that a fresh session can be used at once) and the seeded PackageInstalls.
void fill_store(memstore::Store& store, const Options& options) {
  bool loaded = false;
  // A state path without a file is normal on a first run; stop() writes the file later.
  if (!options.state_path.empty() && std::filesystem::exists(options.state_path)) {
    std::ifstream in(options.state_path);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that exists but cannot be opened has failbit set and not eofbit, so it is reported
    // here and not parsed as an empty document.
    if (!in.good() && !in.eof())
      throw base::errorf("reading state {}: read failed", options.state_path);
    try {
      store.load(Json::parse(ss.str()));
    } catch (const Json::exception& e) {
      throw base::errorf("loading state {}: {}", options.state_path, e.what());
    } catch (const base::Error& e) {
      throw base::wrap(e, "loading state {}: {}", options.state_path);
    }
    loaded = true;
  }
  // The basic cluster is only for a fresh store; objects deleted in an earlier session do not come
  // back when its state is loaded.
  if (!loaded) seed_cluster(store);
  try {
    store.create(kNamespaces, "", Json{{"metadata", {{"name", options.namespace_name}}}});
  } catch (const base::Error& e) {
    // After loading a state, this namespace is often there already.
    if (!kube::is_already_exists(e)) throw base::wrap(e, "creating the context namespace: {}");
  }
  if (options.seed_packageinstalls > 0) seed_packageinstalls(store, options.seed_packageinstalls);
}

// A stalled answer: 200 and one byte of the body, then nothing until `stall` has passed or the
// server stops; the connection is then closed without the rest.
void send_stalled(httplib::Response& res, std::chrono::milliseconds stall,
                  const std::atomic<bool>& stopping) {
  const auto until = std::chrono::steady_clock::now() + stall;
  // Shared, because the HTTP library stores the provider in a copyable function object, and copies
  // have to agree on whether the byte was sent.
  auto sent = std::make_shared<bool>(false);
  auto provide = [until, sent, &stopping](std::size_t, httplib::DataSink& sink) {
    // The library calls the provider again after each true. The first call sends one byte, the
    // next one waits.
    if (!*sent) {
      *sent = true;
      return sink.write("{", 1);
    }
    // Short sleeps let the wait notice `stopping` within about 20 ms, so a long stall does not
    // hold up stop().
    while (!stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // False tells the library to give up, so the chunked body never gets its closing chunk and the
    // client sees a broken reply.
    return false;
  };
  res.status = 200;
  res.set_chunked_content_provider("application/json", provide);
}

// The given server certificate and key, or generated ones with a CA of the sandbox's own.
Certificates server_certificates(const TlsOptions& tls) {
  // The certificate alone decides: when it is set, the key must be given too, or read_key throws.
  // The CA text is not parsed here, only kept for the kubeconfig.
  if (tls.server_cert_pem.empty()) return generate_certificates();
  Certificates certs;
  certs.server_cert = read_cert(tls.server_cert_pem);
  certs.server_key = read_key(tls.server_key_pem);
  certs.ca_pem = tls.ca_pem;
  return certs;
}

// The HTTPS server; with a client CA, clients may present certificates that chain to it.
std::unique_ptr<httplib::SSLServer> new_tls_server(const Certificates& certs,
                                                   const std::string& client_ca_pem) {
  if (client_ca_pem.empty()) {
    return std::make_unique<httplib::SSLServer>(certs.server_cert.get(), certs.server_key.get());
  }
  X509* cert = certs.server_cert.get();
  EVP_PKEY* key = certs.server_key.get();
  X509Ptr client_ca = read_cert(client_ca_pem);
  return std::make_unique<httplib::SSLServer>(
      [cert, key, ca = std::shared_ptr<X509>(client_ca.release(), X509_free)](SSL_CTX& ctx) {
        SSL_CTX_use_certificate(&ctx, cert);
        SSL_CTX_use_PrivateKey(&ctx, key);
        X509_STORE* store = X509_STORE_new();
        // The store takes its own reference to the CA certificate.
        X509_STORE_add_cert(store, ca.get());
        // The context takes ownership of the store, so it must not be freed here.
        SSL_CTX_set_cert_store(&ctx, store);
        // Client certificates are optional; a presented one must chain to the CA.
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
        static const unsigned char kContext[] = "sandbox";
        // OpenSSL needs a session id context to resume sessions when client certificates are
        // verified; without one, a resuming client can fail its handshake. The -1 leaves out the
        // terminating null character.
        SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
        return true;
      });
}

}  // namespace

// State shared by the worker threads. rng_mu guards rng; stats_mu guards times, auth and ports,
// and also options.auth.tokens, which add_token() can change while requests are being served. The
// other options, the tokens and the certificates are set in start() before listening begins and
// only read by requests afterwards.
struct Server::Impl {
  Options options;
  std::shared_ptr<memstore::Store> store;
  std::string token;
  std::string internal_token;
  Certificates certs;
  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<std::uint64_t> fault_counter{0};
  std::atomic<bool> stopping{false};
  bool state_ready = false;  // the store holds a loaded or seeded state worth saving
  // Extensions whose start() returned, in that order; stop() walks the list backwards.
  std::vector<std::shared_ptr<Extension>> started;

  FaultRules rules;
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> list_requests{0};
  std::atomic<std::int64_t> watch_requests{0};
  mutable std::mutex stats_mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::string> auth;
  std::set<int> ports;

  // The generator is not thread-safe, hence the lock. Results lie in [0, 1), so a rate of 1 hits
  // every time.
  double roll() {
    std::lock_guard lock(rng_mu);
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  // Who the request authenticates as ("token", "basic", "cert:CN"), or empty.
  std::string authenticate(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    if (header.starts_with("Bearer ")) {
      std::string presented = header.substr(7);
      if (same_secret(presented, token) || same_secret(presented, internal_token) ||
          store->issued_token(presented)) {
        return "token";
      }
      // The fixed tokens above need no lock, but this set can grow through add_token() at the same
      // moment.
      std::lock_guard lock(stats_mu);
      for (const auto& t : options.auth.tokens) {
        if (same_secret(presented, t)) return "token";
      }
      // A bearer header settles the matter: a wrong token does not fall back to the client
      // certificate.
      return "";
    }
    if (header.starts_with("Basic ")) {
      const AuthOptions& a = options.auth;
      // Basic authentication is off unless both a name and a password are configured.
      if (a.username.empty() || a.password.empty()) return "";
      return same_secret(header.substr(6), base::base64_encode(a.username + ":" + a.password))
                 ? "basic"
                 : "";
    }
    if (req.ssl != nullptr && !options.auth.client_cn.empty()) {
      // This call returns a reference of its own, which X509_free below gives back.
      X509* peer = SSL_get1_peer_certificate(const_cast<SSL*>(req.ssl));
      if (peer == nullptr) return "";
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      X509_free(peer);
      // The verify result is also X509_V_OK when no certificate was presented, which is why the
      // null check above has to come first. A certificate without a common name leaves cn empty
      // and cannot equal the non-empty client_cn.
      if (SSL_get_verify_result(req.ssl) == X509_V_OK && options.auth.client_cn == cn) {
        return std::string("cert:") + cn;
      }
    }
    return "";
  }

  // The order of the steps decides what a client sees: health checks, counting, authentication,
  // path prefix, latency, the 401, canned replies, counted faults, random faults and last the real
  // work. Requests from inside the cluster skip all the faults.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Offer gzip only, as the real server does: the HTTP library would otherwise pick brotli at
    // its slowest setting for large lists. The request object is the server's own mutable one.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto enc = headers.find("Accept-Encoding");
    if (enc != headers.end()) {
      bool gzip = enc->second.find("gzip") != std::string::npos;
      headers.erase("Accept-Encoding");
      if (gzip) headers.emplace("Accept-Encoding", "gzip");
    }
    // Behind a path prefix, the API is served under it; what runs inside the cluster reaches the
    // server directly.
    std::string path = req.path;
    bool outside_prefix = false;
    if (const std::string& prefix = options.path_prefix; !prefix.empty()) {
      // The added slash keeps the match to whole path segments: with prefix /k8s/c-1, the path
      // /k8s/c-1/api becomes /api, while /k8s/c-10/api counts as outside.
      if (path == prefix || path.starts_with(prefix + "/")) {
        path.erase(0, prefix.size());
      } else {
        // Only noted for now, since whether it matters depends on who is asking, which is worked
        // out below.
        outside_prefix = true;
      }
    }
    // Answered without credentials and before counting, so probes appear in no statistics and meet
    // no faults.
    if (path == "/healthz" || path == "/livez" || path == "/readyz") {
      res.set_content("ok", "text/plain");
      return;
    }
    ++requests;
    {
      std::lock_guard lock(stats_mu);
      times.push_back(std::chrono::steady_clock::now());
      ports.insert(req.remote_port);
    }
    std::string who = authenticate(req);
    // Injected faults stand for the network between users and the cluster: what runs inside it
    // (the in-process controller with its own token, workloads with service-account tokens) is
    // spared, as its traffic stays on the cluster's own network.
    bool inside = false;
    if (std::string header = req.get_header_value("Authorization"); header.starts_with("Bearer ")) {
      std::string presented = header.substr(7);
      inside = same_secret(presented, internal_token) || store->issued_token(presented);
    }
    if (outside_prefix && !inside) {
      return send_status(res,
                         {"NotFound", 404, "the server could not find the requested resource"});
    }
    if (!inside) {
      // The configured latency and the one set at run time add up. Both come before the 401, so
      // refused clients wait as well.
      if (options.faults.latency.count() > 0) std::this_thread::sleep_for(options.faults.latency);
      if (int ms = rules.latency_ms.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    if (who.empty()) return send_status(res, {"Unauthorized", 401, "Unauthorized"});
    {
      std::lock_guard lock(stats_mu);
      // Holds admitted requests only, so its entries do not line up by index with `times`.
      auth.push_back(who);
    }
    if (inside) return serve(req, res, path);
    // The rule is given the path as the client sent it, path prefix included.
    if (auto reply = rules.take_reply(req.method, req.path,
                                      [&](const std::string& p) { return req.has_param(p); })) {
      res.status = reply->status;
      res.set_content(reply->body, reply->content_type);
      return;
    }
    // Takes one from the counter without a lock. If another thread changed it, or the weak
    // exchange failed for no reason, the value is read again until the exchange succeeds or
    // nothing is left. With a count of 2 and three requests at once, two get a 429 and the third
    // goes on. A request answered here leaves the counters below untouched.
    for (int n = rules.throttle_next.load(); n > 0; n = rules.throttle_next.load()) {
      if (rules.throttle_next.compare_exchange_weak(n, n - 1)) {
        res.set_header("Retry-After", std::to_string(rules.throttle_retry_after.load()));
        return send_status(res,
                           {"TooManyRequests", 429, "Too many requests, please try again later."});
      }
    }
    for (int n = rules.fail_next.load(); n > 0; n = rules.fail_next.load()) {
      if (rules.fail_next.compare_exchange_weak(n, n - 1)) {
        return send_status(res, {"InternalError", 500, "sandbox: injected server error"});
      }
    }
    for (int n = rules.stall_next.load(); n > 0; n = rules.stall_next.load()) {
      if (rules.stall_next.compare_exchange_weak(n, n - 1)) {
        return send_stalled(res, std::chrono::milliseconds(rules.stall_ms.load()), stopping);
      }
    }
    if (options.faults.error_rate > 0 && roll() < options.faults.error_rate) {
      // Alternates the two kinds of injected error: counter 0 gives a 500, 1 a 429, 2 a 500 again.
      if (fault_counter++ % 2 == 0) {
        return send_status(res, {"InternalError", 500, "sandbox: injected server error"});
      }
      res.set_header("Retry-After", "1");
      return send_status(res, {"TooManyRequests", 429, "sandbox: injected throttling"});
    }
    serve(req, res, path, true);
    // Runs after the request has taken effect, so the change stays in the store while the client
    // is told it failed. An unsuccessful POST does not use up the counter.
    if (req.method == "POST" && res.status >= 200 && res.status < 300) {
      for (int n = rules.lose_create_replies.load(); n > 0; n = rules.lose_create_replies.load()) {
        if (rules.lose_create_replies.compare_exchange_weak(n, n - 1)) {
          return send_status(res, {"InternalError", 500, "sandbox: reply lost after the create"});
        }
      }
    }
  }

  // Serves an admitted request for `path` (the request's, without the path prefix); `faulty`
  // applies the watch faults.
  void serve(const httplib::Request& req, httplib::Response& res, const std::string& path,
             bool faulty = false) {
    Route r = route(*store, path);
    // The argument is built before the method is checked, so building a document must have no side
    // effects. A null document stands for an unknown group or version and becomes a 404.
    auto discovery = [&](const Json& doc) {
      if (req.method != "GET") {
        throw kube::new_method_not_allowed(
            "the server does not allow this method on the requested resource");
      }
      if (doc.is_null()) {
        throw kube::api_error(kube::kReasonNotFound, 404,
                              "the server could not find the requested resource");
      }
      send_json(res, 200, doc);
    };
    switch (r.kind) {
      case Route::Kind::version:
        return discovery(version_info());
      case Route::Kind::api_versions:
        return discovery(store->api_versions());
      case Route::Kind::api_group_list:
        return discovery(store->api_group_list());
      case Route::Kind::api_group:
        return discovery(store->api_group(r.group));
      case Route::Kind::resource_list:
        return discovery(
            store->api_resource_list(r.group.empty() ? r.version : r.group + "/" + r.version));
      case Route::Kind::openapi_root:
        return discovery(openapi_root(*store));
      case Route::Kind::openapi_doc:
        return discovery(openapi_group_version(*store, r.openapi_key));
      case Route::Kind::resource: {
        static const FaultOptions kNoFaults{};
        static FaultRules no_rules;
        HandlerContext ctx{*store,
                           faulty ? options.faults : kNoFaults,
                           faulty ? rules : no_rules,
                           stopping,
                           list_requests,
                           watch_requests};
        return serve_resource(ctx, req, res, r);
      }
    }
  }
};

// Impl exists from construction on, so fault_rules() can be used before start().
Server::Server(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  try {
    stop();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that care call stop() themselves.
  }
}

std::string Server::url() const {
  return fmt::format("https://{}:{}{}", options_.host, port_, options_.path_prefix);
}
const std::string& Server::ca_pem() const { return impl_->certs.ca_pem; }
// Meaningful only after start() has chosen the port, the token and the certificates.
std::string Server::kubeconfig() const {
  return kubeconfig_text(url(), impl_->certs.ca_pem, token_, options_.namespace_name);
}

FaultRules& Server::fault_rules() { return impl_->rules; }
const std::string& Server::internal_token() const { return impl_->internal_token; }

Stats Server::stats() const {
  Stats s;
  s.requests = impl_->requests;
  s.list_requests = impl_->list_requests;
  s.watch_requests = impl_->watch_requests;
  // The atomic counters are read before the lock is taken, so under load they can differ slightly
  // from the lists copied below.
  std::lock_guard lock(impl_->stats_mu);
  s.request_times = impl_->times;
  s.authenticated_as = impl_->auth;
  // Counts distinct client ports, so requests sharing a kept-alive connection count once, and so
  // does a port that is used again later.
  s.connections = impl_->ports.size();
  return s;
}

// Adds to Impl's copy of the options, the one authenticate() reads. start() replaces that copy, so
// call this after it.
void Server::add_token(const std::string& token) {
  std::lock_guard lock(impl_->stats_mu);
  impl_->options.auth.tokens.insert(token);
}

void Server::start() {
  // Brings the prefix into the form handle() and url() rely on, with a leading slash and no
  // trailing one: "k8s/c-1/" becomes "/k8s/c-1", and "/" becomes empty, meaning no prefix.
  std::string& prefix = options_.path_prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(0, "/");
  store_ = std::make_shared<memstore::Store>(memstore::StoreOptions{options_.watch_history});
  fill_store(*store_, options_);
  // Set only once the store is filled: if loading fails, stop() must not overwrite the state file
  // with a partial store.
  impl_->state_ready = true;

  // Copied after the prefix has been normalized, since requests read this copy.
  impl_->options = options_;
  impl_->store = store_;
  token_ = random_token();
  impl_->token = token_;
  // Differs from the user's token so that handle() can tell the in-process clients apart and spare
  // them the faults.
  impl_->internal_token = random_token();
  impl_->certs = server_certificates(options_.tls);
  impl_->http = new_tls_server(impl_->certs, options_.tls.client_ca_pem);
  auto& http = *impl_->http;
  if (!http.is_valid()) throw base::Error("starting the API server: TLS setup failed");
  // A connection holds a worker while it is open, watches included, so 64 is also the number
  // served at the same time; further ones wait in the queue.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(10000);
  http.set_keep_alive_timeout(30);
  // 64 << 20 is 67108864 bytes, or 64 MiB.
  http.set_payload_max_length(64ull << 20);
  // The last stop for exceptions: whatever a request throws as a std::exception is answered as a
  // Kubernetes Status document.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      impl_->handle(req, res);
    } catch (const base::Error& e) {
      send_error(res, e);
    } catch (const std::exception& e) {
      send_error(res, base::Error(e.what(), base::ApiStatus{"InternalError", 500, e.what()}));
    }
  };
  const std::string all = R"(/.*)";
  http.Get(all, handler);
  http.Post(all, handler);
  http.Put(all, handler);
  http.Patch(all, handler);
  http.Delete(all, handler);

  if (options_.port == 0) {
    port_ = http.bind_to_any_port("127.0.0.1");
  } else {
    port_ = http.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    throw base::errorf("starting the API server: cannot listen on 127.0.0.1:{}", options_.port);
  }
  // Written after binding, because the URL in it needs the final port.
  if (!options_.kubeconfig_path.empty()) {
    try {
      base::write_file_atomic(options_.kubeconfig_path, kubeconfig(), 0600);
    } catch (const base::Error& e) {
      impl_->state_ready = false;  // nothing was served; leave any state file as it was
      throw base::wrap(e, "writing the kubeconfig: {}");
    }
  }
  // listen_after_bind() blocks until the server is stopped, so it gets a thread of its own.
  impl_->thread = std::thread([&http] { http.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!http.is_running() && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& extension : options_.extensions) {
    extension->start(*this);
    // Recorded only after start() returned, so if one extension throws, stop() ends just those
    // before it.
    impl_->started.push_back(extension);
  }
}

void Server::stop() {
  // Only the first call does the work, so the destructor can call this again after an explicit
  // stop.
  if (stopped_.exchange(true)) return;
  // Last started, first stopped, and while the API still answers, so an extension can finish its
  // requests.
  for (auto it = impl_->started.rbegin(); it != impl_->started.rend(); ++it) (*it)->stop();
  impl_->started.clear();
  // Releases stalled replies, and the next line ends the watches; otherwise their workers could
  // keep the server from finishing.
  impl_->stopping = true;
  if (store_) store_->stop_watches();
  if (impl_->http) impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!options_.state_path.empty() && store_ && impl_->state_ready) {
    // Reached after the listening thread has been joined, so no request changes the store while it
    // is written out.
    base::write_file_atomic(options_.state_path, store_->dump().dump(1) + "\n", 0600);
  }
}

}  // namespace sandbox
