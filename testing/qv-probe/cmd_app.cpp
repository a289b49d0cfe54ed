// qv-probe commands for the companion app on a phone, reached through usbmuxd. Each writes JSON lines
// on standard output, one per event, flushed as they come:
//
//   hello DEVICE-ID           {"event":"hello","hello":{...},"check":"ok"}; status 1 when the check fails
//   watch-session DEVICE-ID   {"event":"watching","session":"..."}, then {"event":"ended"} when the app ends it
//   status-stream DEVICE-ID   {"event":"status",...} per accepted record; {"event":"phoneDnsChanged"} ends it
//   metrics DEVICE-ID         {"event":"metrics","frame":{...}} per line, {"event":"attemptEnded",...} per attempt
//
// Options: --usbmuxd HOST:PORT (127.0.0.1:27015 by default) for all; watch-session takes --session ID
// (else the hello's), --name COMPUTER and --speed BPS; status-stream takes --dns on|off (else the
// hello's switch); metrics takes --count N (stop after N frames) and --attempts N (after N attempts).
// A failure before streaming gives {"event":"error","error":"..."} and status 1.
#include <asio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-ipc/status.h"
#include "qv-link/phone.h"
#include "qv-phone/phone_api.h"
#include "qv-phone/phone_hello.h"
#include "qv-phone/phone_streams.h"
#include "testing/qv-probe/commands.h"

namespace qv::probe {

namespace {

using async::awaitable;

struct AppArgs {
  phone::PhoneTarget target{"", 0, {asio::ip::address_v4::loopback(), 27015}};
  std::optional<std::string> session;
  std::optional<std::string> name;
  std::optional<std::uint64_t> speed;
  std::optional<bool> dns;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> attempts;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
  return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

std::optional<asio::ip::tcp::endpoint> endpoint(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == s.npos) return std::nullopt;
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(s.substr(0, colon)), ec);
  const auto port = number(s.substr(colon + 1));
  if (ec || !port || *port > 65535) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

// Reads the options a command allows (`allowed` lists their names) and the device id.
std::optional<AppArgs> parse(int argc, char** argv, std::initializer_list<std::string_view> allowed) {
  AppArgs a;
  bool have_device = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      const auto id = number(arg);
      if (have_device || !id || *id > 0xFFFFFFFF) return std::nullopt;
      a.target.device_id = static_cast<std::uint32_t>(*id);
      have_device = true;
      continue;
    }
    if (i + 1 >= argc || (arg != "--usbmuxd" && std::find(allowed.begin(), allowed.end(), arg) == allowed.end())) {
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (arg == "--usbmuxd") {
      auto e = endpoint(value);
      if (!e) return std::nullopt;
      a.target.usbmuxd = *e;
    } else if (arg == "--session") {
      a.session = std::string(value);
    } else if (arg == "--name") {
      a.name = std::string(value);
    } else if (arg == "--dns") {
      if (value != "on" && value != "off") return std::nullopt;
      a.dns = value == "on";
    } else {
      const auto n = number(value);
      if (!n) return std::nullopt;
      (arg == "--speed" ? a.speed : arg == "--count" ? a.count : a.attempts) = n;
    }
  }
  if (!have_device) return std::nullopt;
  return a;
}

int app_usage(const char* text) {
  std::fprintf(stderr, "usage: qv-probe %s\n", text);
  return 2;
}

void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// {"event":NAME, ...} with `fill` writing the rest.
template <class F>
void emit_event(std::string_view name, F fill) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("event").string(name);
  fill(w);
  w.end_object();
  emit(out);
}

int fail(const std::string& error) {
  emit_event("error", [&](json::Writer& w) { w.key("error").string(error); });
  return 1;
}

void write_hello(json::Writer& w, const phone_api::Hello& h) {
  w.begin_object();
  w.key("service").string(h.service).key("protocolVersion").i64(h.protocolVersion);
  w.key("version").string(h.version).key("sessionID").string(h.sessionID);
  w.key("capabilities").begin_array();
  for (const auto& c : h.capabilities) w.string(c);
  w.end_array();
  if (h.dns) {
    w.key("dns").begin_object();
    if (h.dns->enabled) w.key("enabled").boolean(*h.dns->enabled);
    w.key("endpoint").string(h.dns->endpoint).key("cacheEnabled").boolean(h.dns->cacheEnabled);
    w.end_object();
  }
  w.end_object();
}

template <class T>
T block_on(awaitable<T> task) {
  async::Runtime rt;
  return rt.block_on(std::move(task));
}

// What the controller would make of the hello: "ok", or the text of its reason to refuse the app.
std::string verdict(const phone_api::Hello& hello) {
  if (auto compatible = phone::check_phone_compatibility(hello); !compatible) return compatible.error().text();
  if (!phone::has_capability(hello, phone::kCapUdpOverUsb)) return CoreError(CoreError::PhoneTooOld{}).text();
  return "ok";
}

awaitable<int> run_hello(AppArgs a) {
  auto hello = co_await phone::fetch_hello(a.target);
  if (!hello) co_return fail(hello.error().text());
  const std::string check = verdict(*hello);
  emit_event("hello", [&](json::Writer& w) {
    w.key("hello");
    write_hello(w, *hello);
    w.key("check").string(check);
  });
  co_return check == "ok" ? 0 : 1;
}

awaitable<int> run_watch(AppArgs a) {
  if (!a.session) {
    auto hello = co_await phone::fetch_hello(a.target);
    if (!hello) co_return fail(hello.error().text());
    a.session = hello->sessionID;
  }
  auto watch = co_await phone::open_session_watch(a.target, *a.session, a.name, a.speed);
  if (!watch) co_return fail(watch.error().text());
  emit_event("watching", [&](json::Writer& w) { w.key("session").string(*a.session); });
  co_await phone::wait_closed(std::move(*watch));
  emit_event("ended", [](json::Writer&) {});
  co_return 0;
}

// Prints each status record; the first whose DNS switch differs from `expected` ends it (true).
awaitable<bool> print_status(async::Receiver<phone_api::SharingStatus> records, bool expected) {
  while (auto s = co_await records.recv()) {
    emit_event("status", [&](json::Writer& w) {
      w.key("instance").string(s->instance).key("revision").u64(s->revision);
      w.key("running").boolean(s->running).key("starting").boolean(s->starting);
      w.key("background").boolean(s->background).key("dnsEnabled").boolean(s->dnsEnabled);
    });
    if (s->dnsEnabled != expected) {
      emit_event("phoneDnsChanged", [](json::Writer&) {});
      co_return true;
    }
  }
  co_return false;
}

awaitable<int> run_status(AppArgs a) {
  if (!a.dns) {
    auto hello = co_await phone::fetch_hello(a.target);
    if (!hello) co_return fail(hello.error().text());
    a.dns = phone_api::dns_enabled(*hello);
  }
  auto [tx, rx] = async::channel<phone_api::SharingStatus>(phone::kStatusChannelCapacity);
  auto ended = co_await async::either(phone::stream_sharing_status(a.target, std::move(tx)),
                                      print_status(std::move(rx), *a.dns));
  if (ended.index() == 1) co_return std::get<1>(ended) ? 0 : 1;
  const auto& reader = std::get<0>(ended);
  emit_event("ended", [&](json::Writer& w) {
    if (!reader) w.key("error").string(reader.error().text());
  });
  co_return 1;
}

// Prints the sanitised frame of each record until `left` frames were printed (true), or the channel ends.
awaitable<bool> print_metrics(async::Receiver<phone_api::PhoneMetrics> records, std::optional<std::uint64_t>& left) {
  while (auto m = co_await records.recv()) {
    emit_event("metrics", [&](json::Writer& w) {
      w.key("frame");
      ipc::write_json(w, phone_api::sanitize_metrics(*m));
    });
    if (left && --*left == 0) co_return true;
  }
  co_return false;
}

awaitable<int> run_metrics(AppArgs a) {
  const phone::MetricsOptions options;
  for (;;) {
    auto [tx, rx] = async::channel<phone_api::PhoneMetrics>(phone::kMetricsChannelCapacity);
    auto ended = co_await async::either(phone::stream_metrics(a.target, std::move(tx), options),
                                        print_metrics(std::move(rx), a.count));
    if (ended.index() == 1 && std::get<1>(ended)) co_return 0;
    emit_event("attemptEnded", [&](json::Writer& w) {
      if (ended.index() == 0 && !std::get<0>(ended)) w.key("error").string(std::get<0>(ended).error().text());
    });
    if (a.attempts && --*a.attempts == 0) co_return 0;
    co_await async::sleep(options.retry_pause);
  }
}

}  // namespace

int hello(int argc, char** argv) {
  auto a = parse(argc, argv, {});
  if (!a) return app_usage("hello [--usbmuxd HOST:PORT] DEVICE-ID");
  return block_on(run_hello(std::move(*a)));
}

int watch_session(int argc, char** argv) {
  auto a = parse(argc, argv, {"--session", "--name", "--speed"});
  if (!a)
    return app_usage("watch-session [--usbmuxd HOST:PORT] [--session ID] [--name COMPUTER] [--speed BPS] DEVICE-ID");
  return block_on(run_watch(std::move(*a)));
}

int status_stream(int argc, char** argv) {
  auto a = parse(argc, argv, {"--dns"});
  if (!a) return app_usage("status-stream [--usbmuxd HOST:PORT] [--dns on|off] DEVICE-ID");
  return block_on(run_status(std::move(*a)));
}

int metrics(int argc, char** argv) {
  auto a = parse(argc, argv, {"--count", "--attempts"});
  if (!a) return app_usage("metrics [--usbmuxd HOST:PORT] [--count N] [--attempts N] DEVICE-ID");
  return block_on(run_metrics(std::move(*a)));
}

}  // namespace qv::probe
