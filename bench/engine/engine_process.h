// The engine in a child process for the engine's benchmarks: tun-harness --engine in a namespace of its
// own, so its memory and CPU are its own. Linux.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tun/bench_util.h"

extern char** environ;

namespace qv::tun::bench {

class EngineProcess {
 public:
  // `extra`: more tun-harness options, such as "--tcp-idle" and its seconds.
  EngineProcess(const std::string& netns, std::uint16_t socks_port, int mtu, std::vector<std::string> extra = {}) {
    // QV_TUN_HARNESS in the environment: another build of the engine, for before-and-after figures.
    const char* harness = std::getenv("QV_TUN_HARNESS");
    std::vector<std::string> argv{harness && *harness ? harness : QV_TUN_HARNESS,
                                  "--engine",
                                  "--socks",
                                  "127.0.0.1:" + std::to_string(socks_port),
                                  "--netns",
                                  netns,
                                  "--mtu",
                                  std::to_string(mtu),
                                  "--udp-idle",
                                  "600"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') line += c;
    // Kept open until the engine has exited: what it prints later (a few lines) waits in the pipe, where
    // a closed end would kill it by SIGPIPE before it removed its namespace.
    out_ = p[0];
    ready_ = line.rfind("ready:", 0) == 0;
  }
  ~EngineProcess() { stop(); }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  // Stops the engine as the tunnel does (SIGTERM: its shutdown token) and waits until it has exited.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  long rss_kib() const { return bench::rss_kib(std::to_string(pid_)); }
  long peak_rss_kib() const { return bench::rss_kib(std::to_string(pid_), "VmHWM"); }
  // Starts the peak over again from the present resident size.
  void reset_peak_rss() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  // User plus system CPU seconds so far.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) return 0;  // utime and stime are fields 14 and 15 of the whole line
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the read end of the engine's stdout
  bool ready_ = false;
};

}  // namespace qv::tun::bench
