// The server's Warning headers reach the user through the runtime log (as "[!] " lines on its
// standard error stream), one line per header value with the quoted text's escapes undone; a
// client built to discard them stays silent.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <thread>

#include "kube/http_client.h"
#include "kube/typed.h"
#include "log/log.h"

namespace kube {
namespace {

class WarningServer {
 public:
  WarningServer() {
    server_.Get("/api/v1/namespaces/default/configmaps/web", [](const httplib::Request&,
                                                                httplib::Response& res) {
      res.set_header("Warning", "299 - \"v1 ConfigMap is going away\"");
      res.set_header("Warning", "299 - \"and so is \\\"this\\\"\"");
      res.set_content(R"({"kind":"ConfigMap","metadata":{"name":"web"}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WarningServer() {
    close_idle_connections();  // a kept-alive connection would hold the server until it times out
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpWarnings, GoThroughTheLogUnlessDiscarded) {
  WarningServer server;
  std::ostringstream err;
  logging::writer().set_stderr(&err);
  for (bool discard : {false, true}) {
    err.str("");
    RestConfig config;
    config.host = server.url();
    config.discard_warnings = discard;
    CoreV1Client core(new_http_client(config));
    EXPECT_EQ(core.config_maps("default")->get("web")["metadata"]["name"], "web");
    EXPECT_EQ(err.str(), discard ? ""
                                 : "[!] v1 ConfigMap is going away\n"
                                   "[!] and so is \"this\"\n")
        << "discard " << discard;
  }
  logging::writer().set_stderr(nullptr);
}

}  // namespace
}  // namespace kube
