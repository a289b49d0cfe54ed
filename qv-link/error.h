// CoreError: the failure value of the phone link, the phone services and the controller, each kind with
// a fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "qv-link/protocol_error.h"
#include "qv-ipc/error_reason.h"

namespace qv {

class CoreError {
 public:
  // An input/output error; shows that error's own text.
  struct Io {
    std::error_code code;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // Malformed data from a peer; shows the ProtocolError's text.
  struct Protocol {
    ProtocolError error;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct UsbmuxdUnreachable {
    friend bool operator==(const UsbmuxdUnreachable&, const UsbmuxdUnreachable&) = default;
  };
  struct PhoneServiceNotReady {
    friend bool operator==(const PhoneServiceNotReady&, const PhoneServiceNotReady&) = default;
  };
  struct PhoneTooOld {
    friend bool operator==(const PhoneTooOld&, const PhoneTooOld&) = default;
  };
  struct SessionChanged {
    friend bool operator==(const SessionChanged&, const SessionChanged&) = default;
  };
  struct NoExit {
    friend bool operator==(const NoExit&, const NoExit&) = default;
  };
  struct PhoneGone {
    friend bool operator==(const PhoneGone&, const PhoneGone&) = default;
  };
  struct ResolverPortBusy {
    std::uint16_t port = 0;
    friend bool operator==(const ResolverPortBusy&, const ResolverPortBusy&) = default;
  };
  struct Tunnel {
    std::string text;
    friend bool operator==(const Tunnel&, const Tunnel&) = default;
  };
  struct ShuttingDown {
    friend bool operator==(const ShuttingDown&, const ShuttingDown&) = default;
  };
  struct Lockdown {
    std::string text;
    friend bool operator==(const Lockdown&, const Lockdown&) = default;
  };
  using Kind = std::variant<Io, Protocol, Timeout, UsbmuxdUnreachable, PhoneServiceNotReady, PhoneTooOld,
                            SessionChanged, NoExit, PhoneGone, ResolverPortBusy, Tunnel, ShuttingDown, Lockdown>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> CoreError(K&& kind) : kind_(std::forward<K>(kind)) {}
  // A protocol error becomes the Protocol kind wherever a CoreError is returned. Out of line: inlined into
  // a coroutine's frame, g++ 12 takes a part of the moved error for uninitialised.
  CoreError(ProtocolError e);
  CoreError(std::error_code code) : kind_(Io{code}) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // The display text.
  std::string text() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_;
};

namespace error {

// The reason that control-pipe clients see for a core error. Cannot fail.
ipc::ErrorReason to_reason(const CoreError& e);

}  // namespace error

}  // namespace qv
