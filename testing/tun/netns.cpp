#include "testing/tun/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::tun {

int run_command(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {-1, {}};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(pipefd[0]);
  if (rc != 0) return {-1, {}};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

qv::expected<int, std::string> open_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return qv::unexpected(std::string("can't open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    std::string e = std::string("can't attach to tun ") + name + ": " + std::strerror(errno);
    ::close(fd);
    return qv::unexpected(e);
  }
  return fd;
}

qv::expected<Netns, std::string> Netns::create(const std::string& name) {
  if (run_command({"ip", "netns", "add", name}) != 0) {
    return qv::unexpected("can't create network namespace " + name);
  }
  Netns ns(name);
  ns.ip({"link", "set", "lo", "up"});
  return ns;
}

Netns::~Netns() {
  if (!name_.empty()) run_command({"ip", "netns", "delete", name_});
}

int Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

NetnsGuard::NetnsGuard(const std::string& name) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ >= 0 && fd >= 0) ok_ = ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
}

NetnsGuard::~NetnsGuard() {
  if (saved_ >= 0) {
    if (ok_) (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

qv::expected<NetnsTun, std::string> create_netns_tun(const std::string& prefix, int mtu, const TunAddressing& a) {
  static std::atomic<int> counter{0};
  std::string n = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto ns = Netns::create(prefix + "-" + n);
  if (!ns) return qv::unexpected(ns.error());
  auto fd = setup_tun_in_netns(*ns, prefix + n, mtu, a);
  if (!fd) return qv::unexpected(fd.error());
  return NetnsTun{std::move(*ns), *fd};
}

sockaddr_storage make_sockaddr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

int connect_blocking(const std::string& ip, std::uint16_t port, int timeout_s, int* err, std::uint16_t local_port) {
  socklen_t len;
  auto ss = make_sockaddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (local_port) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t bl;
    auto b = make_sockaddr(ss.ss_family == AF_INET6 ? "::" : "0.0.0.0", local_port, bl);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), bl) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  *err = 0;
  return fd;
}

qv::expected<int, std::string> setup_tun_in_netns(const Netns& ns, const std::string& dev, int mtu,
                                                  const TunAddressing& a) {
  auto fd = open_tun(dev);
  if (!fd) return fd;
  auto fail = [&](const std::string& what) -> qv::expected<int, std::string> {
    ::close(*fd);
    return qv::unexpected("can't " + what + " for " + dev);
  };
  if (run_command({"ip", "link", "set", dev, "netns", ns.name()}) != 0) return fail("move the tun");
  if (ns.ip({"link", "set", dev, "mtu", std::to_string(mtu), "up"}) != 0) return fail("set mtu");
  if (ns.ip({"addr", "add", a.guest_v4 + "/32", "dev", dev}) != 0) return fail("add the ipv4 address");
  if (ns.ip({"route", "add", a.stack_v4_prefix, "dev", dev}) != 0) return fail("add the ipv4 route");
  // IPv6 is best effort: a kernel without it still runs the IPv4 cases.
  if (ns.ip({"-6", "addr", "add", a.guest_v6 + "/128", "dev", dev, "nodad"}) == 0) {
    ns.ip({"-6", "route", "add", a.stack_v6_prefix, "dev", dev});
  }
  return fd;
}

}  // namespace qv::tun
