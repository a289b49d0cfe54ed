// The packet engine on a TUN file descriptor: `netstack::run` on its own thread "qv-netstack" with a
// two-worker runtime (threads "qv-netstack-worker"), as the Windows backend runs it, and two packet
// loops standing in for the backend's packet threads: TUN -> device and device -> TUN. The Linux kernel
// behind the TUN is the guest.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "qv-base/async.h"
#include "qv-netstack/engine.h"

namespace qv::tun {

class EngineHost {
 public:
  // Takes ownership of the TUN descriptor (non-blocking, no packet information). With `engine_netns`
  // the engine's threads, and so its SOCKS5 connections, live in that network namespace.
  EngineHost(int tun_fd, netstack::EngineConfig config, std::optional<std::string> engine_netns = std::nullopt);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  void start();
  // Cancels the engine's token, waits for the engine and the packet loops; the engine's result.
  qv::expected<void, IoError> stop();
  // True once the engine has ended (by itself or after stop).
  bool finished() const { return finished_.load(); }

 private:
  int fd_;
  netstack::EngineConfig config_;
  std::optional<std::string> netns_;
  std::thread engine_thread_;
  std::thread io_thread_;
  std::thread send_thread_;
  // Made and shut down on the engine thread, destroyed by stop() once the packet loops have ended: until
  // then they may still be waking one of the engine's tasks through the device.
  std::unique_ptr<async::Runtime> runtime_;
  async::CancellationToken engine_ended_;  // the engine has returned: the send loop ends once it has written all
  std::optional<qv::expected<void, IoError>> result_;
  std::atomic<bool> finished_{false};
};

}  // namespace qv::tun
