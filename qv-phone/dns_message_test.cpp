/*
 * Compares build_query's output with a hand-spelled message and reads its header back, then checks
 * that malformed or oversized names are refused while a 63-byte label is accepted.
 */
#include "qv-phone/dns_message.h"

#include <gtest/gtest.h>

namespace {

using qv::dns::Bytes;

TEST(DnsMessage, BuildsAQueryAndReadsItsHeader) {
  const auto q = qv::dns::build_query(0xABCD, "www.Example.com.", qv::dns::kTypeAaaa);
  ASSERT_TRUE(q);
  const Bytes expected = {0xAB, 0xCD, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 3,    'w',  'w',  'w',  7,    'E',  'x',  'a',  'm',  'p',
                          'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x1C, 0x00, 0x01};
  EXPECT_EQ(*q, expected);
  const auto h = qv::dns::parse_header(*q);
  ASSERT_TRUE(h);
  // Every field the query does not set must stay at its default.
  EXPECT_EQ(*h, (qv::dns::Header{.id = 0xABCD, .rd = true, .qdcount = 1}));

  // For the root name, 12 header bytes, one zero byte, and 4 bytes of type and class make 17.
  EXPECT_EQ(qv::dns::build_query(1, ".", qv::dns::kTypeA, false)->size(), 12u + 1u + 4u);
  // Eleven bytes is one short of a header.
  EXPECT_FALSE(qv::dns::parse_header(Bytes(11, 0)));
}

TEST(DnsMessage, RefusesNamesThatCannotBeSpelled) {
  // The last name has two valid labels, but its wire form is 1 + 128 + 128 = 257 bytes, over 255.
  for (const std::string& name : {std::string("a..b"), std::string(".a"), std::string("a.."), std::string(64, 'x'),
                                  std::string(127, 'a') + "." + std::string(127, 'b')}) {
    EXPECT_FALSE(qv::dns::build_query(1, name, qv::dns::kTypeA)) << name;
  }
  // 63 bytes is the largest label allowed.
  EXPECT_TRUE(qv::dns::build_query(1, std::string(63, 'x'), qv::dns::kTypeA));
}

}  // namespace
