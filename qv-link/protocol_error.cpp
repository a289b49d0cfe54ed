/*
 * Renders a ProtocolError as display text through a visitor with one overload per alternative of
 * Kind, which prefixes the carried text where the kind has one.
 */
#include "qv-link/protocol_error.h"

namespace qv {

std::string ProtocolError::text() const {
  struct Text {
    std::string operator()(const Plist& k) const { return "plist: " + k.error.text(); }
    std::string operator()(const Json& k) const { return "json: " + k.text; }
    std::string operator()(const Malformed& k) const { return "malformed message: " + k.text; }
    std::string operator()(const TooLarge&) const { return "message too large"; }
    std::string operator()(const Incompatible&) const { return "phone app incompatible"; }
  };
  // std::visit needs an overload for every alternative, so a kind added to Kind without a case
  // here does not compile.
  return std::visit(Text{}, kind_);
}

}  // namespace qv
