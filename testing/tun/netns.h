// Linux network namespaces and TUN devices for the harness: create, configure (through iproute2,
// arguments passed as a vector, no shell), enter from a thread, delete.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/expected.h"

namespace qv::tun {

// Runs a program with arguments (no shell); returns its exit status, or -1 when it could not run.
int run_command(const std::vector<std::string>& argv, bool quiet = true);

// Runs a program with arguments (no shell) and returns its exit status (-1 when it could not run) with
// what it wrote to standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv);

// Opens (creating if needed) the TUN device `name` without packet information, non-blocking.
qv::expected<int, std::string> open_tun(const std::string& name);

// A named network namespace that lives as long as the object.
class Netns {
 public:
  static qv::expected<Netns, std::string> create(const std::string& name);
  Netns(Netns&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  Netns& operator=(Netns&&) = delete;
  ~Netns();
  const std::string& name() const { return name_; }
  // Runs `ip -n <name> args...`.
  int ip(const std::vector<std::string>& args) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Moves the calling thread into a namespace and back again on destruction.
class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& name);
  ~NetnsGuard();
  NetnsGuard(const NetnsGuard&) = delete;
  NetnsGuard& operator=(const NetnsGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// The addresses of a harness setup: the kernel side ("guest") holds the TUN's own addresses; every
// address of the stack prefixes is answered by the stack through its any-IP routes.
struct TunAddressing {
  std::string guest_v4 = "198.18.0.1";
  std::string guest_v6 = "fd00:5157::1";
  std::string stack_v4_prefix = "198.19.0.0/16";
  std::string stack_v6_prefix = "fd00:5157:1::/64";
  std::string stack_v4 = "198.19.0.1";  // one address inside the prefix, for clients
  std::string stack_v6 = "fd00:5157:1::1";
};

// Creates a TUN device, moves it into the namespace, sets its MTU, addresses and routes.
qv::expected<int, std::string> setup_tun_in_netns(const Netns& ns, const std::string& dev, int mtu,
                                                  const TunAddressing& a = {});

// A new namespace "<prefix>-<pid>-<n>" holding a TUN "<prefix><pid>-<n>" set up as above: names unique
// within this process and across processes (the TUN is born in the root namespace).
struct NetnsTun {
  Netns ns;
  int fd;
};
qv::expected<NetnsTun, std::string> create_netns_tun(const std::string& prefix, int mtu, const TunAddressing& a = {});

// An IPv4 or IPv6 socket address (by the text's form) and its length.
sockaddr_storage make_sockaddr(const std::string& ip, std::uint16_t port, socklen_t& len);

// A connected blocking TCP socket (IPv4 or IPv6 by the address's form) with receive and send time-outs,
// bound to `local_port` when it is not 0; -1 with `*err` set on failure.
int connect_blocking(const std::string& ip, std::uint16_t port, int timeout_s, int* err, std::uint16_t local_port = 0);

}  // namespace qv::tun
