#include "qv-link/error.h"

#include <gtest/gtest.h>

#include <string>

#include "qv-base/data_files.h"
#include "qv-base/text.h"

namespace {

using qv::CoreError;
using qv::ProtocolError;

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    std::string text;
  };
  const Case cases[] = {
      {std::make_error_code(std::errc::connection_refused),
       std::make_error_code(std::errc::connection_refused).message()},
      {ProtocolError::malformed("usbmux header"), "malformed message: usbmux header"},
      {CoreError::Timeout{}, "timed out waiting for the phone"},
      {CoreError::UsbmuxdUnreachable{}, "usbmuxd not reachable"},
      {CoreError::PhoneServiceNotReady{}, "phone service not ready"},
      {CoreError::PhoneTooOld{}, "phone app too old"},
      {CoreError::SessionChanged{}, "phone session changed"},
      {CoreError::NoExit{}, "no way out through the phone"},
      {CoreError::PhoneGone{}, "selected phone disconnected"},
      {CoreError::ResolverPortBusy{53}, "local DNS port 53 in use"},
      {CoreError::Tunnel{"x"}, "tunnel: x"},
      {CoreError::ShuttingDown{}, "service shutting down"},
      {CoreError::Lockdown{"x"}, "lockdown: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // Thirteen kinds, each in the table once and in order.
  static_assert(std::variant_size_v<CoreError::Kind> == 13);
  for (std::size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(cases[k].error.kind().index(), k);
}

TEST(ProtocolError, DisplayTexts) {
  struct Case {
    ProtocolError error;
    std::string text;
  };
  const Case cases[] = {
      {ProtocolError::plist(qv::plist::Error("xml: line 1: bad")), "plist: xml: line 1: bad"},
      {ProtocolError::json("unexpected end"), "json: unexpected end"},
      {ProtocolError::malformed("DeviceList missing"), "malformed message: DeviceList missing"},
      {ProtocolError::too_large(), "message too large"},
      {ProtocolError::incompatible(), "phone app incompatible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Inside a CoreError the protocol error keeps its own text.
    const CoreError wrapped = c.error;
    EXPECT_TRUE(wrapped.is<CoreError::Protocol>());
    EXPECT_EQ(wrapped.text(), c.text);
  }
}

TEST(CoreError, ReasonsForClients) {
  using qv::ipc::ErrorCode;
  using qv::ipc::ErrorReason;
  const auto io = std::make_error_code(std::errc::broken_pipe);
  struct Case {
    CoreError error;
    ErrorReason reason;
  };
  const Case cases[] = {
      {io, ErrorReason::internal(io.message())},
      {ProtocolError::incompatible(), ErrorCode::PhoneTooOld},
      {ProtocolError::too_large(), ErrorReason::internal("message too large")},
      {CoreError::Timeout{}, ErrorCode::Timeout},
      {CoreError::UsbmuxdUnreachable{}, ErrorCode::NoUsbService},
      {CoreError::PhoneServiceNotReady{}, ErrorCode::PhoneNotReady},
      {CoreError::PhoneTooOld{}, ErrorCode::PhoneTooOld},
      {CoreError::SessionChanged{}, ErrorCode::SessionChanged},
      {CoreError::NoExit{}, ErrorCode::NoExit},
      {CoreError::PhoneGone{}, ErrorCode::PhoneGone},
      {CoreError::ResolverPortBusy{53}, ErrorReason::resolver_port_busy(53)},
      {CoreError::Tunnel{"x"}, ErrorReason::tunnel("x")},
      {CoreError::ShuttingDown{}, ErrorCode::ShuttingDown},
      {CoreError::Lockdown{"x"}, ErrorReason::internal("lockdown: x")},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::error::to_reason(c.error), c.reason) << c.error.text();
}

// An operating-system error's text reaches clients as the system's text in UTF-8 (on Windows through the
// wide API: the narrow one answers in the ANSI code page of the user's language).
TEST(CoreError, SystemErrorTextsAreUtf8) {
  for (const int code : {2, 5, 32, 10054, 10061}) {
    const std::error_code ec(code, std::system_category());
    const CoreError e(ec);
    EXPECT_EQ(e.text(), qv::data_files::error_text(ec));
    EXPECT_TRUE(qv::text::is_valid_utf8(e.text())) << code;
    EXPECT_EQ(qv::error::to_reason(e), qv::ipc::ErrorReason::internal(e.text()));
  }
}

}  // namespace
