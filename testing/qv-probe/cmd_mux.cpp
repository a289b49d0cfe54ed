// qv-probe --usbmuxd HOST:PORT COMMAND: the phone link's usbmuxd operations by hand. Each result is one
// JSON line on standard output; a failure is a line {"error":{"kind":...,"text":...}} and status 1.
//
//   list                   {"devices":[{"serial":...,"device_id":...},...]}
//   watch                  {"event":"listening"}, then one line per event ("attached" with serial and
//                          device_id, "detached" with device_id, "other") until interrupted, and
//                          {"event":"closed"} when usbmuxd ends the watch
//   pair-record SERIAL     {"serial":...,"size":...,"HostID":...,"SystemBUID":...,"keys":[...]}; the
//                          record's keys are listed, its private keys are not shown
//   connect SERIAL PORT    pipes standard input to the phone port and the port to standard output;
//                          its status line ({"connected":{...}} or the error) goes to standard error
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-base/plist.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "testing/qv-probe/commands.h"
#include "testing/qv-probe/probe_common.h"

namespace qv::probe {

namespace {

using async::awaitable;

constexpr const char* kMuxUsage =
    "usage: qv-probe --usbmuxd HOST:PORT list | watch | pair-record SERIAL | connect SERIAL PORT\n";

int mux_usage() {
  std::fputs(kMuxUsage, stderr);
  return 2;
}

void put_line_to(std::FILE* out, const std::string& json) {
  std::fputs(json.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

awaitable<int> list(mux::Endpoint address) {
  auto devices = co_await mux::list_devices(address);
  if (!devices) {
    put_line_to(stdout, error_json(devices.error()));
    co_return 1;
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("devices").begin_array();
  for (const auto& d : *devices)
    w.begin_object().key("serial").string(d.serial).key("device_id").u64(d.device_id).end_object();
  w.end_array().end_object();
  put_line_to(stdout, out);
  co_return 0;
}

std::string event_json(const mux::UsbmuxEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("event");
  if (const auto* a = std::get_if<mux::UsbmuxEvent::Attached>(&event.kind)) {
    w.string("attached").key("serial").string(a->device.serial).key("device_id").u64(a->device.device_id);
  } else if (const auto* d = std::get_if<mux::UsbmuxEvent::Detached>(&event.kind)) {
    w.string("detached").key("device_id").u64(d->device_id);
  } else {
    w.string("other");
  }
  w.end_object();
  return out;
}

awaitable<int> watch(mux::Endpoint address) {
  auto events = co_await mux::listen(address);
  if (!events) {
    put_line_to(stdout, error_json(events.error()));
    co_return 1;
  }
  put_line_to(stdout, R"({"event":"listening"})");
  while (auto event = co_await events->recv()) put_line_to(stdout, event_json(*event));
  put_line_to(stdout, R"({"event":"closed"})");
  co_return 0;
}

awaitable<int> pair_record(mux::Endpoint address, std::string serial) {
  auto bytes = co_await mux::read_pair_record(address, serial);
  if (!bytes) {
    put_line_to(stdout, error_json(bytes.error()));
    co_return 1;
  }
  auto record = plist::read(std::span<const std::uint8_t>(*bytes));
  if (!record || !record->as_dictionary()) {
    const ProtocolError e =
        record ? ProtocolError::malformed("pairing record is not a dictionary") : ProtocolError::plist(record.error());
    put_line_to(stdout, error_json(CoreError(e)));
    co_return 1;
  }
  const plist::Dictionary& dict = *record->as_dictionary();
  std::string out;
  json::Writer w(out);
  w.begin_object().key("serial").string(serial).key("size").u64(bytes->size());
  for (const char* key : {"HostID", "SystemBUID"}) {
    const plist::Value* v = dict.find(key);
    if (v && v->as_string()) w.key(key).string(*v->as_string());
  }
  w.key("keys").begin_array();
  for (const auto& entry : dict) w.string(entry.key);
  w.end_array().end_object();
  put_line_to(stdout, out);
  co_return 0;
}

// Standard input to the phone: a blocking read on the pool per chunk. At its end the sending direction
// is shut and this waits until the other direction ends the connection.
awaitable<void> stdin_to_phone(mux::PhoneStream& stream) {
  // Shared with the blocking read, which may outlive this coroutine.
  auto buf = std::make_shared<std::vector<char>>(64 * 1024);
  // A named job: g++ 12 destroys a capturing lambda twice when it is made inside a co_await expression.
  const auto read_some = [buf]() -> long {
#ifdef _WIN32
    return _read(0, buf->data(), static_cast<unsigned>(buf->size()));
#else
    return static_cast<long>(::read(0, buf->data(), buf->size()));
#endif
  };
  for (;;) {
    auto n = co_await async::spawn_blocking(read_some);
    if (!n || *n <= 0) break;
    if (co_await mux::write_all(stream, asio::buffer(buf->data(), static_cast<std::size_t>(*n)))) co_return;
  }
  stream.shutdown_send();
  co_await async::sleep(std::chrono::hours(24 * 365));
}

awaitable<void> phone_to_stdout(mux::PhoneStream& stream) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::fwrite(buf.data(), 1, n, stdout);
      std::fflush(stdout);
    }
    if (ec) co_return;
  }
}

awaitable<int> connect_and_pipe(mux::Endpoint address, std::string serial, std::uint16_t port) {
  auto devices = co_await mux::list_devices(address);
  if (!devices) {
    put_line_to(stderr, error_json(devices.error()));
    co_return 1;
  }
  const mux::UsbmuxDevice* device = nullptr;
  for (const auto& d : *devices)
    if (d.serial == serial) device = &d;
  if (!device) {
    put_line_to(stderr, error_json("not_found", "no phone with serial " + serial));
    co_return 1;
  }
  const phone::PhoneTarget target(serial, device->device_id, address);
  auto stream = co_await phone::connect(target, port);
  if (!stream) {
    put_line_to(stderr, error_json(stream.error()));
    co_return 1;
  }
  std::string line;
  json::Writer w(line);
  w.begin_object().key("connected").begin_object();
  w.key("serial").string(serial).key("device_id").u64(device->device_id).key("port").u64(port);
  w.end_object().end_object();
  put_line_to(stderr, line);
  co_await async::either(phone_to_stdout(*stream), stdin_to_phone(*stream));
  co_return 0;
}

}  // namespace

int usbmuxd(int argc, char** argv) {
  if (argc < 2) return mux_usage();
  const auto address = parse_endpoint(argv[0]);
  if (!address) return mux_usage();
  const std::string_view command = argv[1];
  async::Runtime rt;
  if (command == "list" && argc == 2) return rt.block_on(list(*address));
  if (command == "watch" && argc == 2) return rt.block_on(watch(*address));
  if (command == "pair-record" && argc == 3) return rt.block_on(pair_record(*address, argv[2]));
  if (command == "connect" && argc == 4) {
    const auto port = parse_number(argv[3], 65535);
    if (!port) return mux_usage();
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    const int status = rt.block_on(connect_and_pipe(*address, argv[2], static_cast<std::uint16_t>(*port)));
    // A read of standard input may still block a pool thread, which the runtime would wait for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return mux_usage();
}

}  // namespace qv::probe
