/*
 * Checks decoding with a surrogate pair and lone surrogates, encoding back, and the buffer helpers
 * at zero, at odd counts, and with NULs at the start, in the middle or absent.
 */
#include "qv-service/utf16.h"

#include <gtest/gtest.h>

namespace qv::utf16 {
namespace {

TEST(Utf16, Decoding) {
  EXPECT_EQ(to_utf8_lossy(u"Quorvanta \u00e9\U0001F600"), "Quorvanta \xC3\xA9\xF0\x9F\x98\x80");
  // 0xD800 is followed by 'b' rather than a low surrogate, so both it and the later lone 0xDC00
  // become U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(to_utf8_lossy(std::u16string_view(lone, 4)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_strict(std::u16string_view(lone, 4)), std::nullopt);
  EXPECT_EQ(to_utf8_strict(u"C:\\ProgramData"), "C:\\ProgramData");
  EXPECT_EQ(from_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
}

TEST(Utf16, BufferArithmetic) {
  EXPECT_EQ(units_for_bytes(0), 0u);
  EXPECT_EQ(units_for_bytes(4), 2u);
  EXPECT_EQ(units_for_bytes(5), 3u);  // an odd byte count gains a unit
  EXPECT_EQ(before_nul(std::u16string_view(u"\0abc", 4)), u"");
  EXPECT_EQ(before_nul(std::u16string_view(u"ab\0c", 4)), u"ab");
  EXPECT_EQ(before_nul(u"abc"), u"abc");
  EXPECT_EQ(strip_trailing_nuls(std::string_view("<x/>\0\0", 6)), "<x/>");
  // Only trailing NULs go; the leading one stays.
  EXPECT_EQ(strip_trailing_nuls(std::string_view("\0a\0", 3)), std::string_view("\0a", 2));
}

}  // namespace
}  // namespace qv::utf16
