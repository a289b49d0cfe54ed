/*
 * Formats log records as text lines, parses filter directives, and holds the process-wide pipeline
 * and the test captures that emitted records reach. The inline enabled check compares a level with
 * detail::g_max_level and then calls enabled_slow. A built record goes to emit, which hands it to
 * the installed pipeline (filter, then sinks) and to every live Capture whose level admits it. One
 * Global holds the shared state: a mutex for installing and for the capture list, an owning
 * shared_ptr plus an atomic raw pointer read without the lock, and an atomic capture count that
 * lets hot paths skip the lock when no capture exists. Each install, capture creation or capture
 * destruction recomputes g_max_level under that mutex.
 */
#include "qv-base/log.h"

#include <algorithm>

#include "qv-base/data_files.h"
#include "qv-base/text.h"

namespace qv::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the named enumerators, since every named level returns inside
  // the switch.
  return "?";
}

// ---- Line format ----

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// An unnamed value gets an empty view, so no colour code is added to the line.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

// Appends rather than returning so a caller can reuse one reserved buffer. With colour, each
// coloured part is followed by kReset, so the visible text is the same either way.
void append_line(std::string& out, const Record& record, bool colour) {
  if (colour) out += kDim;
  time::append_rfc3339(out, record.time, time::kMicros);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(record.level);
  const std::string_view name = level_name(record.level);
  // Pads the level name on the left to five columns: "WARN" (4) gets one space, "ERROR" (5) none;
  // the min keeps the count from wrapping below zero for a longer name.
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  out += name;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += record.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += record.message;
  // Field values are written as given, with no quoting or escaping, in the record's order.
  for (const auto& f : record.fields) {
    out += ' ';
    if (colour) out += kItalic;
    out += f.name;
    if (colour) out += kReset;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

std::string format_line(const Record& record, bool colour) {
  std::string out;
  // Reserves for the fixed parts plus target and message; fields may still grow the string.
  out.reserve(64 + record.target.size() + record.message.size());
  append_line(out, record, colour);
  return out;
}

// ---- Filter ----

namespace {

// Only these six names match, in any ASCII case; anything else, an empty view included, yields
// nullopt, which the caller reports as an unknown level.
std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames)
    if (text::ascii_iequal(s, name)) return level;
  return std::nullopt;
}

// Walks the text one Unicode scalar at a time; a position that yields no scalar is not counted as
// white space.
bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = qv::text::next_scalar(s, pos);
    if (c && qv::text::is_white_space(*c)) return true;
  }
  return false;
}

}  // namespace

// Any bad directive fails the whole parse. Example: "warn, qv_core=debug,qv_core::ctl=trace" gives
// default Warn and targets [qv_core::ctl Trace, qv_core Debug] after the sort.
qv::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  while (true) {
    const std::size_t comma = rest.find(',');
    // For the last piece comma is npos, so substr takes the rest of the string.
    const std::string_view d = qv::text::trim(rest.substr(0, comma));
    if (!d.empty()) {
      const std::size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(d);
        if (!level) return qv::unexpected(fmt::format("unknown level \"{}\"", d));
        // A later bare level replaces an earlier one.
        f.default_ = *level;
      } else {
        // Splits at the first '=', so a level part that contains another '=' fails parse_level.
        const std::string_view target = qv::text::trim(d.substr(0, eq));
        const auto level = parse_level(qv::text::trim(d.substr(eq + 1)));
        // The target is checked first, so a directive with both parts wrong reports the target.
        if (target.empty() || has_white_space(target)) return qv::unexpected(fmt::format("bad target in \"{}\"", d));
        if (!level) return qv::unexpected(fmt::format("unknown level in \"{}\"", d));
        // A repeated target keeps its first position and takes the newer level.
        const auto same =
            std::find_if(f.targets_.begin(), f.targets_.end(), [&](const auto& t) { return t.first == target; });
        if (same != f.targets_.end())
          same->second = *level;
        else
          f.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Longest first, so the first prefix match in level_for is the longest. Two distinct targets of
  // equal length can never both be prefixes of one target, so their order doesn't matter.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_ = LevelFilter::Info;
  return f;
}

// Matching is a plain string prefix, not by path segment: a directive "qv" also covers
// "qv_core::controller".
LevelFilter Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_)
    if (target.starts_with(prefix)) return level;
  return default_;
}

bool Filter::enabled(Level level, std::string_view target) const { return passes(level, level_for(target)); }

// Relies on LevelFilter's order, from Off up to Trace.
LevelFilter Filter::max_level() const {
  LevelFilter m = default_;
  for (const auto& t : targets_) m = std::max(m, t.second);
  return m;
}

Filter filter_from_env(const EnvValue& value) {
  // Unset or non-UTF-8 values fall back to "info"; an empty text value parses to no directives, so
  // it gives ERROR only.
  if (value.state != EnvValue::State::Text) return Filter::info();
  auto parsed = Filter::parse(value.text);
  if (!parsed) return Filter::info();
  return std::move(*parsed);
}

// Colour stays on when NO_COLOR is unset, not text, or empty.
bool colour_from_env(const EnvValue& no_color) {
  return !(no_color.state == EnvValue::State::Text && !no_color.text.empty());
}

// ---- Outputs, sinks, pipeline ----

namespace {

class StandardError final : public Output {
 public:
  void write(std::string_view lines) override { data_files::write_standard_error(lines); }
};

}  // namespace

Output& standard_error() {
  // A function-local static, so the single instance is built on first use.
  static StandardError out;
  return out;
}

void StringOutput::write(std::string_view lines) {
  // The lock keeps each call's lines whole when threads write at once.
  const std::lock_guard lock(mu_);
  text_ += lines;
}

std::string StringOutput::text() const {
  const std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so it stays valid while other threads keep writing.
  return text_;
}

// Builds the whole line first and then makes one write, so lines from different threads never
// interleave.
void ConsoleSink::write(const Record& record) {
  std::string line;
  line.reserve(96 + record.message.size());
  append_line(line, record, colour_);
  out_.write(line);
}

Pipeline::Pipeline(Filter filter, std::vector<std::shared_ptr<Sink>> sinks, const time::Clock& clock)
    : filter_(std::move(filter)), sinks_(std::move(sinks)), clock_(clock) {}

void Pipeline::dispatch(const Record& record) const {
  // Checked here too because emit calls dispatch for every record, including those enabled only
  // for a capture.
  if (!filter_.enabled(record.level, record.target)) return;
  for (const auto& sink : sinks_) sink->write(record);
}

// ---- The process-wide state ----

namespace detail {
// Zero equals LevelFilter::Off; levels start at 1, so until something is installed or captured the
// inline check rejects every record.
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {

// owner keeps the pipeline alive and is never cleared, so a raw pointer loaded from pipeline stays
// valid for the rest of the process.
struct Global {
  std::mutex mu;  // installing, and the list of captures
  std::shared_ptr<const Pipeline> owner;
  std::atomic<const Pipeline*> pipeline{nullptr};
  std::vector<Capture*> captures;
  std::atomic<std::size_t> capture_count{0};
};

Global& global() {
  static Global g;
  return g;
}

// Under g.mu.
void update_max_level(Global& g) {
  LevelFilter m = LevelFilter::Off;
  if (const Pipeline* p = g.pipeline.load()) m = p->filter().max_level();
  for (const Capture* c : g.captures) m = std::max(m, c->level());
  detail::g_max_level.store(static_cast<std::uint8_t>(m));
}

}  // namespace

qv::expected<void, std::string> install(std::shared_ptr<const Pipeline> pipeline) {
  Global& g = global();
  const std::lock_guard lock(g.mu);
  // Rejects any second install, even of the same pipeline.
  if (g.owner) return qv::unexpected(std::string(kAlreadyInstalled));
  g.owner = std::move(pipeline);
  // Published after owner is set; readers load it with acquire and so see the fully built
  // pipeline.
  g.pipeline.store(g.owner.get(), std::memory_order_release);
  update_max_level(g);
  return {};
}

// Captures are consulted first because they ignore the pipeline's filter; their check looks only
// at the level, not the target.
bool detail::enabled_slow(Level level, std::string_view target) noexcept {
  Global& g = global();
  if (g.capture_count.load(std::memory_order_acquire) > 0) {
    // Captures live only in tests; the lock costs nothing elsewhere.
    const std::lock_guard lock(g.mu);
    for (const Capture* c : g.captures)
      if (passes(level, c->level())) return true;
  }
  const Pipeline* p = g.pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter().enabled(level, target);
}

time::WallTime now() {
  const Pipeline* p = global().pipeline.load(std::memory_order_acquire);
  // Before install, records are stamped with the real clock.
  return p ? p->clock().wall_now() : time::real_clock().wall_now();
}

// The pipeline gets the record first, then each capture. Capture::add is called while holding
// g.mu, so locks are always taken g.mu before a capture's own mu_.
void emit(const Record& record) noexcept {
  Global& g = global();
  try {
    if (const Pipeline* p = g.pipeline.load(std::memory_order_acquire)) p->dispatch(record);
    if (g.capture_count.load(std::memory_order_acquire) > 0) {
      const std::lock_guard lock(g.mu);
      for (Capture* c : g.captures)
        if (passes(record.level, c->level())) c->add(record);
    }
  } catch (...) {
    // A record that cannot be written (out of memory) is lost; the emitter carries on.
  }
}

// ---- Capture ----

Capture::Capture(LevelFilter level) : level_(level) {
  // The capture count is stored after the push, under the lock, and g_max_level is raised so the
  // inline check lets this capture's levels through.
  Global& g = global();
  const std::lock_guard lock(g.mu);
  g.captures.push_back(this);
  g.capture_count.store(g.captures.size(), std::memory_order_release);
  update_max_level(g);
}

// emit iterates the list under g.mu, so once this returns no thread can still be adding to this
// capture.
Capture::~Capture() {
  Global& g = global();
  const std::lock_guard lock(g.mu);
  std::erase(g.captures, this);
  g.capture_count.store(g.captures.size(), std::memory_order_release);
  update_max_level(g);
}

// Its own mutex, since tests may read records while other threads emit.
void Capture::add(const Record& record) {
  const std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> Capture::records() const {
  const std::lock_guard lock(mu_);
  return records_;
}

// Needs the exact level, and searches only the message text, not fields.
bool Capture::contains(Level level, std::string_view text) const {
  const std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.level == level && r.message.find(text) != std::string::npos; });
}

void Capture::clear() {
  const std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace qv::log
