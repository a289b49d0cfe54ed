#include "testing/support/phonesim.h"

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qv::testing {

std::string phonesim_cache_dir() { return std::string(QV_BINARY_DIR) + "/phonesim-cache"; }

#if defined(_WIN32)

qv::expected<std::unique_ptr<PhoneSim>, std::string> PhoneSim::start(const std::string&) {
  return qv::unexpected(std::string("the phone simulator runs on Linux only"));
}
PhoneSim::~PhoneSim() = default;
void PhoneSim::stop() {}
qv::expected<qv::json::Value, std::string> PhoneSim::control(const std::string&) {
  return qv::unexpected(std::string("no simulator"));
}

#else

namespace {

// Reads one line from `fd` within `limit`.
qv::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return qv::unexpected(std::string("phonesim did not report its ports in time"));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return qv::unexpected(std::string("phonesim exited before reporting its ports"));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

qv::expected<std::unique_ptr<PhoneSim>, std::string> PhoneSim::start(const std::string& scenario_json) {
  namespace fs = std::filesystem;
  std::unique_ptr<PhoneSim> sim(new PhoneSim());
  fs::create_directories(phonesim_cache_dir());
  char tmpl[] = "/tmp/qv-scenario-XXXXXX";
  const int sfd = ::mkstemp(tmpl);
  if (sfd < 0) return qv::unexpected(std::string("cannot create a scenario file"));
  ::close(sfd);
  sim->scenario_path_ = tmpl;
  std::ofstream(sim->scenario_path_) << scenario_json;

  int out[2];
  if (::pipe(out) != 0) return qv::unexpected(std::string("pipe failed"));
  const std::string script = std::string(QV_SOURCE_DIR) + "/testing/phonesim/phonesim.py";
  const std::string cache = phonesim_cache_dir();
  const pid_t pid = ::fork();
  if (pid < 0) return qv::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // The system's interpreter when there is one: version-manager shims on PATH cost seconds per start.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ::execlp(python, "python3", script.c_str(), "--scenario", sim->scenario_path_.c_str(), "--workdir", cache.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  sim->pid_ = pid;
  auto line = read_line(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  if (!line) return qv::unexpected(line.error());
  auto v = qv::json::parse(*line);
  if (!v || !v->find("usbmuxd") || !v->find("control")) {
    return qv::unexpected("phonesim printed an unexpected line: " + *line);
  }
  sim->usbmuxd_port_ = static_cast<std::uint16_t>(v->find("usbmuxd")->as_u64().value_or(0));
  sim->control_port_ = static_cast<std::uint16_t>(v->find("control")->as_u64().value_or(0));
  return sim;
}

void PhoneSim::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (!scenario_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(scenario_path_, ec);
    scenario_path_.clear();
  }
}

PhoneSim::~PhoneSim() { stop(); }

qv::expected<qv::json::Value, std::string> PhoneSim::control(const std::string& command_json) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), control_port_});
    asio::write(s, asio::buffer(command_json + "\n"));
    asio::streambuf buf;
    asio::read_until(s, buf, '\n');
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    auto v = qv::json::parse(line.substr(0, line.find('\n')));
    if (!v) return qv::unexpected("bad control reply: " + line);
    const auto* ok = v->find("ok");
    if (!ok || ok->as_bool() != true) return qv::unexpected("control command failed: " + line);
    return std::move(*v);
  } catch (const std::exception& e) {
    return qv::unexpected(std::string("control channel: ") + e.what());
  }
}

#endif

}  // namespace qv::testing
