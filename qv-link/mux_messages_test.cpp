/*
 * Unit tests for the usbmuxd message layer. Encoded requests are compared byte for byte against
 * stored message files. The header and payload limits are probed at their exact edges. Device
 * lists, Listen events and reply fields are read both from stored messages and from hand-built
 * dictionaries. Stored files go through the same check_header and decode_payload steps a client
 * uses, so every test works on real framed bytes.
 */
#include "qv-link/mux_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qv::ProtocolError;
using qv::mux::UsbmuxDevice;
using qv::mux::UsbmuxEvent;
using qv::mux::UsbmuxRequest;
using qv::plist::Dictionary;
using qv::plist::Integer;
using qv::plist::Value;

// Loads a stored message from the source tree. A missing file fails the test through EXPECT_TRUE
// and yields an empty vector instead of throwing.
std::vector<std::uint8_t> message(const std::string& name) {
  const std::string path = std::string(QV_SOURCE_DIR) + "/qv-link/testdata/mux/" + name + ".msg";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Views the first 16 bytes as the fixed-size span that check_header takes; m must hold at least 16
// bytes.
std::span<const std::uint8_t, 16> header(const std::vector<std::uint8_t>& m) {
  return std::span<const std::uint8_t, 16>(m.data(), 16);
}

// Header check and payload decoding of a whole message.
Dictionary decode(const std::vector<std::uint8_t>& m) {
  // Also checks that the header's length equals the file size, so each stored file must hold
  // exactly one message with nothing after it.
  auto length = qv::mux::check_header(header(m));
  EXPECT_TRUE(length);
  EXPECT_EQ(length.value_or(0), m.size() - 16);
  auto message_dict = qv::mux::decode_payload(std::span(m).subspan(16));
  EXPECT_TRUE(message_dict) << (message_dict ? "" : message_dict.error().text());
  // On failure an empty dictionary is returned, so later expectations fail instead of the test
  // crashing.
  return message_dict ? *message_dict : Dictionary{};
}

Dictionary message_dict(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }

// The four requests come out byte for byte as Python's plistlib frames the same dictionaries.
TEST(MuxMessages, RequestsAreByteExact) {
  struct Case {
    UsbmuxRequest request;
    std::uint32_t tag;
    const char* file;
  };
  // The Connect case sends port 62078, which must appear swapped as 32498 in its file.
  // ReadPairRecord uses tag 7, so the tag word is compared with a value other than 1.
  const Case cases[] = {
      {UsbmuxRequest::ListDevices{}, 1, "request_list_devices"},
      {UsbmuxRequest::Listen{}, 1, "request_listen"},
      {UsbmuxRequest::Connect{5, 62078}, 1, "request_connect"},
      {UsbmuxRequest::ReadPairRecord{"00008030-001A2B3C4D5E6F70"}, 7, "request_read_pair_record"},
  };
  for (const auto& c : cases) {
    auto bytes = qv::mux::encode_request(c.request, c.tag);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, message(c.file)) << c.file;
  }
  auto list = *qv::mux::encode_request(UsbmuxRequest::ListDevices{}, 1);
  // The ListDevices header spelled out in little-endian: the length's two low bytes, then version
  // 1, type 8 and tag 1. The high length bytes are zero because the request is under 65536 bytes.
  const std::uint8_t head[] = {static_cast<std::uint8_t>(list.size()),
                               static_cast<std::uint8_t>(list.size() >> 8),
                               0,
                               0,
                               1,
                               0,
                               0,
                               0,
                               8,
                               0,
                               0,
                               0,
                               1,
                               0,
                               0,
                               0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), list.begin()));

  // Ports go out byte-swapped.
  const std::pair<std::uint16_t, std::uint64_t> ports[] = {{62078, 32498}, {8088, 38943}, {0x0102, 0x0201}};
  for (auto [port, wire] : ports) {
    // Device id 0xFFFFFFFF checks that the largest 32-bit id goes out unchanged.
    const Dictionary d = decode(*qv::mux::encode_request(UsbmuxRequest::Connect{0xFFFFFFFF, port}, 1));
    EXPECT_EQ(*d.find("PortNumber")->as_integer(), Integer::from_unsigned(wire));
    EXPECT_EQ(*d.find("DeviceID")->as_integer(), Integer::from_unsigned(0xFFFFFFFF));
  }
}

TEST(MuxMessages, PayloadSizeLimit) {
  Dictionary d;
  d.insert_or_assign("k", "");
  // base is the XML size with an empty value. Each 'x' adds one byte, so kMaxPayloadSize - base of
  // them fill the payload exactly and the message reaches exactly kMaxMessageSize.
  const std::size_t base = qv::plist::write_xml(d)->size();
  d.insert_or_assign("k", std::string(qv::mux::kMaxPayloadSize - base, 'x'));
  auto framed = qv::mux::frame_plist(d, 1);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->size(), qv::mux::kMaxMessageSize);
  EXPECT_TRUE(qv::mux::check_header(header(*framed)));
  // One more byte crosses the limit and gives TooLarge.
  d.insert_or_assign("k", std::string(qv::mux::kMaxPayloadSize - base + 1, 'x'));
  EXPECT_EQ(qv::mux::frame_plist(d, 1).error(), ProtocolError::too_large());
  d.insert_or_assign("k", std::string("\xFF"));
  // A value the XML writer refuses surfaces as a Plist error, not as TooLarge.
  EXPECT_TRUE(qv::mux::frame_plist(d, 1).error().is<ProtocolError::Plist>());
}

TEST(MuxMessages, HeaderCheck) {
  struct Case {
    std::uint32_t length, version, type, tag;
    bool ok;
  };
  // Accepted lengths run from 16 (an empty payload) to 1048576, and any tag passes. One past
  // either edge, an all-ones length, a version other than 1 and a type other than 8 are all
  // refused.
  const Case cases[] = {
      {16, 1, 8, 1, true},   {1048576, 1, 8, 0, true},  {100, 1, 8, 0xFFFFFFFF, true},
      {15, 1, 8, 1, false},  {1048577, 1, 8, 1, false}, {0xFFFFFFFF, 1, 8, 1, false},
      {100, 0, 8, 1, false}, {100, 2, 8, 1, false},     {100, 1, 7, 1, false},
  };
  for (const auto& c : cases) {
    std::uint8_t h[16];
    const std::uint32_t fields[] = {c.length, c.version, c.type, c.tag};
    // Packs the four fields little-endian, in the same layout frame_plist writes.
    for (int f = 0; f < 4; ++f)
      for (int k = 0; k < 4; ++k) h[4 * f + k] = static_cast<std::uint8_t>(fields[f] >> (8 * k));
    auto r = qv::mux::check_header(h);
    if (c.ok) {
      // value_or(0xDEAD) makes an unexpected error show up as a wrong number rather than a crash.
      EXPECT_EQ(r.value_or(0xDEAD), c.length - 16) << c.length;
    } else {
      ASSERT_FALSE(r) << c.length << " " << c.version << " " << c.type;
      EXPECT_EQ(r.error().text(), "malformed message: usbmux header");
    }
  }
}

TEST(MuxMessages, PayloadDecoding) {
  const std::vector<std::uint8_t> empty;
  // An empty payload is no property-list form at all, so the error comes from the plist reader and
  // carries its "plist: " prefix.
  auto e = qv::mux::decode_payload(empty);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is<ProtocolError::Plist>());
  EXPECT_TRUE(e.error().text().starts_with("plist: "));

  const std::string array = "<plist><array/></plist>";
  auto a = qv::mux::decode_payload(std::span(reinterpret_cast<const std::uint8_t*>(array.data()), array.size()));
  // A well-formed array is refused by decode_payload itself, not by the reader.
  EXPECT_EQ(a.error(), ProtocolError::malformed("usbmux plist is not a dictionary"));

  const std::string text = "{ MessageType = Result; }";
  // The plain-text form decodes as well.
  auto t = qv::mux::decode_payload(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(*t, message_dict({{"MessageType", "Result"}}));
}

TEST(MuxMessages, DeviceListFromXmlAndBinary) {
  // The expected order is bytewise by serial: the empty serial first and the multibyte serial
  // after "z". The two "A" serials keep the reply's relative order because the sort is stable.
  const std::vector<UsbmuxDevice> expected = {{"", 10}, {"A", 2},  {"A", 5},        {"AB", 4},
                                              {"B", 1}, {"z", 12}, {"\xC3\xA9", 11}};
  // The XML and the binary file must give the same devices.
  for (const char* file : {"devices_xml", "devices_binary"}) {
    auto devices = qv::mux::parse_device_list(decode(message(file)));
    ASSERT_TRUE(devices) << file;
    EXPECT_EQ(*devices, expected) << file;
  }
  // An empty array is a valid, empty list. A missing DeviceList, or a string or dictionary in its
  // place, is refused.
  EXPECT_EQ(qv::mux::parse_device_list(message_dict({{"DeviceList", qv::plist::Array{}}}))->size(), 0u);
  for (const Dictionary& bad :
       {message_dict({}), message_dict({{"DeviceList", "x"}}), message_dict({{"DeviceList", Dictionary{}}})})
    EXPECT_EQ(qv::mux::parse_device_list(bad).error(), ProtocolError::malformed("DeviceList missing"));
}

TEST(MuxMessages, ListenEvents) {
  EXPECT_EQ(qv::mux::parse_event(decode(message("attached"))),
            UsbmuxEvent(UsbmuxEvent::Attached{{"00008030-001A2B3C4D5E6F70", 42}}));
  EXPECT_EQ(qv::mux::parse_event(decode(message("attached_network"))), UsbmuxEvent(UsbmuxEvent::Other{}));
  EXPECT_EQ(qv::mux::parse_event(decode(message("detached"))), UsbmuxEvent(UsbmuxEvent::Detached{7}));
  EXPECT_EQ(qv::mux::parse_event(decode(message("paired"))), UsbmuxEvent(UsbmuxEvent::Other{}));
  EXPECT_EQ(qv::mux::parse_event(decode(message("result"))), UsbmuxEvent(UsbmuxEvent::Other{}));

  // Only an unsigned integer that fits in 32 bits gives Detached. The values 2^32, -1 and the
  // string "7" all become Other.
  const Value ids[] = {Integer::from_unsigned(4294967296u), Integer::from_signed(-1), "7", Integer::from_unsigned(7)};
  for (const Value& id : ids) {
    const UsbmuxEvent want = id == Value(Integer::from_unsigned(7)) ? UsbmuxEvent(UsbmuxEvent::Detached{7})
                                                                    : UsbmuxEvent(UsbmuxEvent::Other{});
    EXPECT_EQ(qv::mux::parse_event(message_dict({{"MessageType", "Detached"}, {"DeviceID", id}})), want);
  }
  // A missing MessageType, or one that is not a string, also gives Other rather than an error.
  EXPECT_EQ(qv::mux::parse_event(message_dict({{"DeviceID", Integer::from_unsigned(7)}})),
            UsbmuxEvent(UsbmuxEvent::Other{}));
  EXPECT_EQ(qv::mux::parse_event(message_dict({{"MessageType", true}})), UsbmuxEvent(UsbmuxEvent::Other{}));
}

TEST(MuxMessages, ReplyFields) {
  EXPECT_EQ(qv::mux::reply_number(decode(message("result"))), 0u);
  EXPECT_EQ(qv::mux::reply_number(message_dict({{"Number", Integer::from_signed(-1)}})), std::nullopt);
  EXPECT_EQ(qv::mux::reply_number(message_dict({{"Number", "0"}})), std::nullopt);
  EXPECT_EQ(qv::mux::reply_number(message_dict({})), std::nullopt);
  // Number is not limited to 32 bits; the largest 64-bit value comes back unchanged.
  EXPECT_EQ(qv::mux::reply_number(message_dict({{"Number", Integer::from_unsigned(UINT64_MAX)}})), UINT64_MAX);
  EXPECT_EQ(qv::mux::reply_device_id(message_dict({{"DeviceID", Integer::from_unsigned(3)}})), 3u);

  EXPECT_TRUE(qv::mux::pair_record_data(decode(message("pair_record"))));
  // Only presence counts, so a string value is enough.
  EXPECT_TRUE(qv::mux::pair_record_data(message_dict({{"PairRecordData", "a string"}})));
  EXPECT_FALSE(qv::mux::pair_record_data(decode(message("result"))));
  const Dictionary reply = decode(message("pair_record"));
  const qv::plist::Data* record = reply.find("PairRecordData")->as_data();
  ASSERT_NE(record, nullptr);
  // The record is itself a property list inside the data entry. Reading one of its keys shows the
  // stored record came through intact.
  auto inner = qv::plist::read(*record);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner->as_dictionary()->find("SystemBUID")->as_string(), "DEF");
}

}  // namespace
