// Whether a request asks for a compressed answer: not of a server on this machine (a loopback
// address or localhost), where compressing a large list costs the server more than it saves, and
// of every other server. "0.0.0.0" reaches this machine's server through a name that is not a
// loopback one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/http_client.h"
#include "kube/typed.h"

namespace kube {
namespace {

class EncodingServer {
 public:
  EncodingServer() {
    server_.Get("/api/v1/nodes", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req.has_header("Accept-Encoding") ? req.get_header_value("Accept-Encoding")
                                                          : "<none>");
      }
      res.set_content(R"({"kind":"NodeList","apiVersion":"v1","metadata":{},"items":[]})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("0.0.0.0");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EncodingServer() {
    close_idle_connections();  // a kept-alive connection would hold the server until it times out
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? "<no request>" : seen_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(AcceptEncoding, AskedOfOtherServersOnly) {
  EncodingServer server;
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string host;
    bool compressed;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", false}, {"127.0.0.2", false}, {"localhost", false}, {"0.0.0.0", true}}) {
    SCOPED_TRACE(c.host);
    RestConfig config;
    config.host = "http://" + c.host + ":" + std::to_string(server.port());
    new_http_client(config)->resource(gvrs::kNodes)->list();
    const std::string encodings = server.last();
    EXPECT_EQ(encodings.find("gzip") != std::string::npos, c.compressed) << encodings;
    if (!c.compressed) {
      EXPECT_EQ(encodings, "<none>");
    }
  }
}

}  // namespace
}  // namespace kube
