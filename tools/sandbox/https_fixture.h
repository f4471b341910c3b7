#pragma once
// A sandbox server started for one test and HTTPS clients that trust its certificate and carry its
// token, for the sandbox's own tests.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/temp_dir.h"
#include "sandbox/server.h"

namespace sandbox {

class HttpsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the sandbox program does: a peer that hangs up gives a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
  }

  // The server's options; the default serves an empty store.
  virtual Options options() const { return {}; }

  void SetUp() override {
    server_ = std::make_unique<Server>(options());
    server_->start();
    ca_path_ = dir_.path() + "/ca.pem";
    base::write_file_atomic(ca_path_, server_->ca_pem(), 0600);
  }

  std::unique_ptr<httplib::SSLClient> client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    c->set_ca_cert_path(ca_path_.c_str());
    c->enable_server_certificate_verification(true);
    c->set_bearer_token_auth(server_->token().c_str());
    c->set_read_timeout(30, 0);
    return c;
  }

  base::TempDir dir_{"sandbox-https"};
  std::string ca_path_;
  std::unique_ptr<Server> server_;
};

}  // namespace sandbox
