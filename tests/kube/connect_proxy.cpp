/*
 * Listens on a loopback port and gives each accepted connection its own worker thread, which reads
 * the CONNECT head, dials the target and then copies bytes both ways until one side closes or a
 * stop is requested. Workers are added by the acceptor thread alone, and the destructor joins it
 * before touching them, which is why the worker list needs no lock while the list of targets has
 * one.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kube::testing {

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

ConnectProxy::~ConnectProxy() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  // All workers are asked to stop before clear() joins them one by one, so their waits overlap
  // instead of adding up.
  for (auto& w : workers_) w.request_stop();
  workers_.clear();
  ::close(listener_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    workers_.emplace_back([this, client](std::stop_token s) { serve(s, client); });
  }
}

void ConnectProxy::serve(std::stop_token stop, int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  std::string target;
  // In "CONNECT localhost:6443 HTTP/1.1" the space after the target is at 22, so 14 characters
  // from 8 give "localhost:6443". Another method leaves the target empty and ends in the 502.
  if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
  size_t colon = target.rfind(':');
  int upstream = -1;
  if (colon != std::string::npos) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints,
                      &res) == 0) {
      upstream = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(upstream, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(upstream);
        upstream = -1;
      }
      ::freeaddrinfo(res);
    }
  }
  if (upstream < 0) {
    const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(client);
    return;
  }
  {
    // Recorded before the 200 goes out, so a client whose tunnel is up already finds its target
    // and the count.
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  ++tunnels_;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the other end. A closed peer, an error or a short write ends the tunnel.
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        closed = true;
      }
    }
    if (closed) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace kube::testing
