// ProtocolError: malformed or unacceptable data from a peer, shared by every codec that reads what
// usbmuxd, the phone's lockdown service or the companion app send.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "qv-base/plist.h"

namespace qv {

class ProtocolError {
 public:
  // The property-list reader's or writer's error: "plist: {}".
  struct Plist {
    plist::Error error;
    friend bool operator==(const Plist&, const Plist&) = default;
  };
  // The JSON reader's error: "json: {}".
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // A fixed text naming what was wrong: "malformed message: {}".
  struct Malformed {
    std::string text;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // "message too large".
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // "phone app incompatible".
  struct Incompatible {
    friend bool operator==(const Incompatible&, const Incompatible&) = default;
  };
  using Kind = std::variant<Plist, Json, Malformed, TooLarge, Incompatible>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> ProtocolError(K&& kind) : kind_(std::forward<K>(kind)) {}

  static ProtocolError plist(plist::Error e) { return Plist{std::move(e)}; }
  static ProtocolError json(std::string text) { return Json{std::move(text)}; }
  static ProtocolError malformed(std::string text) { return Malformed{std::move(text)}; }
  static ProtocolError too_large() { return TooLarge{}; }
  static ProtocolError incompatible() { return Incompatible{}; }

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // The display text.
  std::string text() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  Kind kind_;
};

}  // namespace qv
