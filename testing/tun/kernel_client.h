// For the kernel-side tests of the TUN harness: blocking client sockets run inside a network namespace,
// and the transfers the harness apps (or the engine's loopback servers) answer. Include from tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/tun/netns.h"
#include "testing/tun/pattern.h"

namespace qv::tun::test {

inline bool can_run() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

inline std::uint64_t bulk_bytes() {
  const char* v = std::getenv("QV_TUN_BULK_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : 100ull * 1000 * 1000;
}

// Runs f on a thread inside the namespace (network namespaces are per thread).
template <class F>
auto in_netns(const std::string& ns, F f) {
  return std::async(std::launch::async, [ns, f]() mutable {
    NetnsGuard g(ns);
    EXPECT_TRUE(g.ok());
    return f();
  });
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A blocking client socket with a receive/send time-out; local_port 0 lets the kernel choose.
inline Fd connect_to(const std::string& ip, std::uint16_t port, int* err, std::uint16_t local_port = 0) {
  return Fd(connect_blocking(ip, port, 30, err, local_port));
}

inline bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return false;
    }
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

struct Transfer {
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  int error = 0;
};

// Sends n pattern bytes to the sink; the result is what the sink reports back.
inline Transfer to_sink(const std::string& ip, std::uint16_t port, std::uint64_t n) {
  Transfer t;
  Fd fd = connect_to(ip, port, &t.error);
  if (t.error) return t;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t off = 0; off < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    fill_pattern(buf.data(), k, off);
    if (!send_all(fd.get(), buf.data(), k)) {
      t.error = errno;
      return t;
    }
    off += k;
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::uint8_t r[16];
  std::size_t got = 0;
  while (got < 16) {
    ssize_t k = ::recv(fd.get(), r + got, 16 - got, 0);
    if (k <= 0) {
      t.error = k == 0 ? EPIPE : errno;
      return t;
    }
    got += static_cast<std::size_t>(k);
  }
  std::memcpy(&t.bytes, r, 8);
  std::memcpy(&t.mismatches, r + 8, 8);
  if (::recv(fd.get(), r, 1, 0) != 0) t.error = EPROTO;  // the sink closes after its report
  return t;
}

// Asks the source for n bytes and checks them.
inline Transfer from_source(const std::string& ip, std::uint16_t port, std::uint64_t n, std::uint16_t local_port = 0) {
  Transfer t;
  Fd fd = connect_to(ip, port, &t.error, local_port);
  if (t.error) return t;
  if (!send_all(fd.get(), reinterpret_cast<const std::uint8_t*>(&n), 8)) {
    t.error = errno;
    return t;
  }
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    ssize_t k = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      t.error = errno;
      return t;
    }
    if (k == 0) break;
    t.mismatches += count_mismatches(buf.data(), static_cast<std::size_t>(k), t.bytes);
    t.bytes += static_cast<std::uint64_t>(k);
  }
  return t;
}

#define SKIP_UNLESS_ROOT() \
  if (!can_run()) GTEST_SKIP() << "needs root and /dev/net/tun"

}  // namespace qv::tun::test
