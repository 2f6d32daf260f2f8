#include <gtest/gtest.h>

#include "util/text.hpp"

namespace kv {
namespace {

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x91\x86"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, Utf16RoundTripAndLoneSurrogates) {
    std::string s = "Disk \xF0\x9F\x91\x86 \xC3\xA9";
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(s)), s);
    std::u16string lone = u"a";
    lone.push_back(char16_t(0xD800));
    EXPECT_FALSE(utf16_to_utf8(lone));
    EXPECT_EQ(utf16_to_utf8_lossy(lone), "a\xEF\xBF\xBD");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_white_space("  \xC2\xA0Samsung SSD\xE3\x80\x80\t"), "Samsung SSD");
    EXPECT_EQ(trim_unicode_white_space(" \n "), "");
}

}  // namespace
}  // namespace kv
