#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "binding/recovery.hpp"
#include "platform/emu/computer.hpp"

namespace kv {
namespace {

const std::string KEY = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string parsed(std::string_view typed) {
    auto r = parse_recovery_key(typed);
    return r ? std::string(r->view()) : "(refused)";
}

TEST(RecoveryKey, TypedFormsThatAreAccepted) {
    const char* forms[] = {
        "ABCDEFGHJKLMNPQRSTUVWXYZ23456789",
        "abcdefghjklmnpqrstuvwxyz23456789",
        "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789",
        "abcd efgh\tjklm\nnpqr\r\nstuv wxyz 2345 6789",
        "ABCD\u00A0EFGH\u3000JKLM\u2028NPQR\u0085STUV\u205FWXYZ\u16802345\u202F6789",
        "  ABCDEFGHJKLMNPQRSTUVWXYZ23456789-",
    };
    for (const char* f : forms) EXPECT_EQ(parsed(f), KEY) << f;
}

TEST(RecoveryKey, TypedFormsThatAreRefused) {
    const char* forms[] = {
        "IBCDEFGHJKLMNPQRSTUVWXYZ23456789", "oBCDEFGHJKLMNPQRSTUVWXYZ23456789",
        "0BCDEFGHJKLMNPQRSTUVWXYZ23456789", "1BCDEFGHJKLMNPQRSTUVWXYZ23456789",
        "BCDEFGHJKLMNPQRSTUVWXYZ23456789",  "AABCDEFGHJKLMNPQRSTUVWXYZ23456789",
        "ABCD\u200BEFGHJKLMNPQRSTUVWXYZ23456789", "\uFF21BCDEFGHJKLMNPQRSTUVWXYZ23456789",
        "ABCDEFGHJKLMNPQRSTUVWXYZ23456789_", "",
        "\xff" "BCDEFGHJKLMNPQRSTUVWXYZ23456789",
    };
    for (const char* f : forms) EXPECT_EQ(parsed(f), "(refused)") << f;
}

TEST(RecoveryKey, GeneratedKeysFormatAndParseBack) {
    emu::Computer::instance().clear();
    auto key = generate_recovery_key();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 32u);
    for (auto c : key->bytes()) EXPECT_NE(KEY.find(char(c)), std::string::npos);
    SecretString shown = format_recovery_key(*key);
    ASSERT_EQ(shown.size(), 39u);
    for (std::size_t i = 4; i < 39; i += 5) EXPECT_EQ(shown[i], '-');
    EXPECT_EQ(parsed(shown.view()), std::string(key->view()));
}

TEST(RecoveryKey, GroupingOfOtherPasswords) {
    EXPECT_EQ(format_recovery_key(DrivePassword()).view(), "");
    EXPECT_EQ(format_recovery_key(DrivePassword::from("ABCDEF")).view(), "ABCD-EF");
    // "ééé" is six bytes: the cut after the fourth byte splits the third letter.
    EXPECT_EQ(format_recovery_key(DrivePassword::from("a\xc3\xa9\xc3\xa9")).view(), "a\xc3\xa9\xef\xbf\xbd-\xef\xbf\xbd");
}

TEST(RecoveryKey, RandomSourceFallbackAndFailure) {
    auto& c = emu::Computer::instance();
    c.clear();
    c.fail_gen_random = 1;
    EXPECT_TRUE(generate_recovery_key());
    c.fail_gen_random = 1;
    c.fail_rtl_gen_random = 1;
    auto key = generate_recovery_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().full(), "Internal error.");
    c.fail_gen_random = 1;
    c.fail_rtl_gen_random = 1;
    auto id = generate_drive_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().full(), "Internal error.");
}

TEST(DriveId, IsThirtyTwoLowerHexDigitsAndFresh) {
    emu::Computer::instance().clear();
    auto a = generate_drive_id(), b = generate_drive_id();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(*a, *b);
}

TEST(LocalTimestamp, UsesTheLocalDate) {
    auto& c = emu::Computer::instance();
    c.clear();
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "XST-9", 1);  // nine hours east of UTC, no daylight saving
    ::tzset();
    c.fixed_epoch_seconds = 1767279600 + 60;  // 2026-01-01T15:01:00Z = 2026-01-02T00:01:00 local
    EXPECT_EQ(format_local_now(), "2026-01-02T00:01:00");
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    c.clear();
}

}  // namespace
}  // namespace kv
