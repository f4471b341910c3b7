/*
 * Sets up TLS, registers the routes and starts a listening thread, all in the constructor, which
 * returns once the server runs. A request first passes admit, which counts, delays, authenticates
 * and throttles it. It then gets a discovery answer or reaches the one resource handler, which
 * splits the path into resource, namespace, name and sub-resource and calls the store. Exceptions
 * in that handler become Status answers through send_error. Times, callers and ports sit behind
 * one mutex, since server threads write them while the test reads. The destructor ends watch
 * streams before it stops the server.
 */
#include "api_server.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <regex>

#include "kube/errors.h"
#include "kube/http_client.h"

namespace kube::testing {

using nlohmann::json;

// The mutex guards times, auth, ports and the accepted tokens, which add_token may change while
// requests run; the other options are only read once the server is up. The stopping flag is atomic
// because the streaming loops poll it without the lock.
struct ApiServer::Impl {
  Options options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<std::string> auth;
  std::set<int> ports;
  std::atomic<bool> stopping{false};
};

namespace {

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Turns three bytes into four characters, so "Man" gives "TWFu". It encodes the accepted user and
// password for comparison with a Basic header, so the header itself need not be decoded.
std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[n >> 18 & 63], a[n >> 12 & 63], a[n >> 6 & 63], a[n & 63]};
  }
  // One byte left gives two characters and two pads ("M" is "TQ=="), two bytes give three and one
  // pad ("Ma" is "TWE="). A length divisible by three, zero included, takes neither branch.
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += {a[n >> 18 & 63], a[n >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[n >> 18 & 63], a[n >> 12 & 63], a[n >> 6 & 63], '='};
  }
  return out;
}

void send_status(httplib::Response& res, const base::ApiStatus& status) {
  res.status = status.code;
  res.set_content(status_to_json(status).dump(), "application/json");
}

// Looks for a status in a base::Error and answers with its reason and code, but with the error's
// own message. Everything else, such as a JSON parse error in the request body, becomes a 500 with
// what() as its text.
void send_error(httplib::Response& res, const std::exception& e) {
  if (auto* err = dynamic_cast<const base::Error*>(&e)) {
    if (const base::ApiStatus* status = base::find_status(*err)) {
      base::ApiStatus copy = *status;
      copy.message = err->message();
      send_status(res, copy);
      return;
    }
  }
  send_status(res, {"InternalError", 500, e.what()});
}

}  // namespace

// The store is made from options.store in the initializer list, before the body moves options into
// Impl; the move has to stay after it.
ApiServer::ApiServer(const TestPki& pki, Options options)
    : impl_(std::make_unique<Impl>()), store_(memstore::new_seeded_store(options.store)) {
  impl_->options = std::move(options);
  std::string server_cert = pki.server.cert_pem;
  std::string server_key = pki.server.key_pem;
  std::string ca = pki.ca.cert_pem;
  impl_->server = std::make_unique<httplib::SSLServer>([=](SSL_CTX& ctx) {
    X509* cert = read_cert(server_cert);
    EVP_PKEY* key = read_key(server_key);
    SSL_CTX_use_certificate(&ctx, cert);
    SSL_CTX_use_PrivateKey(&ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_STORE* store = X509_STORE_new();
    X509* ca_cert = read_cert(ca);
    X509_STORE_add_cert(store, ca_cert);
    X509_free(ca_cert);
    // The context takes over the store object, so it must not be freed here, unlike the CA
    // certificate, to which the store added its own reference.
    SSL_CTX_set_cert_store(&ctx, store);
    // Client certificates are optional; a presented one must chain to the CA.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
    // Needed for session resumption once peers are verified.
    static const unsigned char kContext[] = "kube-test";
    SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
    return true;
  });
  httplib::SSLServer& server = *impl_->server;
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);

  // Finds out who is calling and records it. A Bearer or Basic header decides alone: with a wrong
  // token, a valid client certificate is not looked at. It takes the mutex itself, so callers must
  // not hold it.
  auto authenticate = [this](const httplib::Request& req) -> bool {
    std::string who;
    std::string header = req.get_header_value("Authorization");
    std::lock_guard lock(impl_->mutex);
    if (header.starts_with("Bearer ")) {
      std::string token = header.substr(7);
      if (impl_->options.tokens.contains(token) || store_->issued_token(token)) who = "token";
    } else if (header.starts_with("Basic ")) {
      if (header.substr(6) == base64(impl_->options.username + ":" + impl_->options.password)) {
        who = "basic";
      }
    } else if (req.ssl != nullptr) {
      X509* peer = SSL_get1_peer_certificate(const_cast<SSL*>(req.ssl));
      if (peer != nullptr) {
        char cn[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        if (SSL_get_verify_result(req.ssl) == X509_V_OK && impl_->options.client_cn == cn) {
          who = std::string("cert:") + cn;
        }
        X509_free(peer);
      }
    }
    if (who.empty()) return false;
    impl_->auth.push_back(who);
    return true;
  };

  // Runs first in each route; false means that the answer is already filled in and the handler
  // must return. The order matters: a request is counted and timed even when it is refused, and a
  // 401 does not use up a throttled answer.
  auto admit = [this, authenticate](const httplib::Request& req, httplib::Response& res) -> bool {
    ++requests;
    {
      // Scoped so that the lock is gone before the sleep, which would hold up other requests, and
      // before authenticate, which locks the same non-recursive mutex.
      std::lock_guard lock(impl_->mutex);
      impl_->times.push_back(std::chrono::steady_clock::now());
      impl_->ports.insert(req.remote_port);
    }
    if (int ms = latency_ms.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!authenticate(req)) {
      send_status(res, {"Unauthorized", 401, "Unauthorized"});
      return false;
    }
    if (throttle_next.load() > 0) {
      --throttle_next;
      res.set_header("Retry-After", "1");
      send_status(res, {"TooManyRequests", 429, "Too many requests, please try again later."});
      return false;
    }
    return true;
  };

  server.Get("/version", [admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    res.set_content(
        R"({"major":"1","minor":"30","gitVersion":"v1.30.0-sandbox","platform":"linux/amd64"})",
        "application/json");
  });
  server.Get("/api", [this, admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    res.set_content(store_->api_versions().dump(), "application/json");
  });
  server.Get("/apis", [this, admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    res.set_content(store_->api_group_list().dump(), "application/json");
  });
  server.Get(R"(/api/v1|/apis/([^/]+)/([^/]+))", [this, admit](const httplib::Request& req,
                                                               httplib::Response& res) {
    if (!admit(req, res)) return;
    std::string gv =
        req.matches[1].matched ? req.matches[1].str() + "/" + req.matches[2].str() : "v1";
    json doc = store_->api_resource_list(gv);
    if (doc.is_null()) {
      send_status(res, {"NotFound", 404, "the server could not find the requested resource"});
      return;
    }
    res.set_content(doc.dump(), "application/json");
  });

  // Groups 1 to 3 are the version or group and version, 4 the namespace, 5 the resource, 6 the
  // name, 7 the sub-resource. /api/v1/namespaces/default/configmaps/web gives "default",
  // "configmaps" and "web". For /api/v1/namespaces/default the namespace part would leave no
  // resource, so matching backs off and reads resource "namespaces" with name "default".
  const std::string pattern =
      R"((?:/api/(v1)|/apis/([^/]+)/([^/]+))(?:/namespaces/([^/]+))?/([^/]+)(?:/([^/]+))?(?:/([^/]+))?)";
  auto handler = [this, admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res)) return;
    GroupVersionResource gvr;
    if (req.matches[1].matched) {
      gvr = {"", "v1", req.matches[5].str()};
    } else {
      gvr = {req.matches[2].str(), req.matches[3].str(), req.matches[5].str()};
    }
    // Groups that took no part read as empty strings: an empty ns means that the path has no
    // namespace, an empty name that it means the whole collection.
    std::string ns = req.matches[4].str();
    std::string name = req.matches[6].str();
    std::string sub = req.matches[7].str();
    if (store_->find_resource(gvr) == nullptr) {
      send_status(res, {"NotFound", 404, "the server could not find the requested resource"});
      return;
    }
    try {
      memstore::Store& s = *store_;
      if (req.method == "GET" && name.empty()) {
        ListOptions options;
        options.label_selector = req.get_param_value("labelSelector");
        options.field_selector = req.get_param_value("fieldSelector");
        options.resource_version = req.get_param_value("resourceVersion");
        if (req.has_param("timeoutSeconds")) {
          options.timeout_seconds = std::stoll(req.get_param_value("timeoutSeconds"));
        }
        std::string watch = req.get_param_value("watch");
        if (watch == "true" || watch == "1") {
          ++watch_requests;
          if (refuse_watches) {
            send_status(res, {"InternalError", 500, "watches are switched off"});
            return;
          }
          // Opened before the provider is installed, so that an exception from the store still
          // becomes a Status answer instead of a broken stream.
          std::shared_ptr<Watch> w = s.watch(gvr, ns, options);
          // The provider is called again after each event, so the count has to live outside it.
          // The drop limit is read once per stream; changing drop_watch_after affects streams
          // opened later.
          auto sent = std::make_shared<int>(0);
          int drop_after = drop_watch_after.load();
          res.set_chunked_content_provider(
              "application/json", [this, w, sent, drop_after](size_t, httplib::DataSink& sink) {
                while (!impl_->stopping) {
                  if (drop_after >= 0 && *sent >= drop_after) return false;  // abrupt end
                  // Waiting at most 100 ms at a time lets the loop notice a stopping server, an
                  // ended watch or a client that has gone.
                  std::optional<WatchEvent> event = w->next_for(std::chrono::milliseconds(100));
                  if (event) {
                    std::string line =
                        json{{"type", event->type}, {"object", event->object}}.dump() + "\n";
                    ++*sent;
                    return sink.write(line.data(), line.size());
                  }
                  if (w->ended()) {
                    // This finishes the chunked body properly, whereas returning false cuts the
                    // stream short, as a lost connection would.
                    sink.done();
                    return true;
                  }
                  if (!sink.is_writable()) return false;
                }
                return false;
              });
          return;
        }
        ++list_requests;
        res.set_content(s.list(gvr, ns, options).dump(), "application/json");
      } else if (req.method == "GET") {
        res.set_content(s.get(gvr, ns, name).dump(), "application/json");
      } else if (req.method == "POST" && name.empty()) {
        // Set ahead of the store call; if that throws, send_error puts the error's code in its
        // place.
        res.status = 201;
        res.set_content(s.create(gvr, ns, json::parse(req.body)).dump(), "application/json");
      } else if (req.method == "POST") {
        res.status = 201;
        res.set_content(s.create_subresource(gvr, ns, name, sub, json::parse(req.body)).dump(),
                        "application/json");
      } else if (req.method == "PUT" && sub == "status") {
        res.set_content(s.update_status(gvr, ns, json::parse(req.body)).dump(), "application/json");
      } else if (req.method == "PUT") {
        res.set_content(s.update(gvr, ns, json::parse(req.body)).dump(), "application/json");
      } else if (req.method == "PATCH") {
        std::string type = req.get_header_value("Content-Type");
        PatchType patch_type = type == "application/json-patch+json" ? PatchType::kJson
                               : type == "application/merge-patch+json"
                                   ? PatchType::kMerge
                                   : PatchType::kStrategicMerge;
        if (type != "application/json-patch+json" && type != "application/merge-patch+json") {
          send_status(res, {"UnsupportedMediaType", 415,
                            "the body of the request was in an unknown format"});
          return;
        }
        res.set_content(s.patch(gvr, ns, name, patch_type, json::parse(req.body), {}, sub).dump(),
                        "application/json");
      } else if (req.method == "DELETE") {
        res.set_content(s.remove(gvr, ns, name).dump(), "application/json");
      }
    } catch (const std::exception& e) {
      send_error(res, e);
    }
  };
  server.Get(pattern, handler);
  server.Post(pattern, handler);
  server.Put(pattern, handler);
  server.Patch(pattern, handler);
  server.Delete(pattern, handler);

  // Binding first fixes the port before the thread starts, and the wait below means that a client
  // can connect as soon as the constructor returns. The thread's reference stays valid because
  // Impl owns the server and the destructor joins the thread.
  port_ = server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ApiServer::~ApiServer() {
  // The test thread's kept-alive connection would hold a server worker until its idle timeout.
  close_idle_connections();
  // Open streams occupy server threads, so their loops are told to end before the server is
  // stopped and its thread joined.
  impl_->stopping = true;
  store_->stop_watches();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ApiServer::url() const { return "https://localhost:" + std::to_string(port_); }

void ApiServer::add_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.tokens.insert(token);
}

std::vector<std::chrono::steady_clock::time_point> ApiServer::request_times() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->times;
}

// A kept-alive connection keeps its remote port, so its requests count once.
size_t ApiServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ports.size();
}

std::vector<std::string> ApiServer::authenticated_as() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->auth;
}

}  // namespace kube::testing
