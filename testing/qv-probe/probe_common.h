// Pieces shared by the qv-probe commands that name a phone by serial and answer in JSON lines: argument
// reading, the output lines and the log set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv-base/async.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-ipc/status.h"

namespace qv::probe {

// usbmuxd's address and the phone's serial, from "[--usbmuxd HOST:PORT] SERIAL".
struct PhoneArgs {
  mux::Endpoint usbmuxd{asio::ip::address_v4::loopback(), 27015};
  std::string serial;
};

// HOST:PORT with an IP address (IPv6 in brackets) and a port from 1 to 65535.
std::optional<mux::Endpoint> parse_endpoint(std::string_view text);
// A decimal number of at most `max`, digits only.
std::optional<unsigned long> parse_number(std::string_view text, unsigned long max);
// "[--usbmuxd HOST:PORT] SERIAL" from argv[i] to the end.
std::optional<PhoneArgs> parse_phone(int argc, char** argv, int i = 0);

// {"error":{"kind":KIND,"text":TEXT}}; a CoreError's kind is its snake_case name.
std::string error_json(std::string_view kind, std::string_view text);
std::string error_json(const CoreError& e);

// One line on standard output, flushed.
void put_line(const std::string& json);
// The error line on standard output.
void put_error(std::string_view kind, std::string_view text);
void put_error(const CoreError& e);

// Log records to standard error, as QUORVANTA_LOG asks.
void log_to_stderr();

// The phone's target, its device id looked up by serial; the error line is written on failure.
async::awaitable<std::optional<phone::PhoneTarget>> find_phone(PhoneArgs args);

// A phone and its device facts, read once through the device-facts query.
struct PhoneFacts {
  PhoneFacts(phone::PhoneTarget t, ipc::UsbDetails d) : target(std::move(t)), details(std::move(d)) {}
  phone::PhoneTarget target;
  ipc::UsbDetails details;
};
// find_phone, then one device-facts query; the error line is written on failure.
async::awaitable<std::optional<PhoneFacts>> read_phone_facts(PhoneArgs args);

}  // namespace qv::probe
