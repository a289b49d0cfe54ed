// Queries per second and latency of the local DNS resolver with its DNS-over-HTTPS upstream, against an
// in-process stand-in for the companion app's /dns-query endpoint; and the stand-in's own latency, asked
// directly over kept HTTP connections, so that the resolver's overhead shows. See README.md.
//
//   dns_bench [--seconds S] [--clients N] [--latency-us U]
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/dns/bench_resolver.h"
#include "qv-base/async.h"
#include "qv-phone/dns_message.h"
#include "qv-phone/doh.h"
#include "qv-phone/resolver.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using qv::async::awaitable;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

using qv::async::kUse;

// ----- The stand-in: keep-alive HTTP/1.1, answers each POSTed query with one A record.

Bytes answer_for(const Bytes& q) {
  Bytes a = q;
  if (a.size() < 12) return a;
  a[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));
  a[3] = 0x80;
  a[7] = 1;  // ANCOUNT
  const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  a.insert(a.end(), std::begin(record), std::end(record));
  return a;
}

struct StandIn {
  std::chrono::microseconds latency{0};
  std::atomic<std::uint64_t> exchanges{0};
};

awaitable<void> serve_standin(tcp::socket socket, StandIn* s) {
  std::string pending;
  char buf[8192];
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
      pending.append(buf, n);
    }
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    const auto cl = head.find("Content-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (pending.size() < length) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUse);
      if (ec) co_return;
      pending.append(buf, n);
    }
    const Bytes query(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    pending.erase(0, length);
    if (s->latency.count() > 0) co_await qv::async::sleep(s->latency);
    ++s->exchanges;
    const Bytes body = answer_for(query);
    const std::string response_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::array<asio::const_buffer, 2> out{asio::buffer(response_head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket, out, kUse);
    if (ec) co_return;
  }
}

awaitable<void> accept_standin(tcp::acceptor* acceptor, StandIn* s) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUse);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    qv::async::spawn(socket.get_executor(), serve_standin(std::move(socket), s));
  }
}

// ----- Clients

struct Samples {
  std::mutex mu;
  std::vector<double> micros;
  std::uint64_t failures = 0;
  void add(std::vector<double>& mine, std::uint64_t failed) {
    std::lock_guard lk(mu);
    micros.insert(micros.end(), mine.begin(), mine.end());
    failures += failed;
  }
};

enum class Names { Distinct, Repeated };

std::atomic<std::uint64_t> g_name_counter{0};

Bytes next_query(Names names, std::uint16_t id) {
  const std::string name = names == Names::Repeated ? std::string("same.bench.test")
                                                    : "q" + std::to_string(g_name_counter++) + ".bench.test";
  return *qv::dns::build_query(id, name, qv::dns::kTypeA);
}

// One UDP client: a query, its reply, the next query, until the deadline.
awaitable<void> udp_client(udp::endpoint resolver, Names names, Clock::time_point deadline, Samples* out) {
  udp::socket s(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<double> mine;
  std::uint64_t failed = 0;
  Bytes buffer(65536);
  std::uint16_t id = 0;
  while (Clock::now() < deadline) {
    const Bytes q = next_query(names, ++id);
    const auto t0 = Clock::now();
    co_await s.async_send_to(asio::buffer(q), resolver, kUse);
    udp::endpoint from;
    auto got = co_await qv::async::either(s.async_receive_from(asio::buffer(buffer), from, kUse), qv::async::sleep(3s));
    const auto t1 = Clock::now();
    if (got.index() != 0 || std::get<0>(std::get<0>(got)) || buffer[0] != q[0] || buffer[1] != q[1] ||
        (buffer[3] & 0x0F) != 0) {
      ++failed;
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  out->add(mine, failed);
}

// One client straight to the stand-in over a kept HTTP connection: its own latency, no resolver.
awaitable<void> direct_client(std::uint16_t port, Names names, Clock::time_point deadline, Samples* out) {
  auto stream = co_await bench::connect_app(port);
  if (!stream) co_return;
  std::vector<double> mine;
  std::uint64_t failed = 0;
  Bytes buffer(16384);
  std::uint16_t id = 0;
  while (Clock::now() < deadline) {
    const Bytes q = next_query(names, ++id);
    const std::string head = qv::doh::detail::request_head(q.size());
    const auto t0 = Clock::now();
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(q)};
    auto [wec, wn] = co_await asio::async_write(*stream, request, kUse);
    if (wec) break;
    qv::doh::ResponseParser parser;
    while (parser.result() == qv::doh::ResponseParser::Result::NeedMore) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), kUse);
      if (ec) break;
      std::size_t used = 0;
      parser.feed(std::span<const std::uint8_t>(buffer.data(), n), used);
    }
    const auto t1 = Clock::now();
    if (parser.result() != qv::doh::ResponseParser::Result::Done) {
      ++failed;
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  out->add(mine, failed);
}

// One client calling the upstream's query directly: the DoH client without the resolver around it.
awaitable<void> upstream_client(std::shared_ptr<qv::doh::Upstream> up, Names names, Clock::time_point deadline,
                                Samples* out) {
  std::vector<double> mine;
  std::uint64_t failed = 0;
  std::uint16_t id = 0;
  while (Clock::now() < deadline) {
    Bytes q = next_query(names, ++id);
    const auto t0 = Clock::now();
    auto a = co_await up->query(std::move(q));
    const auto t1 = Clock::now();
    if (!a) {
      ++failed;
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  out->add(mine, failed);
}

struct Figures {
  double qps, p50, p99;
  std::uint64_t answered, failures;
};

Figures figures(Samples& s, double seconds) {
  auto& v = s.micros;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  return {static_cast<double>(v.size()) / seconds, at(0.50), at(0.99), v.size(), s.failures};
}

template <class Client>
Figures run_clients(qv::async::Runtime& rt, int clients, double seconds, Client make) {
  Samples samples;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<qv::async::JoinHandle<void>> handles;
  for (int i = 0; i < clients; ++i) handles.push_back(qv::async::spawn(rt.executor(), make(deadline, &samples)));
  rt.block_on([](std::vector<qv::async::JoinHandle<void>> hs) -> awaitable<void> {
    for (auto& h : hs) co_await h.join();
  }(std::move(handles)));
  return figures(samples, seconds);
}

void print_row(const char* what, const char* kind, int clients, const Figures& f,
               std::optional<std::uint64_t> upstream) {
  char label[64];
  std::snprintf(label, sizeof label, "%s, %s, %d client%s", what, kind, clients, clients == 1 ? "" : "s");
  const std::string exchanges = upstream ? std::to_string(*upstream) : "-";
  std::printf("%-38s %9.0f %9.0f %9.0f %8llu %9s\n", label, f.qps, f.p50, f.p99,
              static_cast<unsigned long long>(f.failures), exchanges.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int clients = 16;
  long latency_us = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--latency-us")
      latency_us = std::atol(argv[i + 1]);
  }

  // Three runtimes, as three processes would be: the app's stand-in, the resolver, the clients.
  qv::async::Runtime app_rt({.workers = 2, .blocking_threads = 1, .thread_name = "bench-app"});
  qv::async::Runtime resolver_rt({.workers = 2, .blocking_threads = 1, .thread_name = "bench-resolver"});
  qv::async::Runtime client_rt({.workers = 2, .blocking_threads = 1, .thread_name = "bench-client"});

  StandIn standin;
  standin.latency = std::chrono::microseconds(latency_us);
  tcp::acceptor acceptor(app_rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t app_port = acceptor.local_endpoint().port();
  qv::async::spawn(app_rt.executor(), accept_standin(&acceptor, &standin));

  qv::resolver::ResolverConfig config;
  config.timeout = 2800ms;
  config.listen = {asio::ip::address_v4::loopback(), 0};
  config.upstream = bench::upstream_to(app_port);
  auto handle = bench::start_resolver(resolver_rt, config);
  if (!handle) return 1;
  const udp::endpoint resolver(handle->local_addr.address(), handle->local_addr.port());

  std::printf("stand-in latency %ld us, %.1f s per run\n\n", latency_us, seconds);
  std::printf("%-38s %9s %9s %9s %8s %9s\n", "run", "qps", "p50 us", "p99 us", "failed", "upstream");
  for (const int n : {1, clients}) {
    for (const Names names : {Names::Distinct, Names::Repeated}) {
      const char* kind = names == Names::Distinct ? "distinct" : "repeated";
      const Figures direct = run_clients(
          client_rt, n, seconds, [&](Clock::time_point d, Samples* s) { return direct_client(app_port, names, d, s); });
      const Figures doh = run_clients(resolver_rt, n, seconds, [&](Clock::time_point d, Samples* s) {
        return upstream_client(config.upstream, names, d, s);
      });
      const std::uint64_t before = standin.exchanges;
      const Figures via = run_clients(
          client_rt, n, seconds, [&](Clock::time_point d, Samples* s) { return udp_client(resolver, names, d, s); });
      const std::uint64_t upstream = standin.exchanges - before;
      print_row("stand-in direct", kind, n, direct, std::nullopt);
      print_row("DoH upstream alone", kind, n, doh, std::nullopt);
      print_row("resolver (UDP)", kind, n, via, upstream);
      std::printf("%-38s %9s %9.0f %9.0f\n\n", "  overhead", "", via.p50 - direct.p50, via.p99 - direct.p99);
    }
  }
  return 0;
}
