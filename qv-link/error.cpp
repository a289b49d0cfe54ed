#include "qv-link/error.h"

#include "qv-base/data_files.h"

namespace qv {

CoreError::CoreError(ProtocolError e) : kind_(Protocol{std::move(e)}) {}

std::string CoreError::text() const {
  struct Text {
    // The system's text through the wide API as UTF-8: the narrow one gives the ANSI code page.
    std::string operator()(const Io& k) const { return data_files::error_text(k.code); }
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

namespace error {

ipc::ErrorReason to_reason(const CoreError& e) {
  using ipc::ErrorCode;
  using ipc::ErrorReason;
  struct Reason {
    ErrorReason operator()(const CoreError::Io& k) const {
      return ErrorReason::internal(data_files::error_text(k.code));
    }
    ErrorReason operator()(const CoreError::Protocol& k) const {
      if (k.error.is<ProtocolError::Incompatible>()) return ErrorCode::PhoneTooOld;
      return ErrorReason::internal(k.error.text());
    }
    ErrorReason operator()(const CoreError::Timeout&) const { return ErrorCode::Timeout; }
    ErrorReason operator()(const CoreError::UsbmuxdUnreachable&) const { return ErrorCode::NoUsbService; }
    ErrorReason operator()(const CoreError::PhoneServiceNotReady&) const { return ErrorCode::PhoneNotReady; }
    ErrorReason operator()(const CoreError::PhoneTooOld&) const { return ErrorCode::PhoneTooOld; }
    ErrorReason operator()(const CoreError::SessionChanged&) const { return ErrorCode::SessionChanged; }
    ErrorReason operator()(const CoreError::NoExit&) const { return ErrorCode::NoExit; }
    ErrorReason operator()(const CoreError::PhoneGone&) const { return ErrorCode::PhoneGone; }
    ErrorReason operator()(const CoreError::ResolverPortBusy& k) const {
      return ErrorReason::resolver_port_busy(k.port);
    }
    ErrorReason operator()(const CoreError::Tunnel& k) const { return ErrorReason::tunnel(k.text); }
    ErrorReason operator()(const CoreError::ShuttingDown&) const { return ErrorCode::ShuttingDown; }
    ErrorReason operator()(const CoreError::Lockdown& k) const { return ErrorReason::internal("lockdown: " + k.text); }
  };
  return std::visit(Reason{}, e.kind());
}

}  // namespace error

}  // namespace qv
