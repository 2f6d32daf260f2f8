#include <gtest/gtest.h>

#include "app/command_line.hpp"

namespace kv {
namespace {

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"kelvaret.exe --check", {u"kelvaret.exe", u"--check"}},
        {u"\"C:\\Program Files\\Kelvaret\\kelvaret.exe\" a  b", {u"C:\\Program Files\\Kelvaret\\kelvaret.exe", u"a", u"b"}},
        {u"k \"two words\" x\\\"y \\\\\"q\"", {u"k", u"two words", u"x\"y", u"\\q"}},
        {u"k a\\\\b c\\\\\\\"d", {u"k", u"a\\\\b", u"c\\\"d"}},
        {u"k \"\"", {u"k", u""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args);
}

TEST(CommandLine, CheckModeByArgumentOrExecutableName) {
    struct Case {
        std::vector<std::u16string> args;
        const char* exe;
        bool check;
    };
    const Case cases[] = {
        {{u"k", u"x", u"--check"}, "Kelvaret.exe", true},
        {{u"k", u"--CHECK"}, "Kelvaret.exe", false},
        {{u"k", u"--checkx"}, "Kelvaret.exe", false},
        {{u"--check"}, "Kelvaret.exe", false},  // the program name itself does not count
        {{u"k"}, "Kelvaret-Check.exe", true},
        {{u"k"}, "quickcheck.exe", true},
        {{u"k"}, "Kelvaret.exe", false},
        {{u"k"}, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wants_check_mode(c.args, c.exe), c.check) << c.exe;
}

}  // namespace
}  // namespace kv
