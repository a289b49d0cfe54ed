// Connections to ports on a phone, through usbmuxd. Every conversation with the phone (lockdown, the
// companion app) runs over a stream opened here; the companion app's operations live in the phone
// module's other files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"

namespace qv::phone {

using mux::awaitable;

// One phone, as every port connection needs it.
struct PhoneTarget {
  // A constructor rather than aggregate initialisation: g++ 12 destroys an aggregate temporary twice
  // when it is built inside a co_await expression, and targets are often built right in such a call.
  PhoneTarget() = default;
  PhoneTarget(std::string serial, std::uint32_t device_id, mux::Endpoint usbmuxd)
      : serial(std::move(serial)), device_id(device_id), usbmuxd(std::move(usbmuxd)) {}

  std::string serial;           // as usbmuxd lists it; names the phone's pairing record
  std::uint32_t device_id = 0;  // usbmuxd's id of the attached phone
  mux::Endpoint usbmuxd;        // where usbmuxd listens
  friend bool operator==(const PhoneTarget&, const PhoneTarget&) = default;
};

// Well-known ports on the phone.
inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr std::uint16_t kAppPort = 8088;
inline constexpr std::uint16_t kStatusPort = 8089;
inline constexpr std::uint16_t kMetricsPort = 8090;
inline constexpr std::uint16_t kBatteryPort = 8091;
inline constexpr std::uint16_t kSocksPort = 9876;

// A stream to `port` on the phone: mux::connect_port with the target's usbmuxd address and device id.
// UsbmuxdUnreachable, Io, Protocol, Timeout or PhoneServiceNotReady on failure.
awaitable<qv::expected<mux::PhoneStream, CoreError>> connect(PhoneTarget target, std::uint16_t port,
                                                             mux::Options options = {});

}  // namespace qv::phone
