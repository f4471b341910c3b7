// The lazily loaded HTTP library of jex-package: calls made through the shim reach libcurl with
// their arguments intact (strings, longs, callbacks, 64-bit sizes, lists, information out-params).
// This test binary does not link libcurl itself, so every call goes through the shim.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Has to stand before the curl header is included. It turns off the header's compile-time argument
// checking, which wraps the variadic calls in macros, so the calls below are ordinary ones.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Answers one HTTP request on a loopback port with a fixed body; remembers the request.
class OneShotServer {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  OneShotServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port. getsockname reads the choice back, and ntohs
    // turns it into host byte order for the URL.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The request may arrive in several pieces, so reading goes on until the blank line that
      // ends the headers. A GET has no body to wait for after that.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // The Content-Length of 5 is the length of "hello". Status 201 is less common than 200,
      // which makes the status check below more telling.
      const std::string reply =
          "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      ssize_t ignored = write(c, reply.data(), reply.size());
      (void)ignored;
      close(c);
    });
  }
  ~OneShotServer() {
    // The thread is joined before the listening socket is closed because it uses that socket in
    // accept.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Waits for the thread to end, so request_ is complete and no longer written to when the
  // reference is returned. A second call finds nothing to join and returns the same text.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// libcurl may deliver a body in several calls, hence the append. Returning any count other than
// size * n would make it abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TEST(CurlShim, ForwardsCallsToTheLibrary) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  OneShotServer server;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1?x=1";
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: yes");
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L), CURLE_OK);
  // 2^40 does not fit in 32 bits, so this passes a truly 64-bit argument through the variadic
  // call. The five-byte body stays far below the limit.
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40),
            CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long code = 0;
  // The library writes the status through the pointer as a long, so the variable must have exactly
  // that type.
  EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 201);
  EXPECT_EQ(body, "hello");
  EXPECT_NE(server.request().find("GET /api/v1?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("X-Probe: yes\r\n"), std::string::npos);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  // libcurl keeps a pointer to the header list instead of copying it, so the list may be freed
  // only once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // No transfer is added to the multi handle. These calls only check that the multi functions are
  // reached too, and a wakeup with nobody polling still reports success.
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
