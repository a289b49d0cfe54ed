// The process's one log pipeline: structured records (level, target, message, fields), a filter read from
// the environment, sinks, and a capture for tests.
//
// Emitting:
//
//   constexpr std::string_view kTarget = "qv_core::controller";
//   QV_INFO(kTarget, "connected to {}", serial);
//   QV_WARN(kTarget, "can't add route {}", route).field("error", err.message());
//
// The level check comes first and is cheap: a record nobody wants is never formatted, and the arguments
// of a disabled macro (message and fields alike) are not evaluated. Messages are fmt format strings,
// checked at compile time; field values are written in their fmt display form.
//
// Records go to the pipeline installed once per process (logs::init builds it) and to every live
// Capture, which needs no installed pipeline.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/time.h"

namespace qv::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Record {
  time::WallTime time;
  Level level = Level::Info;
  std::string target;  // module path, "qv_core::controller"
  std::string message;
  std::vector<Field> fields;  // in the order given
};

// ---- Line format ----

// One record as one line: "<RFC 3339 UTC, microseconds> <level right-aligned in 5> <target>: <message>"
// then " name=value" per field and "\n". With colour, ANSI codes are added around the parts; the text is
// the same.
void append_line(std::string& out, const Record& record, bool colour);
std::string format_line(const Record& record, bool colour = false);

// ---- Filter ----

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "QUORVANTA_LOG";

// Which records pass. Directives are separated by commas; each is a bare level (trace, debug, info, warn,
// error or off, any case) setting the level of every target, or `target=level` setting it for targets
// that begin with `target` (the longest matching target wins; later directives replace earlier equal
// ones). Blank directives are ignored.
//
// Without a bare level, targets no directive names get ERROR only. So a filter without any directive
// (an empty variable) lets ERROR records through: a cleared variable quiets the log but never hides
// failures.
class Filter {
 public:
  Filter() = default;  // no directives: ERROR only
  static qv::expected<Filter, std::string> parse(std::string_view directives);
  static Filter info();  // the default, "info"

  bool enabled(Level level, std::string_view target) const;
  LevelFilter level_for(std::string_view target) const;
  // The most verbose level any target gets.
  LevelFilter max_level() const;

 private:
  LevelFilter default_ = LevelFilter::Error;
  std::vector<std::pair<std::string, LevelFilter>> targets_;  // longest target first
};

// An environment variable as text: unset, set but not valid text, or its UTF-8 text.
struct EnvValue {
  enum class State { Unset, NotText, Text };
  State state = State::Unset;
  std::string text;
};
EnvValue read_env(const char* name);

// The filter for a value of kFilterVariable: "info" when unset, not text or malformed; an empty value is
// a filter without directives.
Filter filter_from_env(const EnvValue& value);
// Colour for a value of NO_COLOR: off only when it is set to non-empty text.
bool colour_from_env(const EnvValue& no_color);

// ---- Outputs and sinks ----

// Takes whole lines; one call is one uninterrupted write.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view lines) = 0;
};
// The process's standard error, unbuffered, bytes as given (no newline translation).
Output& standard_error();

// Keeps what it is given, for tests; safe from any thread.
class StringOutput final : public Output {
 public:
  void write(std::string_view lines) override;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Receives the records that passed the pipeline's filter, on the emitting thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Writes each record as one line to `out` from the emitting thread.
class ConsoleSink final : public Sink {
 public:
  ConsoleSink(Output& out, bool colour) : out_(out), colour_(colour) {}
  void write(const Record& record) override;

 private:
  Output& out_;
  bool colour_;
};

// A filter, the sinks in order, and the clock that stamps records.
class Pipeline {
 public:
  Pipeline(Filter filter, std::vector<std::shared_ptr<Sink>> sinks, const time::Clock& clock = time::real_clock());
  const Filter& filter() const { return filter_; }
  const time::Clock& clock() const { return clock_; }
  // Hands a record that passes the filter to every sink.
  void dispatch(const Record& record) const;

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  const time::Clock& clock_;
};

// Makes `pipeline` the process's pipeline for good. A second call fails with kAlreadyInstalled.
inline constexpr std::string_view kAlreadyInstalled = "failed to set global default subscriber";
qv::expected<void, std::string> install(std::shared_ptr<const Pipeline> pipeline);

// ---- Emitting ----

namespace detail {
// The most verbose level the installed pipeline or any capture wants.
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether a record of `level` and `target` would reach anyone.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// The time stamped on records: the installed pipeline's wall clock (the real clock without one).
time::WallTime now();

// Hands a finished record to the installed pipeline and to every capture that wants it.
void emit(const Record& record) noexcept;

// Builds one record and emits it when it goes out of scope; made by the QV_* macros after their level
// check.
class RecordBuilder {
 public:
  template <class... Args>
  RecordBuilder(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record_.time = now();
    record_.level = level;
    record_.target = target;
    try {
      record_.message = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      const fmt::string_view text = format;
      record_.message.assign(text.data(), text.size());
    }
  }
  RecordBuilder(const RecordBuilder&) = delete;
  RecordBuilder& operator=(const RecordBuilder&) = delete;
  ~RecordBuilder() { emit(record_); }

  template <class T>
  RecordBuilder& field(std::string_view name, const T& value) {
    try {
      record_.fields.push_back(Field{std::string(name), fmt::format("{}", value)});
    } catch (...) {
    }
    return *this;
  }

 private:
  Record record_;
};

// Collects the records emitted by any thread while it lives, at `level` and below, whatever the installed
// pipeline's filter (or without one).
class Capture {
 public:
  explicit Capture(LevelFilter level = LevelFilter::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  LevelFilter level() const { return level_; }
  std::vector<Record> records() const;
  // Whether a record of `level` whose message contains `text` was captured.
  bool contains(Level level, std::string_view text) const;
  void clear();

 private:
  friend void emit(const Record&) noexcept;
  void add(const Record& record);

  LevelFilter level_;
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace qv::log

// QV_ERROR(target, format, args...) etc.; append .field(name, value) for fields.
#define QV_LOG(level, target, ...)                                                                          \
  for (bool qv_log_wanted_ = ::qv::log::enabled((level), (target)); qv_log_wanted_; qv_log_wanted_ = false) \
  ::qv::log::RecordBuilder((level), (target), __VA_ARGS__)
#define QV_ERROR(target, ...) QV_LOG(::qv::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::qv::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::qv::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::qv::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::qv::log::Level::Trace, target, __VA_ARGS__)
