#include "qv-ipc/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qv::ipc;
using K = DecodeErrorKind;
using namespace std::string_literals;

std::string nested(std::size_t levels) {
  // {"cmd":"status","x": followed by arrays, so that the request is the first level.
  return R"({"cmd":"status","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct Accepted {
  std::string line;
  Request want;
};

TEST(DecodeRequest, AcceptedLines) {
  using PC = PhoneChoice;
  const std::vector<Accepted> cases = {
      {R"({"cmd":"hello"})", Request::Hello{}},
      {"{\"cmd\":\"hello\"}\r", Request::Hello{}},
      {" \t\r\n{ \"cmd\" : \"hello\" } \r", Request::Hello{}},
      {R"({"cmd":"status","extra":[1,2,3]})", Request::Status{}},
      {R"(["status"])", Request::Status{}},
      {R"({"cmd":"disconnect","x":1,"x":{"y":null}})", Request::Disconnect{}},
      {R"({"cmd":"doctor"})", Request::Doctor{}},
      {R"({"cmd":"subscribe"})", Request::Subscribe{}},
      {R"({"cmd":"connect"})", Request::Connect{}},
      {R"({"cmd":"connect","serial":null})", Request::Connect{}},
      {R"({"serial":"abc","cmd":"connect"})", Request::Connect{"abc"}},
      {R"({"cmd":"connect","serial":"\u00e9\ud83d\ude00\"\\","other":5})", Request::Connect{"é😀\"\\"}},
      {R"(["connect","abc"])", Request::Connect{"abc"}},
      {R"(["connect",null])", Request::Connect{}},
      {R"({"cmd":"set_settings"})", Request::SetSettings{}},
      {R"({"cmd":"set_settings","phone":null,"other":{"deep":[1]}})", Request::SetSettings{}},
      {R"({"cmd":"set_settings","auto_connect":true,"strict_dns":false,"phone":{"mode":"serial","serial":"S1"}})",
       Request::SetSettings{true, PC(PC::Serial{"S1"}), false}},
      {R"({"cmd":"set_settings","phone":{"mode":"auto","serial":"x"}})", Request::SetSettings{{}, PC(), {}}},
      {R"({"cmd":"set_settings","phone":{"mode":0}})", Request::SetSettings{{}, PC(), {}}},
      {R"({"cmd":"set_settings","phone":{"serial":"S","mode":1}})", Request::SetSettings{{}, PC(PC::Serial{"S"}), {}}},
      {R"({"cmd":"set_settings","phone":["serial","S"]})", Request::SetSettings{{}, PC(PC::Serial{"S"}), {}}},
      {R"({"cmd":"set_settings","phone":[1,"S"]})", Request::SetSettings{{}, PC(PC::Serial{"S"}), {}}},
      {R"({"cmd":"set_settings","phone":["auto"]})", Request::SetSettings{{}, PC(), {}}},
      {R"(["set_settings",true,null])", Request::SetSettings{true, {}, {}}},
      {R"(["set_settings",null,{"mode":"auto"},true])", Request::SetSettings{{}, PC(), true}},
      {R"({"cmd":"history"})", Request::History{}},
      {R"({"cmd":"history","day":"2025-03-0"})", Request::History{"2025-03-0"}},
      {R"(["history"])", Request::History{}},
      {R"(["history","2025-03-01"])", Request::History{"2025-03-01"}},
      {R"({"cmd":"diagnostics","range":"day"})", Request::Diagnostics{HistoryRange::Day, {}}},
      {R"({"cmd":"diagnostics","range":"week","contact":{}})", Request::Diagnostics{HistoryRange::Week, Contact{}}},
      {R"({"cmd":"diagnostics","range":"week","contact":null})", Request::Diagnostics{HistoryRange::Week, {}}},
      {R"({"cmd":"diagnostics","range":{"day":null}})", Request::Diagnostics{HistoryRange::Day, {}}},
      {R"({"range":{"week":{}},"cmd":"diagnostics","contact":{"note":"n","email":"a@b","x":1}})",
       Request::Diagnostics{HistoryRange::Week, Contact{"a@b", "n"}}},
      {R"({"cmd":"diagnostics","range":"day","contact":{"email":null}})",
       Request::Diagnostics{HistoryRange::Day, Contact{}}},
      {R"(["diagnostics","day",["a@b"]])", Request::Diagnostics{HistoryRange::Day, Contact{"a@b", {}}}},
      {R"(["diagnostics","week",[]])", Request::Diagnostics{HistoryRange::Week, Contact{}}},
      {R"(["diagnostics","week"])", Request::Diagnostics{HistoryRange::Week, {}}},
      {nested(127), Request::Status{}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = decode_request(c.line);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    // Anything decoded re-encodes to a line that decodes to the same request.
    const std::string again = encode_request(*got);
    const auto round = decode_request(again);
    ASSERT_TRUE(round.has_value()) << again;
    EXPECT_EQ(*round, c.want) << again;
  }
}

// A serial is stored as the chosen phone and repeated in every status line: one longer than any phone's
// is refused wherever a request names one.
TEST(DecodeRequest, SerialsNoLongerThanAPhones) {
  const std::vector<std::string> forms = {
      R"({"cmd":"connect","serial":"S"})",
      R"(["connect","S"])",
      R"({"cmd":"set_settings","phone":{"mode":"serial","serial":"S"}})",
      R"(["set_settings",null,[1,"S"]])",
  };
  auto with = [](std::string form, const std::string& serial) {
    return form.replace(form.find("\"S\"") + 1, 1, serial);
  };
  auto serial_of = [](const Request& r) -> std::string {
    if (const auto* c = std::get_if<Request::Connect>(&r.value)) return c->serial.value_or("");
    const auto& phone = std::get<Request::SetSettings>(r.value).phone;
    return phone && phone->serial() ? *phone->serial() : "";
  };
  const std::string newer = "00008030-001A2B3C4D5E6F70";
  const std::string older(40, 'a');
  const std::string longest(kMaxSerialLength, '9');
  for (const std::string& form : forms) {
    for (const std::string& serial : {newer, older, longest}) {
      const auto got = decode_request(with(form, serial));
      ASSERT_TRUE(got.has_value()) << form << ": " << got.error().message;
      EXPECT_EQ(serial_of(*got), serial) << form;
    }
    for (const std::size_t n : {kMaxSerialLength + 1, std::size_t{60000}}) {
      const auto got = decode_request(with(form, std::string(n, '9')));
      ASSERT_FALSE(got.has_value()) << form << " " << n;
      EXPECT_EQ(got.error().kind, K::InvalidValue) << form << ": " << got.error().message;
    }
  }
}

struct Rejected {
  std::string line;
  DecodeErrorKind kind;
};

TEST(DecodeRequest, RejectedLines) {
  const std::vector<Rejected> cases = {
      {"", K::EndOfInput},
      {" \r", K::EndOfInput},
      {R"({"cmd":"hello")", K::EndOfInput},
      {R"({"cmd":"hello"} x)", K::TrailingCharacters},
      {R"({"cmd":"hello"}{"cmd":"hello"})", K::TrailingCharacters},
      {"{\"cmd\":\"status\"}\0garbage{{{"s, K::TrailingCharacters},  // a NUL is no end of the line
      {"{\"cmd\":\"status\"} \0"s, K::TrailingCharacters},
      {"x", K::Syntax},
      {R"({cmd:"hello"})", K::Syntax},
      {"\xEF\xBB\xBF{\"cmd\":\"hello\"}", K::Syntax},
      {R"("hello")", K::InvalidType},
      {"5", K::InvalidType},
      {"null", K::InvalidType},
      {"true", K::InvalidType},
      {R"({"cmd":"Status"})", K::UnknownVariant},
      {R"({"cmd":"status "})", K::UnknownVariant},
      {R"(["Hello"])", K::UnknownVariant},
      {R"({"cmd":"hello","cmd":"hello"})", K::DuplicateField},
      {"{}", K::MissingField},
      {R"({"serial":"x"})", K::MissingField},
      {"[]", K::MissingField},
      {R"({"cmd":0})", K::InvalidType},
      {"[0]", K::InvalidType},
      {R"({"cmd":null})", K::InvalidType},
      {R"(["hello",1])", K::InvalidLength},
      {R"(["status",null])", K::InvalidLength},
      {R"({"cmd":"connect","serial":5})", K::InvalidType},
      {R"({"cmd":"connect","serial":"a","serial":"b"})", K::DuplicateField},
      {R"({"cmd":"connect","serial":null,"serial":null})", K::DuplicateField},
      {R"(["connect"])", K::InvalidLength},
      {R"(["connect","a","b"])", K::InvalidLength},
      {R"({"cmd":"set_settings","auto_connect":"true"})", K::InvalidType},
      {R"({"cmd":"set_settings","auto_connect":1})", K::InvalidType},
      {R"({"cmd":"set_settings","strict_dns":0.0})", K::InvalidType},
      {R"({"cmd":"set_settings","phone":{"mode":"serial"}})", K::MissingField},
      {R"({"cmd":"set_settings","phone":{"mode":"serial","serial":null}})", K::InvalidType},
      {R"({"cmd":"set_settings","phone":{"mode":"serial","serial":"a","serial":"a"}})", K::DuplicateField},
      {R"({"cmd":"set_settings","phone":{}})", K::MissingField},
      {R"({"cmd":"set_settings","phone":{"mode":"Auto"}})", K::UnknownVariant},
      {R"({"cmd":"set_settings","phone":{"mode":2}})", K::InvalidValue},
      {R"({"cmd":"set_settings","phone":{"mode":1.0,"serial":"x"}})", K::InvalidType},
      {R"({"cmd":"set_settings","phone":{"mode":-1}})", K::InvalidType},
      {R"({"cmd":"set_settings","phone":{"mode":"auto","mode":"auto"}})", K::DuplicateField},
      {R"({"cmd":"set_settings","phone":"auto"})", K::InvalidType},
      {R"({"cmd":"set_settings","phone":[]})", K::MissingField},
      {R"({"cmd":"set_settings","phone":["serial"]})", K::InvalidLength},
      {R"({"cmd":"set_settings","phone":["serial","a","b"]})", K::InvalidLength},
      {R"({"cmd":"set_settings","phone":["auto","x"]})", K::InvalidLength},
      {R"({"cmd":"set_settings","phone":{"mode":"auto"},"phone":null})", K::DuplicateField},
      {R"(["set_settings",true])", K::InvalidLength},
      {R"(["set_settings",true,null,false,1])", K::InvalidLength},
      {R"({"cmd":"history","day":20250301})", K::InvalidType},
      {R"(["history","a","b"])", K::InvalidLength},
      {R"({"cmd":"diagnostics"})", K::MissingField},
      {R"({"cmd":"diagnostics","range":null})", K::InvalidType},
      {R"({"cmd":"diagnostics","range":"month"})", K::UnknownVariant},
      {R"({"cmd":"diagnostics","range":"Day"})", K::UnknownVariant},
      {R"({"cmd":"diagnostics","range":1})", K::InvalidType},
      {R"({"cmd":"diagnostics","range":{"day":1}})", K::InvalidType},
      {R"({"cmd":"diagnostics","range":{"day":{"x":1}}})", K::InvalidType},
      {R"({"cmd":"diagnostics","range":{"month":null}})", K::UnknownVariant},
      {R"({"cmd":"diagnostics","range":{}})", K::InvalidValue},
      {R"({"cmd":"diagnostics","range":{"day":null,"week":null}})", K::InvalidValue},
      {R"({"cmd":"diagnostics","range":"day","contact":{"email":5}})", K::InvalidType},
      {R"({"cmd":"diagnostics","range":"day","contact":{"note":"a","note":"b"}})", K::DuplicateField},
      {R"({"cmd":"diagnostics","range":"day","contact":["a","b","c"]})", K::InvalidLength},
      {R"({"cmd":"diagnostics","range":"day","contact":"a"})", K::InvalidType},
      {R"(["diagnostics"])", K::InvalidLength},
      {"{\"cmd\":\"connect\",\"serial\":\"\xff\"}", K::InvalidUtf8},
      {R"({"cmd":"hello","x":1e400})", K::NumberOutOfRange},
      {nested(128), K::TooDeep},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = decode_request(c.line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_FALSE(got.error().message.empty());
  }
}

TEST(DecodeRequest, ErrorsDescribeWhatWasExpected) {
  const auto message = [](std::string_view line) { return decode_request(line).error().message; };
  EXPECT_EQ(message(R"({"cmd":"Status"})"),
            "unknown variant \"Status\", expected one of `hello`, `status`, `connect`, `disconnect`, "
            "`set_settings`, `doctor`, `subscribe`, `history`, `diagnostics`");
  EXPECT_EQ(message(R"({"cmd":"hello","cmd":"x"})"), "duplicate field `cmd`");
  EXPECT_EQ(message(R"({"cmd":"diagnostics"})"), "missing field `range`");
  EXPECT_EQ(message(R"(["connect"])"), "invalid length 0, expected struct variant Request::Connect with 1 element");
  EXPECT_EQ(message(R"({"cmd":"set_settings","auto_connect":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(message(R"({"cmd":"set_settings","phone":{"mode":1.0}})"),
            "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(message("[1]"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(message("5"), "invalid type: integer `5`, expected internally tagged enum Request");
}

TEST(EncodeRequest, CanonicalObjectForm) {
  using PC = PhoneChoice;
  const std::vector<std::pair<Request, std::string>> cases = {
      {Request::Hello{}, R"({"cmd":"hello"})"},
      {Request::Connect{}, R"({"cmd":"connect"})"},
      {Request::Connect{"S"}, R"({"cmd":"connect","serial":"S"})"},
      {Request::SetSettings{true, PC(PC::Serial{"S"}), false},
       R"({"cmd":"set_settings","auto_connect":true,"phone":{"mode":"serial","serial":"S"},"strict_dns":false})"},
      {Request::SetSettings{{}, PC(), {}}, R"({"cmd":"set_settings","phone":{"mode":"auto"}})"},
      {Request::History{"2025-03-01"}, R"({"cmd":"history","day":"2025-03-01"})"},
      {Request::Diagnostics{HistoryRange::Week, Contact{"a", {}}},
       R"({"cmd":"diagnostics","range":"week","contact":{"email":"a"}})"},
  };
  for (const auto& [request, line] : cases) EXPECT_EQ(encode_request(request), line);
  EXPECT_EQ(Request::Connect{}.choice(), PC());
  EXPECT_EQ(*Request::Connect{"S"}.choice().serial(), "S");
}

}  // namespace
