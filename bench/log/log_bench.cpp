// How fast one thread can log through the daily-file sink, and how long an emitter waits when the disk
// is slow. Run by hand: build/linux/bench/log/log_bench [records]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "qv-base/log.h"
#include "qv-base/logs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "qv_core::controller";

// What a QV_INFO with one argument and one field does after its level check.
void emit_one(const qv::log::Pipeline& p, std::size_t i) {
  qv::log::Record r{p.clock().wall_now(),
                    qv::log::Level::Info,
                    std::string(kTarget),
                    fmt::format("status published for phone {} after change {}", "00008110-001A2B3C4D5E6F70", i),
                    {}};
  r.fields.push_back({"state", "connected"});
  p.dispatch(r);
}

void print_latency(std::vector<Clock::duration>& d) {
  std::sort(d.begin(), d.end());
  const auto us = [&](double q) {
    const auto i = std::min(d.size() - 1, static_cast<std::size_t>(q * static_cast<double>(d.size())));
    return std::chrono::duration<double, std::micro>(d[i]).count();
  };
  std::printf("  emitter latency: p50 %.2f us, p99 %.2f us, p99.9 %.2f us, max %.1f us\n", us(0.50), us(0.99),
              us(0.999), std::chrono::duration<double, std::micro>(d.back()).count());
}

std::size_t count_lines(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    n += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  return n;
}

// A disk that takes `per_write` for every batch the writer hands it, and keeps nothing.
class SlowDisk final : public qv::logs::Destination {
 public:
  explicit SlowDisk(std::chrono::milliseconds per_write, std::size_t& lines) : per_write_(per_write), lines_(lines) {}
  void write(const qv::logs::Batch& lines) override {
    std::this_thread::sleep_for(per_write_);
    lines_ += lines.size();
  }

 private:
  std::chrono::milliseconds per_write_;
  std::size_t& lines_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::random_device rd;
  const fs::path folder = fs::temp_directory_path() / ("qv-log-bench-" + std::to_string(rd()));

  // 0. For reference: the record built and filtered, no sink.
  {
    const qv::log::Pipeline p(qv::log::Filter::info(), {});
    std::vector<Clock::duration> lat(n);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = Clock::now();
      emit_one(p, i);
      lat[i] = Clock::now() - s;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("no sink (building the record only): %.0f records/s\n", static_cast<double>(n) / secs);
    print_latency(lat);
  }

  // 1. The file sink: one emitting thread as fast as it can, the writer thread writing the real file.
  {
    qv::logs::Logging logging = qv::logs::build(folder, false, qv::log::Filter::info(), false);
    if (logging.fallback) {
      std::fprintf(stderr, "can't open the log folder: %s\n", logging.fallback->c_str());
      return 1;
    }
    std::vector<Clock::duration> lat(n);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = Clock::now();
      emit_one(*logging.pipeline, i);
      lat[i] = Clock::now() - s;
    }
    const auto t1 = Clock::now();
    logging.guard = {};
    const auto t2 = Clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    const std::size_t written = count_lines(folder);
    std::printf(
        "file sink: %zu records in %.3f s = %.0f records/s emitted; %zu written, %zu dropped; "
        "drain after the last record %.0f ms\n",
        n, secs, static_cast<double>(n) / secs, written, n - written,
        std::chrono::duration<double, std::milli>(t2 - t1).count());
    print_latency(lat);
  }
  fs::remove_all(folder);

  // 2. A slow disk (50 ms per write): the emitter logs 20,000 records a second for two seconds.
  {
    std::size_t written = 0;
    auto writer = qv::logs::non_blocking(std::make_unique<SlowDisk>(50ms, written), false, qv::logs::kQueueCapacity,
                                         std::chrono::milliseconds(5000));
    const qv::log::Pipeline p(qv::log::Filter::info(), {writer.sink});
    const std::size_t m = 40'000;
    std::vector<Clock::duration> lat(m);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < m; ++i) {
      std::this_thread::sleep_until(start + i * 50us);
      const auto s = Clock::now();
      emit_one(p, i);
      lat[i] = Clock::now() - s;
    }
    writer.guard = {};
    std::printf("slow disk (50 ms per write), 20,000 records/s: %zu of %zu written\n", written, m);
    print_latency(lat);
  }

  // 3. A disk that stalls for 2 s: the queue fills (128,000 records) and further records are dropped.
  {
    std::size_t written = 0;
    auto writer = qv::logs::non_blocking(std::make_unique<SlowDisk>(2000ms, written), false, qv::logs::kQueueCapacity,
                                         std::chrono::milliseconds(10000));
    const qv::log::Pipeline p(qv::log::Filter::info(), {writer.sink});
    const std::size_t m = 300'000;
    std::vector<Clock::duration> lat(m);
    for (std::size_t i = 0; i < m; ++i) {
      const auto s = Clock::now();
      emit_one(p, i);
      lat[i] = Clock::now() - s;
    }
    writer.guard = {};
    std::printf("stalled disk (2 s per write), %zu records at full speed: %zu written, %zu dropped\n", m, written,
                m - written);
    print_latency(lat);
  }
  return 0;
}
