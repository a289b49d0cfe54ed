// Test and benchmark stand-in for usbmuxd that only knows Connect: it answers each Connect with a
// Result and, when the number is 0, hands the connection to a handler as the phone port's stream. Runs
// in-process on the caller's runtime, so it works under Wine as well.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "qv-base/async.h"

namespace qv::testing {

class FakeUsbmuxd {
 public:
  struct Connect {
    std::uint32_t device_id = 0;
    std::uint16_t port = 0;  // in host order
  };
  // Serves one phone-port connection after the Result 0 went out.
  using Handler = std::function<async::awaitable<void>(asio::ip::tcp::socket, Connect)>;

  // Listens on 127.0.0.1:0 on `ex` until destroyed.
  FakeUsbmuxd(async::Executor ex, Handler handler);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // The Result number for later Connects (0 by default).
  void set_result(std::uint32_t number) { state_->result = number; }
  // Connects answered so far.
  std::uint64_t connects() const { return state_->connects; }

  struct State {
    std::atomic<std::uint32_t> result{0};
    std::atomic<std::uint64_t> connects{0};
    Handler handler;
  };

 private:
  std::shared_ptr<State> state_;
  asio::ip::tcp::endpoint endpoint_;
  async::CancellationToken token_;
};

}  // namespace qv::testing
