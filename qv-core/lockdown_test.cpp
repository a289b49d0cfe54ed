#include "qv-core/lockdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-core/tls_test_peer.h"

namespace {

using qv::CoreError;
using qv::ProtocolError;
using qv::plist::Dictionary;
using qv::plist::Integer;
using qv::plist::Value;
using qv::testpeer::testdata;

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

Dictionary dict(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }

// Request frames come out byte for byte as Python's plistlib writes the same dictionaries.
TEST(LockdownMessages, RequestsAreByteExact) {
  struct Case {
    Dictionary request;
    const char* file;
  };
  const Case cases[] = {
      {qv::lockdown::get_value_request("ProductType"), "get_value.msg"},
      {qv::lockdown::start_session_request("1C4B2F1A-0000-4000-8000-0123456789AB",
                                           "30A1E3B2-1111-4222-8333-444455556666"),
       "start_session.msg"},
      {qv::lockdown::start_service_request("com.apple.mobile.diagnostics_relay"), "start_service.msg"},
      {qv::lockdown::stop_session_request("ABC-123"), "stop_session.msg"},
      {qv::lockdown::io_registry_request("AppleSmartBattery"), "io_registry.msg"},
  };
  for (const Case& c : cases) {
    auto frame = qv::lockdown::encode_message(c.request);
    ASSERT_TRUE(frame) << c.file;
    EXPECT_EQ(*frame, bytes(testdata(c.file))) << c.file;
    // The head announces the body's size.
    auto length = qv::lockdown::check_length(std::span<const std::uint8_t, 4>(frame->data(), 4));
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, frame->size() - 4);
  }
}

TEST(LockdownMessages, FrameLengthLimits) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, false},
      {{0, 0, 0, 1}, true},
      {{0x00, 0x3d, 0x09, 0x00}, true},   // 4,000,000
      {{0x00, 0x3d, 0x09, 0x01}, false},  // 4,000,001
      {{0xff, 0xff, 0xff, 0xff}, false},
  };
  for (const Case& c : cases) {
    auto n = qv::lockdown::check_length(c.head);
    EXPECT_EQ(n.has_value(), c.ok);
    if (!n) {
      EXPECT_EQ(n.error(), ProtocolError::malformed("lockdown frame length"));
    }
  }
}

TEST(LockdownMessages, EncodeRefusesBodiesAboveTheLimit) {
  // The XML around the string is a little over 200 bytes.
  auto big = qv::lockdown::encode_message(dict({{"k", Value(std::string(4'000'000, 'a'))}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ProtocolError::too_large());
  auto fits = qv::lockdown::encode_message(dict({{"k", Value(std::string(3'999'000, 'a'))}}));
  EXPECT_TRUE(fits);
}

TEST(LockdownMessages, DecodesXmlBinaryAndRefusesOthers) {
  // The same dictionary in both forms, as Python's plistlib writes them.
  for (const char* file : {"get_value.msg", "get_value_binary.msg"}) {
    const auto frame = bytes(testdata(file));
    ASSERT_GT(frame.size(), 4u);
    auto decoded = qv::lockdown::decode_message(std::span(frame).subspan(4));
    ASSERT_TRUE(decoded) << file;
    EXPECT_EQ(*decoded, qv::lockdown::get_value_request("ProductType")) << file;
  }

  auto array = qv::lockdown::decode_message(bytes("<plist><array/></plist>"));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), ProtocolError::malformed("lockdown plist is not a dictionary"));
  auto garbage = qv::lockdown::decode_message(bytes("<plist><dict>"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<ProtocolError::Plist>());
}

TEST(LockdownMessages, ErrorText) {
  EXPECT_EQ(qv::lockdown::error_text(dict({{"Error", Value("InvalidHostID")}})), "InvalidHostID");
  EXPECT_EQ(qv::lockdown::error_text(dict({{"Error", Value(Integer::from_signed(7))}})), "unknown");
  EXPECT_EQ(qv::lockdown::error_text(dict({})), "unknown");
}

// ---------------------------------------------------------------------------------------------------------
// Pairing record

TEST(PairRecord, ReadsEveryKeyForm) {
  struct Case {
    const char* file;
    const char* key_pem_name;
  };
  const Case cases[] = {
      {"pair_rsa_pkcs1.plist", "RSA PRIVATE KEY"}, {"pair_rsa_pkcs8.plist", "PRIVATE KEY"},
      {"pair_ec_sec1.plist", "EC PRIVATE KEY"},    {"pair_ec_pkcs8_binary.plist", "PRIVATE KEY"},
      {"pair_rsa_strings.plist", "PRIVATE KEY"},  // PEM given as strings, with text around it
  };
  for (const Case& c : cases) {
    auto record = qv::lockdown::parse_pair_record(bytes(testdata(c.file)));
    ASSERT_TRUE(record) << c.file << ": " << record.error().text();
    EXPECT_EQ(record->host_id, "1C4B2F1A-0000-4000-8000-0123456789AB");
    EXPECT_EQ(record->system_buid, "30A1E3B2-1111-4222-8333-444455556666");
    // DER: a SEQUENCE with a long-form length.
    ASSERT_GT(record->host_certificate.size(), 100u);
    EXPECT_EQ(record->host_certificate[0], 0x30);
    ASSERT_GT(record->host_private_key.size(), 30u) << c.file;
    EXPECT_EQ(record->host_private_key[0], 0x30);
  }
}

// A copy of a fixture record with keys replaced (a null value removes the key).
std::vector<std::uint8_t> modified_record(std::vector<std::pair<std::string, std::optional<Value>>> changes) {
  auto base = qv::lockdown::decode_message(bytes(testdata("pair_rsa_pkcs8.plist")));
  EXPECT_TRUE(base);
  std::vector<Dictionary::Entry> entries;
  for (const auto& e : *base) {
    bool removed = false;
    for (const auto& [key, value] : changes)
      if (key == e.key && !value) removed = true;
    if (!removed) entries.push_back(e);
  }
  Dictionary d = Dictionary::from_entries(std::move(entries));
  for (auto& [key, value] : changes)
    if (value) d.insert_or_assign(key, *value);
  auto xml = qv::plist::write_xml(d);
  EXPECT_TRUE(xml);
  return bytes(*xml);
}

TEST(PairRecord, FailuresInTheirOrder) {
  const std::string cert_pem = testdata("host_rsa.crt");
  const std::string key_pem = testdata("host_rsa.key");
  const std::optional<Value> gone;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    const char* text;
  };
  const Case cases[] = {
      {"not a property list", bytes("not a plist <"), "unreadable pairing record"},
      {"an array", bytes("<plist><array/></plist>"), "unreadable pairing record"},
      {"no key at all", bytes("<plist><dict/></plist>"), "pairing record has no HostID"},
      {"HostID missing, the rest too",
       modified_record({{"HostID", gone}, {"SystemBUID", gone}, {"HostCertificate", gone}, {"HostPrivateKey", gone}}),
       "pairing record has no HostID"},
      {"HostID as data", modified_record({{"HostID", Value(qv::plist::Data{1, 2})}}), "pairing record has no HostID"},
      {"SystemBUID an integer", modified_record({{"SystemBUID", Value(Integer::from_signed(1))}}),
       "pairing record has no SystemBUID"},
      {"HostCertificate missing, key too", modified_record({{"HostCertificate", gone}, {"HostPrivateKey", gone}}),
       "pairing record has no HostCertificate"},
      {"HostCertificate a boolean", modified_record({{"HostCertificate", Value(true)}}),
       "pairing record has no HostCertificate"},
      {"HostCertificate without PEM, key missing",
       modified_record({{"HostCertificate", Value("nothing")}, {"HostPrivateKey", gone}}),
       "unreadable host certificate"},
      {"HostCertificate holds only a key", modified_record({{"HostCertificate", Value(key_pem)}}),
       "unreadable host certificate"},
      {"HostCertificate with a broken body",
       modified_record({{"HostCertificate", Value("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}}),
       "unreadable host certificate"},
      {"HostPrivateKey missing", modified_record({{"HostPrivateKey", gone}}), "pairing record has no HostPrivateKey"},
      {"HostPrivateKey holds only a certificate", modified_record({{"HostPrivateKey", Value(cert_pem)}}),
       "unreadable host key"},
      {"HostPrivateKey with a broken body",
       modified_record({{"HostPrivateKey", Value("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}}),
       "unreadable host key"},
      {"HostPrivateKey in a form not taken",
       modified_record(
           {{"HostPrivateKey", Value("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n")}}),
       "unreadable host key"},
  };
  for (const Case& c : cases) {
    auto record = qv::lockdown::parse_pair_record(c.record);
    ASSERT_FALSE(record) << c.what;
    EXPECT_EQ(record.error(), CoreError(CoreError::Lockdown{c.text})) << c.what << ": " << record.error().text();
  }
}

TEST(PairRecord, TakesTheFirstKeyBlock) {
  // A certificate before the key, and a second key after it that must not be taken.
  const std::string first = testdata("host_rsa.key");
  const std::string second = testdata("other.key");
  auto record = qv::lockdown::parse_pair_record(
      modified_record({{"HostPrivateKey", Value(testdata("host_rsa.crt") + first + second)}}));
  ASSERT_TRUE(record) << record.error().text();
  auto alone = qv::lockdown::parse_pair_record(modified_record({{"HostPrivateKey", Value(first)}}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(record->host_private_key, alone->host_private_key);
}

}  // namespace
