// Helpers shared by the usbmuxd client's tests. Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>

#include "qv-base/async.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"

namespace qv {
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << e.text(); }
}  // namespace qv

namespace qv::mux::test {

// Runs a coroutine test body on a runtime of its own.
inline void run(std::function<async::awaitable<void>()> body) {
  async::Runtime rt;
  rt.block_on(body());
}

// The error of a result; a success shows as ShuttingDown, which no operation here returns.
template <class T>
CoreError error_of(const qv::expected<T, CoreError>& r) {
  return r ? CoreError(CoreError::ShuttingDown{}) : r.error();
}

// The next event, or nothing when the channel closed or nothing came within 5 s.
inline async::awaitable<std::optional<UsbmuxEvent>> next_event(async::Receiver<UsbmuxEvent>& rx) {
  auto e = co_await async::timeout(std::chrono::seconds(5), rx.recv());
  co_return e ? std::move(*e) : std::nullopt;
}

}  // namespace qv::mux::test
