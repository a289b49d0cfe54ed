/*
 * Tests the SOCKS5 codec over in-memory streams: read_socks_address for each ATYP, socks_handshake
 * against a scripted client and phone, and the frame header writer and reader. Table-driven cases
 * feed fixed bytes through MemoryStream. They then check the result or its error text, what each
 * side received and how many bytes were consumed. Each coroutine body runs to the end on a Runtime
 * of its own through run, so its checks are done before the next body starts.
 */
#include "qv-phone/socks_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-phone/socket_test.h"
#include "testing/support/memory_stream.h"

namespace qv::forwarder {
namespace {

using qv::socket_test::Bytes;
using qv::socket_test::cat;
using qv::socket_test::text;
using qv::testing::MemoryStream;

// Errors are compared by text, so each expected error below is written as the string
// CoreError::text gives, such as "early eof".
std::string error_text(const CoreError& e) { return e.text(); }

// Blocks on one awaitable on a fresh Runtime and hands back its result; the tests pass lambdas
// returning awaitable<void>, so T is void there.
template <class T>
T run(async::awaitable<T> task) {
  async::Runtime rt;
  return rt.block_on(std::move(task));
}

// ----- read_socks_address

struct AddressCase {
  const char* name;
  std::uint8_t atyp;
  // The bytes the stream offers; most well-formed cases put kTail after the address, so a reader
  // that takes too much shows up in consumed.
  Bytes input;
  std::optional<Bytes> address;  // none: an error
  std::string error;             // its text
  // How many input bytes the reader took: the address part only, never the trailing bytes that
  // follow it.
  std::size_t consumed;
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

// Parameterised over AddressCase; the name generator below turns each case's name field into the
// test's name.
class ReadSocksAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ReadSocksAddress, ReadsExactlyTheAddressPart) {
  const AddressCase& c = GetParam();
  // Each case runs twice, with the stream's chunk argument at 1 and at 1000; the address, the
  // error and the bytes consumed must agree for both.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
    run([&]() -> async::awaitable<void> {
      MemoryStream s(co_await asio::this_coro::executor, c.input, chunk);
      auto r = co_await read_socks_address(s, c.atyp);
      if (c.address) {
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, *c.address);
      } else {
        CO_ASSERT_FALSE(r.has_value());
        // The whole text is compared, prefix included, as in "malformed message: socks address
        // type".
        EXPECT_EQ(error_text(r.error()), c.error);
      }
      // Matching consumed for both chunk values shows that the reader takes no byte past the
      // address part and, on failure, exactly the bytes listed.
      EXPECT_EQ(s.consumed(), c.consumed) << "chunk " << chunk;
    }());
  }
}

// Two bytes placed after the well-formed addresses; a correct reader leaves them unread.
const Bytes kTail = {0xAA, 0xBB};
// Sixteen address bytes then a two-byte port: the 18 bytes that ATYP 4 reads.
const Bytes kIpv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};

// Lengths follow socks_address_length: IPv4 takes 6, IPv6 18, a domain 1 + n + 2, so "localhost"
// (n = 9) takes 12, an empty name takes 3 and leaves 0xAA, and n = 255 takes 258. An unknown ATYP
// (2 or 0) still costs one byte, since the first byte is read before ATYP is judged. Truncated
// input fails with "early eof" after taking all it had: 3 bytes of IPv4, 6 of a 12-byte domain,
// none of an empty stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSocksAddress,
    ::testing::Values(AddressCase{"ipv4", 1, cat(Bytes{127, 0, 0, 1, 0, 80}, kTail), Bytes{127, 0, 0, 1, 0, 80}, "", 6},
                      AddressCase{"ipv6", 4, cat(kIpv6, kTail), kIpv6, "", 18},
                      AddressCase{"domain", 3, cat(Bytes{9}, text("localhost"), Bytes{0x1F, 0x90}, kTail),
                                  cat(Bytes{9}, text("localhost"), Bytes{0x1F, 0x90}), "", 12},
                      AddressCase{"empty_domain", 3, Bytes{0, 0, 80, 0xAA}, Bytes{0, 0, 80}, "", 3},
                      AddressCase{"longest_domain", 3, cat(Bytes{255}, Bytes(255, 'a'), Bytes{0, 1}),
                                  cat(Bytes{255}, Bytes(255, 'a'), Bytes{0, 1}), "", 258},
                      AddressCase{"atyp_2_takes_one_byte", 2, Bytes{1, 2, 3, 4}, std::nullopt,
                                  "malformed message: socks address type", 1},
                      AddressCase{"atyp_0", 0, Bytes{1, 2, 3, 4}, std::nullopt, "malformed message: socks address type",
                                  1},
                      AddressCase{"ipv4_truncated", 1, Bytes{127, 0, 0}, std::nullopt, "early eof", 3},
                      AddressCase{"domain_truncated", 3, cat(Bytes{9}, text("local")), std::nullopt, "early eof", 6},
                      AddressCase{"nothing", 1, Bytes{}, std::nullopt, "early eof", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- socks_handshake

struct HandshakeCase {
  const char* name;
  // The client's greeting followed by its request, or less where a case cuts it short.
  Bytes client_in;
  Bytes phone_in;            // what the phone answers
  bool phone_fails = false;  // opening the phone stream fails
  // Request: a value holding a request; Refused: a value holding none; Error: no value, with its
  // text in error.
  enum Outcome { Request, Refused, Error } outcome;
  std::string error;  // for Error
  // Whether open_phone was called; false when the greeting fails, because the phone is contacted
  // only after a valid greeting.
  bool phone_opened;
  Bytes client_out;  // what the client received
  // Checked only for Request, the one outcome in which the phone stream comes back to the caller.
  Bytes phone_out;   // what the phone received
  Bytes header;      // for Request
  Bytes address;     // for Request
};

// Prints a case by its name in gtest's failure output.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class SocksHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// Runs socks_handshake with no client watch, so the phone is asked directly and nothing races it.
TEST_P(SocksHandshake, FollowsTheClientAndThePhone) {
  const HandshakeCase& c = GetParam();
  run([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The client's side is a MemoryStream given chunk 3; what the handshake writes to it is read
    // back through client.written().
    MemoryStream client(ex, c.client_in, 3);
    // Set by open_phone, so each case can check whether the phone was ever contacted.
    bool opened = false;
    auto open_phone = [&]() -> async::awaitable<qv::expected<MemoryStream, CoreError>> {
      opened = true;
      // This error's text, "phone service not ready", is what phone_not_ready expects.
      if (c.phone_fails) co_return qv::unexpected(CoreError(CoreError::PhoneServiceNotReady{}));
      // The phone answers with phone_in, and what the handshake writes to it is kept for
      // req.phone.written().
      co_return MemoryStream(ex, c.phone_in);
    };
    // The Phone type is given explicitly: it appears only in the return type and open_phone's
    // result, so it cannot be deduced from the arguments.
    auto r = co_await socks_handshake<MemoryStream>(client, open_phone);
    EXPECT_EQ(opened, c.phone_opened);
    // Checked in every outcome: the phone's answer is forwarded before it is judged, so even a
    // refused handshake leaves 05 FF or 05 02 with the client.
    EXPECT_EQ(client.written(), c.client_out);
    switch (c.outcome) {
      case HandshakeCase::Request: {
        // Both layers must be present: the expected holds a value and that optional holds a
        // request.
        CO_ASSERT_TRUE(r.has_value() && r->has_value());
        const auto& req = **r;
        EXPECT_EQ(Bytes(req.header.begin(), req.header.end()), c.header);
        EXPECT_EQ(req.address, c.address);
        // The phone receives only the greeting, byte for byte; the request's bytes stay with the
        // caller.
        EXPECT_EQ(req.phone.written(), c.phone_out);
        // Each Request case ends its input right after the address, so consumed equal to its size
        // shows the whole request was read.
        EXPECT_EQ(client.consumed(), c.client_in.size()) << "read past the request";
        break;
      }
      // Refused is an orderly end: the expected holds a value, but the optional inside is empty.
      case HandshakeCase::Refused:
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        break;
      // Every failure, whether from client, phone or parsing, arrives as the error side with no
      // request.
      case HandshakeCase::Error:
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(error_text(r.error()), c.error);
        break;
    }
  }());
}

const Bytes kConnect = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};

// Successful cases show that only VER and RSV are judged: BIND (2) and 0x7F come back as requests.
// In greeting_forwarded_whole NMETHODS is 3, so all 2 + 3 greeting bytes reach the phone. Greeting
// errors leave the phone unopened. A failing or silent phone leaves the client with nothing, since
// the answer is written to it only once read whole. A phone picking method 2 is refused even
// though the client offered 2. Request errors come after 05 00 has reached the client.
INSTANTIATE_TEST_SUITE_P(Cases, SocksHandshake,
                         ::testing::Values(HandshakeCase{"connect_ipv4",
                                                         cat(Bytes{5, 1, 0}, kConnect),
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 1, 0},
                                                         {5, 1, 0, 1},
                                                         {127, 0, 0, 1, 0, 80}},
                                           HandshakeCase{"greeting_forwarded_whole",
                                                         cat(Bytes{5, 3, 0, 1, 2}, kConnect),
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 3, 0, 1, 2},
                                                         {5, 1, 0, 1},
                                                         {127, 0, 0, 1, 0, 80}},
                                           HandshakeCase{"udp_associate",
                                                         {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0x12, 0x34},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 1, 0},
                                                         {5, 3, 0, 1},
                                                         {0, 0, 0, 0, 0x12, 0x34}},
                                           HandshakeCase{"bind_is_not_checked",
                                                         {5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 1, 0, 21},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 1, 0},
                                                         {5, 2, 0, 1},
                                                         {10, 0, 0, 1, 0, 21}},
                                           HandshakeCase{"unknown_command",
                                                         {5, 1, 0, 5, 0x7F, 0, 1, 10, 0, 0, 1, 0, 21},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 1, 0},
                                                         {5, 0x7F, 0, 1},
                                                         {10, 0, 0, 1, 0, 21}},
                                           HandshakeCase{"empty_domain",
                                                         {5, 1, 0, 5, 1, 0, 3, 0, 0, 80},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Request,
                                                         "",
                                                         true,
                                                         {5, 0},
                                                         {5, 1, 0},
                                                         {5, 1, 0, 3},
                                                         {0, 0, 80}},
                                           HandshakeCase{"no_methods",
                                                         {5, 0},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "malformed message: socks greeting",
                                                         false,
                                                         {},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"version_4",
                                                         {4, 1, 0},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "malformed message: socks greeting",
                                                         false,
                                                         {},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"methods_cut_short",
                                                         {5, 3, 0},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "early eof",
                                                         false,
                                                         {},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"phone_not_ready",
                                                         cat(Bytes{5, 1, 0}, kConnect),
                                                         {},
                                                         true,
                                                         HandshakeCase::Error,
                                                         "phone service not ready",
                                                         true,
                                                         {},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"phone_says_nothing",
                                                         cat(Bytes{5, 1, 0}, kConnect),
                                                         {},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "early eof",
                                                         true,
                                                         {},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"phone_refuses_methods",
                                                         {5, 1, 2},
                                                         {5, 0xFF},
                                                         false,
                                                         HandshakeCase::Refused,
                                                         "",
                                                         true,
                                                         {5, 0xFF},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"phone_picks_another_method",
                                                         cat(Bytes{5, 2, 0, 2}, kConnect),
                                                         {5, 2},
                                                         false,
                                                         HandshakeCase::Refused,
                                                         "",
                                                         true,
                                                         {5, 2},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"request_rsv_1",
                                                         {5, 1, 0, 5, 1, 1, 1, 127, 0, 0, 1, 0, 80},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "malformed message: socks request",
                                                         true,
                                                         {5, 0},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"request_version_4",
                                                         {5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "malformed message: socks request",
                                                         true,
                                                         {5, 0},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"request_atyp_2",
                                                         {5, 1, 0, 5, 1, 0, 2, 1, 2, 3},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "malformed message: socks address type",
                                                         true,
                                                         {5, 0},
                                                         {},
                                                         {},
                                                         {}},
                                           HandshakeCase{"request_cut_short",
                                                         {5, 1, 0, 5, 1, 0, 1, 127, 0},
                                                         {5, 0},
                                                         false,
                                                         HandshakeCase::Error,
                                                         "early eof",
                                                         true,
                                                         {5, 0},
                                                         {},
                                                         {},
                                                         {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- frames

TEST(Frames, HeaderCarriesTheLengthBigEndian) {
  // The prefix holds the length high byte first: 0 gives 00 00, 0x1234 gives 12 34 and 65,535
  // gives FF FF, the largest that two bytes hold.
  std::array<std::uint8_t, 2> h{};
  ASSERT_TRUE(write_frame_header(h, 0));
  EXPECT_EQ(h, (std::array<std::uint8_t, 2>{0, 0}));
  ASSERT_TRUE(write_frame_header(h, 0x1234));
  EXPECT_EQ(h, (std::array<std::uint8_t, 2>{0x12, 0x34}));
  ASSERT_TRUE(write_frame_header(h, 65535));
  EXPECT_EQ(h, (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
  // 65,536 is one past kMaxDatagram, so it fails with TooLarge, whose text is "message too large".
  auto too_large = write_frame_header(h, 65536);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text(), "message too large");
}

TEST(Frames, ReaderTakesWholeFramesAndReusesItsBuffer) {
  // Four frames back to back: 00 03 "abc", an empty 00 00, 00 01 "x", then 00 05 followed by only
  // "pq".
  const Bytes input = {0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'x', 0, 5, 'p', 'q'};
  run([&]() -> async::awaitable<void> {
    MemoryStream s(co_await asio::this_coro::executor, input, 2);
    std::vector<std::uint8_t> d;
    // A frame read without error yields an empty error_code, which tests false.
    EXPECT_FALSE(co_await read_frame(s, d));
    EXPECT_EQ(d, text("abc"));
    EXPECT_FALSE(co_await read_frame(s, d));
    // The zero-length frame resizes the same vector from 3 bytes to none rather than leaving the
    // last payload in place.
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(co_await read_frame(s, d));
    EXPECT_EQ(d, text("x"));
    // The prefix promised 5 bytes and only 2 remain, so read_exact reports EarlyEof rather than
    // plain eof.
    EXPECT_EQ(co_await read_frame(s, d), std::error_code(mux::StreamError::EarlyEof));  // frame longer than the data
  }());
  // A stream that ends before any length byte gives plain asio eof, the orderly end between
  // frames, not EarlyEof.
  run([&]() -> async::awaitable<void> {
    MemoryStream s(co_await asio::this_coro::executor, Bytes{});
    std::vector<std::uint8_t> d;
    EXPECT_EQ(co_await read_frame(s, d), std::error_code(asio::error::eof));
  }());
}

}  // namespace
}  // namespace qv::forwarder
