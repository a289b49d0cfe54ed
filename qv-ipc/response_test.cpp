#include "qv-ipc/response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv-ipc/line.h"

namespace {

using namespace qv::ipc;
using namespace std::chrono_literals;

TEST(EncodeLine, GoldenLines) {
  Check apple{CheckId::AppleService, true, {}};
  apple = check_with_str_arg(std::move(apple), "running", "yes");
  apple = check_with_arg(std::move(apple), "kind", std::string("service"));
  apple = check_with_str_arg(std::move(apple), "app", "x");
  apple = check_with_str_arg(std::move(apple), "running", "no");  // replaces

  HistoryDay day;
  day.day = "2025-03-01";
  day.start = DayStart{true, IssueCause::Channel};
  day.events = {HealthEvent{Timestamp(1740816902s), EventKind::ServiceStarted, {}, {}, {}, {}, {}}};
  day.days = {"2025-02-23", "2025-03-01"};
  day.begin = Timestamp(1740783600s);
  day.end = Timestamp(1740816902s + 120ms);

  const std::vector<std::pair<Response, std::string>> cases = {
      {Response::Hello{}, R"({"type":"hello","protocol":6,"version":"1.0.0"})"},
      {Response::Ok{}, R"({"type":"ok"})"},
      {Response::Error{ErrorCode::BadRequest}, R"({"type":"error","reason":{"code":"bad_request"}})"},
      {Response::Error{ErrorReason::resolver_port_busy(53)},
       R"({"type":"error","reason":{"code":"resolver_port_busy","port":53}})"},
      {Response::Error{ErrorReason::tunnel("a \"b\"\nc")},
       R"({"type":"error","reason":{"code":"tunnel","detail":"a \"b\"\nc"}})"},
      {Response::Doctor{}, R"({"type":"doctor","checks":[]})"},
      {Response::Doctor{{apple, Check{CheckId::Dns, false, {}}, Check{CheckId::PolkitRule, true, {}}}},
       R"({"type":"doctor","checks":[{"id":"apple_service","ok":true,"args":{"app":"x","kind":"service",)"
       R"("running":"no"}},{"id":"dns","ok":false,"args":{}},{"id":"polkit_rule","ok":true,"args":{}}]})"},
      {Response::History{day},
       R"({"type":"history","day":{"day":"2025-03-01","start":{"sharing":true,"issue":"channel"},)"
       R"("events":[{"t":"2025-03-01T08:15:02Z","kind":"serviceStarted"}],"days":["2025-02-23","2025-03-01"],)"
       R"("begin":"2025-02-28T23:00:00Z","end":"2025-03-01T08:15:02.12Z"}})"},
      {Response::History{HistoryDay{}},
       R"({"type":"history","day":{"day":"","start":{"sharing":false},"events":[],"days":[],)"
       R"("begin":"1970-01-01T00:00:00Z","end":"1970-01-01T00:00:00Z"}})"},
      {Response::Diagnostics{"{\n  \"a\": \"b\\\\c\",\n  \"t\": \"\x01\"\n}"},
       R"({"type":"diagnostics","json":"{\n  \"a\": \"b\\\\c\",\n  \"t\": \"\u0001\"\n}"})"},
      {Response::Status{StatusSnapshot{}},
       R"({"type":"status","snapshot":{"state":{"state":"no_usb_service"},"devices":[],"selected":null,)"
       R"("wants_connection":false,"phone":null,"labels":{},"settings":{"auto_connect":false,)"
       R"("chosen_serial":null,"strict_dns":false},"health":{},"strict_dns":{"state":"not_applicable"}}})"},
  };
  for (const auto& [response, json] : cases) {
    const std::string line = encode_line(response);
    EXPECT_EQ(line, json + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1) << json;
  }
}

TEST(EncodeLine, LargeDiagnosticsReplyIsNotCapped) {
  // A diagnostics bundle of about a megabyte goes out whole on one line.
  std::string bundle = "{\n";
  while (bundle.size() < 1'100'000) bundle += "  \"line\": \"text with \\\"quotes\\\"\",\n";
  bundle += "}";
  const std::string line = encode_line(Response::Diagnostics{bundle});
  EXPECT_GT(line.size(), bundle.size());
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto back = qv::json::parse(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->find("json")->as_string(), bundle);
}

TEST(Check, IdsAndValues) {
  const std::vector<std::pair<CheckId, std::string>> names = {
      {CheckId::Service, "service"}, {CheckId::Group, "group"},
      {CheckId::Usbmuxd, "usbmuxd"}, {CheckId::Phone, "phone"},
      {CheckId::Trust, "trust"},     {CheckId::Resolved, "resolved"},
      {CheckId::Polkit, "polkit"},   {CheckId::PolkitRule, "polkit_rule"},
      {CheckId::Tun, "tun"},         {CheckId::AppleService, "apple_service"},
      {CheckId::Wintun, "wintun"},   {CheckId::Dns, "dns"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(check_id_to_value(names[i].first), qv::json::Value(names[i].second));
  }
}

}  // namespace
