/*
 * Implements the tunnel backend for Linux tests. The factory opens a TUN device in the caller's
 * named network namespace, sets its MTU and addresses with iproute2, and hands the descriptor to a
 * LinuxBackend. start writes the namespace's resolv.conf, adds split routes through the device and
 * runs a forwarding engine on a duplicate descriptor that sends traffic to a SOCKS proxy on
 * loopback. clean_up reverses these steps once, from stop or from the destructor, and closing the
 * last descriptor removes the device. A mutex guards the state that start and the status calls
 * read and change.
 */
#include "testing/linux-backend/linux_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qv-base/log.h"
#include "testing/tun/engine_host.h"

// The current environment, handed to each spawned ip process.
extern char** environ;

namespace qv::linux_backend {

namespace {

using controller::DnsServers;

// Runs iproute2 with these arguments (no shell); what it wrote to standard error on failure.
qv::expected<void, std::string> ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // raw points into the strings held by argv, so argv must outlive the spawn; the trailing null
  // ends the list for exec.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the write end that the dup2 below
  // places on standard error.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return qv::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output is discarded; only standard error is kept for the message.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number itself rather than setting errno.
  const int rc = posix_spawnp(&pid, "ip", &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string err;
  if (rc == 0) {
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        err.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(pipefd[0]);
  if (rc != 0) return qv::unexpected(fmt::format("can't run ip: {}", std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended by a signal or with a nonzero exit counts as a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (err.empty()) err = "ip failed";
  return qv::unexpected(err);
}

// Asked through iproute2, which sees the calling thread's namespace (/sys may show another one).
bool link_exists(const std::string& device) { return ip({"link", "show", "dev", device}).has_value(); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's content in place (same inode), so a bind mount of it shows the new text.
qv::expected<void, std::string> write_in_place(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return qv::unexpected(fmt::format("can't write {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried, and a short write carries on from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return qv::unexpected(fmt::format("can't write {}: {}", path.string(), std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// The namespace's resolv.conf: written at start, put back as it was at clean-up.
class ResolverFile {
 public:
  explicit ResolverFile(std::filesystem::path dir) : dir_(std::move(dir)), path_(dir_ / "resolv.conf") {}

  qv::expected<void, std::string> write(const std::string& text) {
    // Only the first write records the prior state: the old text when the file exists, otherwise
    // its absence and whether the directory had to be made. Later writes just overwrite, so
    // restore returns to the state before the first write.
    if (!written_) {
      std::error_code ec;
      if (std::filesystem::exists(path_, ec)) {
        saved_ = read_file(path_);
      } else {
        saved_.reset();
        // made_dir_ records whether the directory was absent, so restore removes only a directory
        // this object created.
        made_dir_ = !std::filesystem::exists(dir_, ec);
        if (made_dir_ && !std::filesystem::create_directories(dir_, ec)) {
          made_dir_ = false;
          return qv::unexpected(fmt::format("can't create {}: {}", dir_.string(), ec.message()));
        }
      }
      written_ = true;
    }
    return write_in_place(path_, text);
  }

  // Puts back what was there before the first write; nothing when nothing was written.
  qv::expected<void, std::string> restore() {
    if (!written_) return {};
    // written_ is cleared first, so a second restore does nothing even if this one fails.
    written_ = false;
    // A saved text is written back in place; otherwise the file did not exist before and is
    // removed.
    if (saved_) return write_in_place(path_, *saved_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) return qv::unexpected(fmt::format("can't remove {}: {}", path_.string(), ec.message()));
    if (made_dir_) std::filesystem::remove(dir_, ec);  // only when empty
    made_dir_ = false;
    return {};
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  bool written_ = false;
  bool made_dir_ = false;
  std::optional<std::string> saved_;
};

class LinuxBackend final : public controller::TunnelBackend {
 public:
  // resolver_ is built from options_, which is declared before it and so is already initialised.
  LinuxBackend(Options options, int fd, std::string netns, std::uint16_t socks_port, bool ipv6, bool strict_wanted)
      : options_(std::move(options)),
        fd_(fd),
        resolver_(options_.netns_etc / netns),
        socks_port_(socks_port),
        ipv6_(ipv6),
        strict_wanted_(strict_wanted) {}

  ~LinuxBackend() override {
    // fd_ is -1 once clean_up has run, so only a backend that was never cleaned up does the work
    // here.
    if (fd_ < 0) return;
    QV_WARN(kLogTarget, "{} dropped without stop; cleaning up", options_.device);
    if (auto r = clean_up(); !r) QV_WARN(kLogTarget, "{}", r.error());
  }

  qv::expected<void, std::string> start(const DnsServers& dns) override {
    std::lock_guard lock(mutex_);
    if (engine_) return qv::unexpected(std::string("the tunnel is already finished"));
    if (fd_ < 0) return qv::unexpected(fmt::format("{} is already stopped", options_.device));

    // A failed DNS write is not fatal: the file is put back, and dns_managed_ then reports that
    // DNS is left alone.
    if (auto r = resolver_.write(resolv_conf_text(dns, ipv6_)); !r) {
      QV_WARN(kLogTarget, "can't set {}'s DNS servers ({}); running without managed DNS", options_.device, r.error());
      dns_managed_ = false;
      (void)resolver_.restore();
    }

    std::vector<std::string> routes{"0.0.0.0/1", "128.0.0.0/1"};
    if (ipv6_) routes.insert(routes.end(), {"::/1", "8000::/1"});
    for (const auto& route : routes) {
      // A colon marks an IPv6 route, which needs ip -6.
      const bool v6 = route.find(':') != std::string::npos;
      auto r = ip({v6 ? "-6" : "-4", "route", "add", route, "dev", options_.device});
      if (!r) return qv::unexpected(rollback(fmt::format("can't add route {}: {}", route, r.error())));
      // Each route is recorded only after it was added, so rollback and clean_up delete exactly
      // those routes.
      routes_.push_back(route);
    }

    if (strict_wanted_) {
      QV_WARN(kLogTarget, "strict DNS off ({}); DNS queries may also go to other adapters' servers",
              kStrictUnavailable);
    } else {
      QV_INFO(kLogTarget, "strict DNS off in settings");
    }

    // The engine gets its own duplicate descriptor while fd_ stays open, so stopping the engine
    // does not remove the device; only the close in clean_up does.
    const int engine_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (engine_fd < 0) {
      return qv::unexpected(rollback(fmt::format("can't start the forwarding engine: {}", std::strerror(errno))));
    }
    netstack::EngineConfig config;
    config.tcp_idle_timeout = std::chrono::seconds(1800);
    config.udp_idle_timeout = std::chrono::seconds(30);
    config.socks_proxy = netstack::SocketAddr(asio::ip::address_v4::loopback(), socks_port_);
    config.mtu = static_cast<std::uint16_t>(options_.mtu);
    engine_ = std::make_unique<tun::EngineHost>(engine_fd, std::move(config));
    engine_->start();
    QV_DEBUG(kLogTarget, "{} started", options_.device);
    return {};
  }

  bool exited() override {
    std::lock_guard lock(mutex_);
    return engine_ && engine_->finished();
  }

  bool dns_managed() override {
    std::lock_guard lock(mutex_);
    return dns_managed_;
  }

  ipc::StrictDnsState strict_dns_status() override {
    std::lock_guard lock(mutex_);
    return status();
  }

  ipc::StrictDnsState set_strict_dns(bool wanted) override {
    std::lock_guard lock(mutex_);
    // Only the wish is stored; the reported state is Off with kStrictUnavailable or Disabled,
    // never active.
    strict_wanted_ = wanted;
    return status();
  }

  std::vector<controller::Notice> take_notices() override { return {}; }

 protected:
  qv::expected<void, std::string> stop_and_clean_up() override { return clean_up(); }

 private:
  ipc::StrictDnsState status() const {
    if (!strict_wanted_) return ipc::StrictDnsState::Disabled{};
    return ipc::StrictDnsState::Off{std::string(kStrictUnavailable)};
  }

  // Undoes a start that failed half way; the device and its addresses stay.
  std::string rollback(std::string failure) {
    stop_engine();
    if (auto r = delete_routes(); !r) QV_WARN(kLogTarget, "removing {}'s routes: {}", options_.device, r.error());
    if (auto r = resolver_.restore(); !r)
      QV_WARN(kLogTarget, "clearing {}'s DNS servers: {}", options_.device, r.error());
    dns_managed_ = true;
    return failure;
  }

  void stop_engine() {
    if (!engine_) return;
    if (auto r = engine_->stop(); !r) QV_WARN(kLogTarget, "the forwarding engine failed: {}", r.error().text());
    engine_.reset();  // closes the engine's descriptor of the device
  }

  qv::expected<void, std::string> delete_routes() {
    std::optional<std::string> first;
    for (const auto& route : routes_) {
      const bool v6 = route.find(':') != std::string::npos;
      auto r = ip({v6 ? "-6" : "-4", "route", "del", route, "dev", options_.device});
      // Every route is still tried after a failure; only the first error is reported.
      if (!r && !first) first = fmt::format("{}: {}", route, r.error());
    }
    // routes_ is emptied even when deletions failed, so they are not retried.
    routes_.clear();
    if (first) return qv::unexpected(*first);
    return {};
  }

  // Once only: engine, resolver configuration, routes, device. Every step runs; the first error wins.
  qv::expected<void, std::string> clean_up() {
    // fd_ < 0 marks a finished clean-up, which makes this run only once across stop and the
    // destructor.
    if (fd_ < 0) return {};
    std::optional<std::string> first;
    stop_engine();
    if (auto r = resolver_.restore(); !r) {
      // A failed restore counts as an error only when this backend was managing DNS.
      if (dns_managed_) {
        first = fmt::format("can't clear {}'s DNS servers: {}", options_.device, r.error());
      } else {
        QV_DEBUG(kLogTarget, "clearing {}'s DNS servers: {}", options_.device, r.error());
      }
    }
    auto routes = delete_routes();
    ::close(fd_);  // the last descriptor: the kernel removes the device and its addresses
    fd_ = -1;
    std::optional<std::string> gone;
    // The check goes through ip so that the lookup happens in this thread's namespace. The device
    // normally disappears with the close, and ip link del covers one that stayed.
    if (link_exists(options_.device)) {
      if (auto r = ip({"link", "del", options_.device}); !r) gone = r.error();
    }
    // Route and device errors are reported only when no DNS error came first.
    if (!first && (!routes || gone)) {
      first =
          fmt::format("can't remove {}'s routes and addresses: {}", options_.device, !routes ? routes.error() : *gone);
    }
    QV_DEBUG(kLogTarget, "{} removed", options_.device);
    if (first) return qv::unexpected(*first);
    return {};
  }

  const Options options_;
  std::mutex mutex_;
  int fd_;
  ResolverFile resolver_;
  std::uint16_t socks_port_;
  bool ipv6_;
  bool strict_wanted_;
  bool dns_managed_ = true;
  std::vector<std::string> routes_;  // added by start, in order
  std::unique_ptr<tun::EngineHost> engine_;
};

}  // namespace

// Matches the thread's network namespace against the names under /run/netns by device and inode
// number. Returns nothing when the directory is missing or no entry matches.
std::optional<std::string> current_netns_name() {
  struct stat self {};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return std::nullopt;
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::stat(("/run/netns/" + name).c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      found = name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::string resolv_conf_text(const DnsServers& dns, bool ipv6) {
  std::string out = "# the Quorvanta tunnel's DNS servers (Linux test backend)\n";
  // The phone case gives one nameserver line; the public case lists every server, skipping IPv6
  // ones when the device has no IPv6 address.
  if (const auto* phone = std::get_if<DnsServers::Phone>(&dns.value)) {
    out += "nameserver " + phone->address.address().to_string() + "\n";
  } else {
    for (const auto& a : std::get<DnsServers::Public>(dns.value).servers) {
      if (a.is_v6() && !ipv6) continue;
      out += "nameserver " + a.to_string() + "\n";
    }
  }
  return out;
}

qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> LinuxBackendFactory::create(
    const controller::TunnelConfig& config) {
  const auto& dev = options_.device;
  auto netns = current_netns_name();
  if (!netns) {
    return qv::unexpected(
        fmt::format("can't create {}: not in a named network namespace (the Linux backend changes only those)", dev));
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return qv::unexpected(fmt::format("can't create {}: /dev/net/tun: {}", dev, std::strerror(errno)));
  ifreq ifr{};
  // IFF_NO_PI delivers bare IP packets without the four-byte packet information header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated; a
  // longer name is cut short.
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    // EBUSY or EEXIST mean the name is already taken, and that is reported on its own.
    if (e == EBUSY || e == EEXIST)
      return qv::unexpected(fmt::format("{} already exists; is another Quorvanta running?", dev));
    return qv::unexpected(fmt::format("can't create {}: {}", dev, std::strerror(e)));
  }
  // Every later failure goes through fail, so the descriptor is closed.
  auto fail = [&](std::string text) -> qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> {
    ::close(fd);  // removes the device with whatever it was given
    return qv::unexpected(std::move(text));
  };
  if (auto r = ip({"link", "set", "dev", dev, "mtu", std::to_string(options_.mtu), "up"}); !r) {
    return fail(fmt::format("can't create {}: {}", dev, r.error()));
  }
  if (auto r = ip({"-4", "addr", "add", std::string(kIpv4Address) + "/32", "dev", dev}); !r) {
    return fail(fmt::format("can't set up IPv4 on {}: {}", dev, r.error()));
  }
  bool ipv6 = true;
  // nodad skips duplicate address detection so the address is usable at once. An IPv6 failure is
  // only logged, and ipv6 set to false later leaves out IPv6 routes and nameservers.
  if (auto r = ip({"-6", "addr", "add", std::string(kIpv6Address) + "/128", "dev", dev, "nodad"}); !r) {
    QV_WARN(kLogTarget, "IPv6 not set up on {}: {}", dev, r.error());
    ipv6 = false;
  }
  QV_DEBUG(kLogTarget, "{} created in namespace {}", dev, *netns);
  return std::unique_ptr<controller::TunnelBackend>(
      std::make_unique<LinuxBackend>(options_, fd, *netns, config.socks_port, ipv6, config.strict_dns));
}

}  // namespace qv::linux_backend
