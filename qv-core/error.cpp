#include "qv-core/error.h"

namespace qv {

std::string CoreError::text() const {
  struct Text {
    std::string operator()(const Io& k) const { return k.code.message(); }
    std::string operator()(const Protocol& k) const { return k.error.text(); }
    std::string operator()(const Timeout&) const { return "timed out waiting for the phone"; }
    std::string operator()(const UsbmuxdUnreachable&) const { return "usbmuxd not reachable"; }
    std::string operator()(const PhoneServiceNotReady&) const { return "phone service not ready"; }
    std::string operator()(const PhoneTooOld&) const { return "phone app too old"; }
    std::string operator()(const SessionChanged&) const { return "phone session changed"; }
    std::string operator()(const NoExit&) const { return "no way out through the phone"; }
    std::string operator()(const PhoneGone&) const { return "selected phone disconnected"; }
    std::string operator()(const ResolverPortBusy& k) const {
      return "local DNS port " + std::to_string(k.port) + " in use";
    }
    std::string operator()(const Tunnel& k) const { return "tunnel: " + k.text; }
    std::string operator()(const ShuttingDown&) const { return "service shutting down"; }
    std::string operator()(const Lockdown& k) const { return "lockdown: " + k.text; }
  };
  return std::visit(Text{}, kind_);
}

}  // namespace qv
