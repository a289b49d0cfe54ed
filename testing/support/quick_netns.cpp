#include "testing/support/quick_netns.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#endif

namespace qv::testing {

#if defined(_WIN32)
std::string in_quick_netns(const std::function<void()>&) { return "network namespaces are Linux's"; }
#else
namespace {

std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes a sysctl of the calling thread's namespace (the files under /proc/sys/net follow the opener's).
std::string set(const char* path, const char* value) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return why(std::string("can't open ") + path);
  const auto n = ::write(fd, value, std::strlen(value));
  const std::string error = n < 0 ? why(std::string("can't write ") + path) : "";
  ::close(fd);
  return error;
}

std::string enter() {
  if (::unshare(CLONE_NEWNET) != 0) return why("can't make a network namespace");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return why("can't make a socket");
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) {
    error = why("can't read lo's flags");
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) error = why("can't bring lo up");
  }
  ::close(s);
  if (error.empty()) error = set("/proc/sys/net/ipv4/tcp_orphan_retries", "1");
  if (error.empty()) error = set("/proc/sys/net/ipv4/tcp_rto_max_ms", "1000");
  return error;
}

}  // namespace

std::string in_quick_netns(const std::function<void()>& body) {
  std::string error;
  std::thread t([&] {
    error = enter();
    if (error.empty()) body();
  });
  t.join();
  return error;
}
#endif

}  // namespace qv::testing
