#include "qv-base/log.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using qv::log::EnvValue;
using qv::log::Filter;
using qv::log::Level;
using qv::log::LevelFilter;
using qv::log::Record;

const qv::time::WallTime kTime = sys_days{2025y / March / 5} + 7h + 8min + 9s + 123456789ns;

using qv::log::StringOutput;

std::string strip_colour(std::string s) {
  for (std::size_t p; (p = s.find('\x1b')) != std::string::npos;) s.erase(p, s.find('m', p) - p + 1);
  return s;
}

TEST(Log, GoldenLines) {
  struct Case {
    Record record;
    const char* line;
  };
  const Case cases[] = {
      {{kTime, Level::Info, "quorvanta_service::windows::pipe", "quorvanta-service ready on \\\\.\\pipe\\q", {}},
       "2025-03-05T07:08:09.123456Z  INFO quorvanta_service::windows::pipe: quorvanta-service ready on "
       "\\\\.\\pipe\\q\n"},
      {{kTime, Level::Warn, "qv_core::controller", "can't add route 0.0.0.0/1", {{"error", "Access is denied."}}},
       "2025-03-05T07:08:09.123456Z  WARN qv_core::controller: can't add route 0.0.0.0/1 error=Access is denied.\n"},
      {{kTime, Level::Error, "a", "x", {{"n", "1"}, {"m", "two words"}}},
       "2025-03-05T07:08:09.123456Z ERROR a: x n=1 m=two words\n"},
      {{kTime, Level::Debug, "a::b", "", {}}, "2025-03-05T07:08:09.123456Z DEBUG a::b: \n"},
      {{sys_days{2024y / December / 31} + 23h + 59min + 59s, Level::Trace, "t", "first\nsecond", {}},
       "2024-12-31T23:59:59.000000Z TRACE t: first\nsecond\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::log::format_line(c.record), c.line);
    const std::string coloured = qv::log::format_line(c.record, true);
    EXPECT_NE(coloured, c.line);
    EXPECT_EQ(strip_colour(coloured), c.line);
  }
}

TEST(Log, FilterDirectives) {
  struct Probe {
    Level level;
    const char* target;
    bool want;
  };
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"info", {{Level::Info, "a", true}, {Level::Debug, "a", false}, {Level::Error, "z::y", true}}},
      {"DEBUG", {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
      {"off", {{Level::Error, "a", false}}},
      {"warn,qv_core=debug",
       {{Level::Debug, "qv_core::mux", true}, {Level::Info, "qv_ipc", false}, {Level::Warn, "qv_ipc", true}}},
      // The longest matching target wins, whatever the order.
      {"qv_core::controller=off, qv_core=trace ,info",
       {{Level::Trace, "qv_core::mux", true},
        {Level::Error, "qv_core::controller", false},
        {Level::Info, "qv_coreish", true},  // a plain prefix of the text
        {Level::Debug, "other", false}}},
      // Without a bare level other targets get errors only.
      {"qv_core=info",
       {{Level::Info, "qv_core::mux", true}, {Level::Warn, "qv_ipc", false}, {Level::Error, "qv_ipc", true}}},
      // Later directives replace earlier ones.
      {"error,qv=trace,trace,qv=warn", {{Level::Trace, "x", true}, {Level::Info, "qv::a", false}}},
      // No directives at all: errors only.
      {"", {{Level::Error, "a", true}, {Level::Warn, "a", false}}},
      {" , ,", {{Level::Error, "a", true}, {Level::Warn, "a", false}}},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    for (const auto& p : c.probes)
      EXPECT_EQ(f->enabled(p.level, p.target), p.want)
          << c.directives << " / " << p.target << " " << qv::log::level_name(p.level);
  }
  EXPECT_EQ(Filter::parse("warn,qv_core=debug")->max_level(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("off")->max_level(), LevelFilter::Off);

  for (const char* bad : {"verbose", "info,nonsense", "=debug", "qv_core=", "qv_core=loud", "qv core=info", "a=b=c"})
    EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(Log, FilterAndColourFromEnvironment) {
  const EnvValue unset{}, not_text{EnvValue::State::NotText, {}};
  const auto text = [](const char* s) { return EnvValue{EnvValue::State::Text, s}; };
  struct Case {
    EnvValue value;
    bool info, debug, error;
  };
  const Case cases[] = {
      {unset, true, false, true},
      {not_text, true, false, true},
      {text("nonsense,,"), true, false, true},  // malformed: "info"
      {text("debug"), true, true, true},
      {text(""), false, false, true},  // empty: no directives
  };
  for (const auto& c : cases) {
    const Filter f = qv::log::filter_from_env(c.value);
    EXPECT_EQ(f.enabled(Level::Info, "t"), c.info) << c.value.text;
    EXPECT_EQ(f.enabled(Level::Debug, "t"), c.debug) << c.value.text;
    EXPECT_EQ(f.enabled(Level::Error, "t"), c.error) << c.value.text;
  }
  EXPECT_TRUE(qv::log::colour_from_env(unset));
  EXPECT_TRUE(qv::log::colour_from_env(text("")));
  EXPECT_TRUE(qv::log::colour_from_env(not_text));
  EXPECT_FALSE(qv::log::colour_from_env(text("1")));
}

TEST(Log, ReadsEnvironmentAsText) {
  const char* name = "QV_LOG_TEST_VARIABLE";
#ifdef _WIN32
  const auto set = [&](const wchar_t* v) { SetEnvironmentVariableW(L"QV_LOG_TEST_VARIABLE", v); };
  set(L"qv_core=debug,\u00e9");
  EXPECT_EQ(qv::log::read_env(name).text, "qv_core=debug,\xC3\xA9");
  set(L"\xD800");  // an unpaired surrogate is not text
  EXPECT_EQ(qv::log::read_env(name).state, EnvValue::State::NotText);
  set(nullptr);
#else
  setenv(name, "qv_core=debug,\xC3\xA9", 1);
  EXPECT_EQ(qv::log::read_env(name).text, "qv_core=debug,\xC3\xA9");
  setenv(name, "\xFF", 1);
  EXPECT_EQ(qv::log::read_env(name).state, EnvValue::State::NotText);
  unsetenv(name);
#endif
  EXPECT_EQ(qv::log::read_env(name).state, EnvValue::State::Unset);
}

TEST(Log, PipelineFiltersThenWritesEverySinkInOrder) {
  StringOutput out;
  auto plain = std::make_shared<qv::log::ConsoleSink>(out, false);
  auto coloured = std::make_shared<qv::log::ConsoleSink>(out, true);
  qv::time::ManualClock clock(kTime);
  const qv::log::Pipeline p(*Filter::parse("info,noisy=error"), {plain, coloured}, clock);
  EXPECT_EQ(p.clock().wall_now(), kTime);
  p.dispatch({kTime, Level::Info, "quiet", "kept", {}});
  p.dispatch({kTime, Level::Info, "noisy::x", "dropped", {}});
  p.dispatch({kTime, Level::Debug, "quiet", "dropped", {}});
  const std::string line = "2025-03-05T07:08:09.123456Z  INFO quiet: kept\n";
  const std::string text = out.text();
  EXPECT_EQ(text.substr(0, line.size()), line);
  EXPECT_EQ(strip_colour(text.substr(line.size())), line);
}

TEST(Log, MacrosBuildRecordsForCaptures) {
  int evaluated = 0;
  const auto count = [&] { return ++evaluated; };
  QV_ERROR("t", "nobody listens {}", count());  // no pipeline, no capture: not even formatted
  EXPECT_EQ(evaluated, 0);
  {
    qv::log::Capture capture(LevelFilter::Info);
    QV_DEBUG("t", "too verbose {}", count()).field("n", count());
    EXPECT_EQ(evaluated, 0);
    QV_WARN("qv_core::controller", "can't add route {}: {}", "0.0.0.0/1", 5).field("error", "denied").field("n", 7);
    if (evaluated == 0)
      QV_INFO("t", "in an if {}", count());
    else
      QV_INFO("t", "in the else");
    std::thread([] { QV_ERROR("other::thread", "from another thread"); }).join();

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "qv_core::controller");
    EXPECT_EQ(records[0].message, "can't add route 0.0.0.0/1: 5");
    EXPECT_EQ(records[0].fields, (std::vector<qv::log::Field>{{"error", "denied"}, {"n", "7"}}));
    EXPECT_LE(system_clock::now() - records[0].time, 10s);
    EXPECT_TRUE(capture.contains(Level::Info, "in an if 1"));
    EXPECT_TRUE(capture.contains(Level::Error, "another thread"));
    EXPECT_FALSE(capture.contains(Level::Info, "another thread"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  QV_ERROR("t", "after the capture {}", count());
  EXPECT_EQ(evaluated, 1);
}

TEST(Log, InstallsOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StringOutput out;
        auto sink = std::make_shared<qv::log::ConsoleSink>(out, false);
        qv::time::ManualClock clock(kTime);
        if (!qv::log::install(std::make_shared<qv::log::Pipeline>(
                *Filter::parse("warn"), std::vector{std::shared_ptr<qv::log::Sink>(sink)}, clock)))
          std::exit(2);
        QV_INFO("t", "filtered out");
        QV_WARN("t", "kept");
        const auto again = qv::log::install(
            std::make_shared<qv::log::Pipeline>(Filter::info(), std::vector<std::shared_ptr<qv::log::Sink>>{}));
        if (again || again.error() != "failed to set global default subscriber") std::exit(3);
        std::exit(out.text() == "2025-03-05T07:08:09.123456Z  WARN t: kept\n" ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
