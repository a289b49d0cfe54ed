/*
 * Checks every ErrorCode against its expected JSON and diagnostic text from one table, then the
 * index order and equality rules of ErrorReason. The escape cases set the two forms side by side:
 * JSON escapes only what JSON requires and passes other characters through, while the diagnostic
 * form also escapes characters that do not print.
 */
#include "qv-ipc/error_reason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qv::ipc;
using namespace std::string_literals;

// The writer appends to out, so the result holds just this one object.
std::string to_json(const ErrorReason& r) {
  std::string out;
  qv::json::Writer w(out);
  write_json(w, r);
  return out;
}

// ErrorReason converts implicitly from ErrorCode, so rows without a payload can give a bare code.
struct Case {
  ErrorReason reason;
  std::string json;
  std::string debug;
};

TEST(ErrorReason, JsonAndDiagnosticText) {
  // The rows follow enum order and cover all seventeen codes, with two rows each for the payload
  // codes.
  const std::vector<Case> cases = {
      {ErrorCode::NoUsbService, R"({"code":"no_usb_service"})", "NoUsbService"},
      {ErrorCode::PhoneNotReady, R"({"code":"phone_not_ready"})", "PhoneNotReady"},
      {ErrorCode::PhoneTooOld, R"({"code":"phone_too_old"})", "PhoneTooOld"},
      {ErrorCode::SessionChanged, R"({"code":"session_changed"})", "SessionChanged"},
      {ErrorCode::NoExit, R"({"code":"no_exit"})", "NoExit"},
      {ErrorCode::PhoneGone, R"({"code":"phone_gone"})", "PhoneGone"},
      {ErrorReason::resolver_port_busy(53), R"({"code":"resolver_port_busy","port":53})",
       "ResolverPortBusy { port: 53 }"},
      {ErrorReason::resolver_port_busy(65535), R"({"code":"resolver_port_busy","port":65535})",
       "ResolverPortBusy { port: 65535 }"},
      {ErrorCode::ChosenPhoneMissing, R"({"code":"chosen_phone_missing"})", "ChosenPhoneMissing"},
      {ErrorCode::ForwardingStopped, R"({"code":"forwarding_stopped"})", "ForwardingStopped"},
      {ErrorCode::Timeout, R"({"code":"timeout"})", "Timeout"},
      {ErrorReason::tunnel("say \"hi\"\nC:\\x"), R"({"code":"tunnel","detail":"say \"hi\"\nC:\\x"})",
       R"(Tunnel { detail: "say \"hi\"\nC:\\x" })"},
      {ErrorReason::internal("a\tb\rc\0d\x01\x7f\u00a0é\u200b😀"s),
       std::string(R"({"code":"internal","detail":"a\tb\rc\u0000d\u0001)") + "\x7f\u00a0é\u200b😀\"}",
       R"(Internal { detail: "a\tb\rc\0d\u{1}\u{7f}\u{a0}é\u{200b}😀" })"},
      // Combining marks, unassigned code points and private use do not print on their own.
      {ErrorReason::tunnel("e\u0301 \u0378 \U000F0000 \u08E2 ok"),
       "{\"code\":\"tunnel\",\"detail\":\"e\u0301 \u0378 \U000F0000 \u08E2 ok\"}",
       R"(Tunnel { detail: "e\u{301} \u{378} \u{f0000} \u{8e2} ok" })"},
      // Never an invalid line on the pipe: an ill-formed byte goes out as U+FFFD.
      {ErrorReason::internal(std::string("bad \xff byte")), "{\"code\":\"internal\",\"detail\":\"bad \uFFFD byte\"}",
       "Internal { detail: \"bad \uFFFD byte\" }"},
      {ErrorCode::NotInGroup, R"({"code":"not_in_group"})", "NotInGroup"},
      {ErrorCode::NotAllowed, R"({"code":"not_allowed"})", "NotAllowed"},
      {ErrorCode::BadRequest, R"({"code":"bad_request"})", "BadRequest"},
      {ErrorCode::ShuttingDown, R"({"code":"shutting_down"})", "ShuttingDown"},
      {ErrorCode::BadDay, R"({"code":"bad_day"})", "BadDay"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the row's expected text, so it is clear which code went wrong.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_json(c.reason), c.json);
    EXPECT_EQ(error_reason_debug(c.reason), c.debug);
  }
}

TEST(ErrorReason, OrderAndEquality) {
  EXPECT_EQ(ErrorReason(ErrorCode::NoUsbService).index(), 0u);
  // ResolverPortBusy is the seventh enumerator, so its index is 6.
  EXPECT_EQ(ErrorReason::resolver_port_busy(1).index(), 6u);
  EXPECT_EQ(ErrorReason(ErrorCode::BadDay).index(), kErrorCodeCount - 1);
  EXPECT_EQ(ErrorReason::tunnel("a"), ErrorReason::tunnel("a"));
  EXPECT_NE(ErrorReason::tunnel("a"), ErrorReason::internal("a"));
  EXPECT_NE(ErrorReason::resolver_port_busy(53), ErrorReason::resolver_port_busy(54));
  std::string sink = "health check failed: ";
  // Relies on the implicit conversion from ErrorCode, and checks that text already in the string
  // is kept.
  error_reason_debug(sink, ErrorCode::NoExit);
  EXPECT_EQ(sink, "health check failed: NoExit");
}

}  // namespace
