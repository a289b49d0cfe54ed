/*
 * Builds Kernel-Power records in the event log's XML shape and checks three things: which of them
 * become standby events, how the Reason is read, and which records are rejected.
 */
#include "qv-service/kernel_power.h"

#include <gtest/gtest.h>

#include <string>

#include "qv-base/time.h"

namespace qv::power {
namespace {

// Puts the given EventID element, TimeCreated tag and EventData content in their usual places
// inside a System element with the Kernel-Power provider.
std::string record(std::string id_element, std::string time_tag, std::string data) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Kernel-Power' Guid='{331c3b3a-2005-44c2-ac5e-77220c37d6b4}'/>" +
         id_element + "<Version>0</Version>" + time_tag + "<Channel>System</Channel></System><EventData>" + data +
         "</EventData></Event>";
}

const std::string kTime = "<TimeCreated SystemTime='2024-05-01T06:30:12.3456789Z'/>";
const std::string kReason = "<Data Name='Reason'>12</Data>";
// The expected time goes through the same time helpers as the parser, so the parse tests below
// check only the text search.
const Ticks kAt = time::to_filetime(*time::parse_rfc3339("2024-05-01T06:30:12.3456789Z"));

TEST(KernelPowerRecord, ReadsEnterAndExit) {
  // Fixes the converted value itself, so any change in the time helpers shows up here.
  EXPECT_EQ(kAt, 133590186123456789);
  EXPECT_EQ(parse_kernel_power_record(record("<EventID>506</EventID>", kTime, kReason)),
            PowerEvent::standby_enter(kAt, 12));
  EXPECT_EQ(parse_kernel_power_record(record("<EventID>507</EventID>", kTime, kReason)),
            PowerEvent::standby_exit(kAt, 12));
  // An attribute after the name, and blanks around the number.
  const std::string with_attribute = record("<EventID Qualifiers=''> 506 </EventID>", kTime, kReason);
  // An attribute between the name and '>' and blanks around the number still read as 506.
  EXPECT_EQ(parse_kernel_power_record(with_attribute), PowerEvent::standby_enter(kAt, 12));
  // A name that merely begins with EventID is passed over.
  EXPECT_EQ(parse_kernel_power_record(record("<EventIDs>1</EventIDs><EventID>507</EventID>", kTime, kReason)),
            PowerEvent::standby_exit(kAt, 12));
  // Double quotes around the time and around Reason.
  EXPECT_EQ(parse_kernel_power_record(record("<EventID>506</EventID>",
                                             "<TimeCreated SystemTime=\"2024-05-01T06:30:12.3456789Z\"/>",
                                             "<Data Name=\"Reason\">+7</Data>")),
            PowerEvent::standby_enter(kAt, 7));
}

TEST(KernelPowerRecord, Reasons) {
  struct Case {
    std::string data;
    std::optional<std::uint32_t> reason;
  };
  // Every case keeps id 506 and a valid time, so the record always parses and only the reason
  // varies. The largest 32-bit value is accepted and one more is rejected; a missing or
  // differently named Data element gives no reason.
  const Case cases[] = {
      {"<Data Name='Reason'> 42 </Data>", 42},
      {"<Data Name='Reason'>+42</Data>", 42},
      {"<Data Name='Reason'>4294967295</Data>", 4294967295u},
      {"<Data Name='Reason'>4294967296</Data>", std::nullopt},
      {"<Data Name='Reason'>-1</Data>", std::nullopt},
      {"<Data Name='Reason'>12a</Data>", std::nullopt},
      {"<Data Name='Reason'></Data>", std::nullopt},
      {"<Data Name='Reason'>+</Data>", std::nullopt},
      {"<Data Name='Other'>12</Data>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = parse_kernel_power_record(record("<EventID>506</EventID>", kTime, c.data));
    // ASSERT stops the case before e is dereferenced when the record did not parse.
    ASSERT_TRUE(e.has_value()) << c.data;
    EXPECT_EQ(e->reason, c.reason) << c.data;
  }
}

TEST(KernelPowerRecord, Unreadable) {
  // Each input lacks a usable id or time: a wrong or negative id, TimeCreated without the
  // attribute, an unquoted value or mismatched quotes, an unparseable time, only the look-alike
  // EventIDs, truncated text, or nothing at all.
  const std::string cases[] = {
      record("<EventID>505</EventID>", kTime, kReason),
      record("<EventID>-506</EventID>", kTime, kReason),
      record("<EventID>506</EventID>", "<TimeCreated/>", kReason),
      record("<EventID>506</EventID>", "<TimeCreated Other='x'/>", kReason),
      record("<EventID>506</EventID>", "<TimeCreated SystemTime=2024-05-01T06:30:12Z/>", kReason),
      record("<EventID>506</EventID>", "<TimeCreated SystemTime='2024-05-01T06:30:12Z\"/>", kReason),
      record("<EventID>506</EventID>", "<TimeCreated SystemTime='yesterday'/>", kReason),
      record("<EventIDs>506</EventIDs>", kTime, kReason),
      "<EventID",
      "<EventID>506",
      "",
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kernel_power_record(c), std::nullopt) << c;
}

}  // namespace
}  // namespace qv::power
