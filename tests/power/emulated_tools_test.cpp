#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "power/emulated_power_computer.hpp"

namespace kv {
namespace {

struct Run {
    std::uint32_t exit_code;
    std::string out, err;
};

Run tool(const char* file, std::vector<std::u16string> args) {
    platform::ProcessSpec launch;
    auto path = (platform::system_folder() / file).u8string();
    for (char8_t c : path) launch.application.push_back(char16_t(c));
    launch.args = std::move(args);
    auto r = platform::run_process(launch);
    EXPECT_TRUE(r);
    return {r->exit_code, r->stdout_bytes, r->stderr_bytes};
}
Run powercfg(std::vector<std::u16string> args) { return tool("powercfg.exe", std::move(args)); }
Run reg(std::vector<std::u16string> args) { return tool("reg.exe", std::move(args)); }

const char16_t* const KEY =
    u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings";

TEST(EmulatedPowercfg, ListsSchemesWithTheActiveOneMarked) {
    test::EmulatedPowerComputer pc;
    pc.add_scheme(emu::HIGH_PERFORMANCE_SCHEME_GUID, "High performance");
    auto r = powercfg({u"/list"});
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out,
              "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n"
              "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *\r\n"
              "Power Scheme GUID: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance)\r\n");
    EXPECT_EQ(powercfg({u"-L"}).out, r.out);
}

TEST(EmulatedPowercfg, QueriesOneSettingInTheToolsForm) {
    test::EmulatedPowerComputer pc;
    auto r = powercfg({u"/query", u"SCHEME_CURRENT", u"SUB_SLEEP", u"STANDBYIDLE"});
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(r.out,
              "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
              "  GUID Alias: SCHEME_BALANCED\r\n"
              "  Subgroup GUID: 238c9fa8-0aad-41ed-83f4-97be242c8f20  (Sleep)\r\n"
              "    GUID Alias: SUB_SLEEP\r\n"
              "    Power Setting GUID: 29f6c1db-86da-48c5-9fdb-f2b67b1f44da  (Sleep after)\r\n"
              "      GUID Alias: STANDBYIDLE\r\n"
              "      Minimum Possible Setting: 0x00000000\r\n"
              "      Maximum Possible Setting: 0xffffffff\r\n"
              "      Possible Settings increment: 0x00000001\r\n"
              "      Possible Settings units: Seconds\r\n"
              "    Current AC Power Setting Index: 0x00000708\r\n"
              "    Current DC Power Setting Index: 0x00000384\r\n\r\n");
    auto lid = powercfg({u"/Q", u"381B4222-F694-41F0-9685-FF5BB260DF2E",
                         u"4f971e89-eebd-4455-a8de-9e59040e7347", u"LIDACTION"});
    EXPECT_NE(
        lid.out.find(
            "      Possible Setting Index: 001\r\n      Possible Setting Friendly Name: Sleep\r\n"),
        std::string::npos);
}

TEST(EmulatedPowercfg, SetsValuesAndRefusesWhatTheToolRefuses) {
    test::EmulatedPowerComputer pc;
    EXPECT_EQ(
        powercfg({u"/setacvalueindex", u"SCHEME_BALANCED", u"SUB_SLEEP", u"HIBERNATEIDLE", u"3600"})
            .exit_code,
        0u);
    EXPECT_EQ(powercfg({u"-SETDCVALUEINDEX", u"SCHEME_CURRENT", u"SUB_BUTTONS", u"LIDACTION", u"0x2"})
                  .exit_code,
              0u);
    EXPECT_EQ(pc.power->value("SCHEME_CURRENT", "HIBERNATEIDLE"), (emu::PowerValue{3600, 10800}));
    EXPECT_EQ(pc.power->value("SCHEME_CURRENT", "LIDACTION"), (emu::PowerValue{1, 2}));

    const std::string invalid = "Invalid Parameters -- try \"/?\" for help\r\n";
    const std::string missing = "The power scheme, subgroup or setting specified does not exist.\r\n";
    struct Case {
        std::vector<std::u16string> args;
        std::string out;
    } cases[] = {
        {{u"/setacvalueindex", u"SCHEME_CURRENT", u"SUB_BUTTONS", u"LIDACTION", u"4"}, invalid},
        {{u"/setacvalueindex", u"SCHEME_CURRENT", u"SUB_BUTTONS", u"LIDACTION"}, invalid},
        {{u"/setacvalueindex", u"SCHEME_CURRENT", u"SUB_SLEEP", u"STANDBYIDLE", u"ten"}, invalid},
        {{u"/setacvalueindex", u"SCHEME_CURRENT", u"SUB_SLEEP", u"LIDACTION", u"2"}, missing},
        {{u"/setacvalueindex", u"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", u"SUB_SLEEP", u"STANDBYIDLE",
          u"0"},
         missing},
        {{u"/hibernate", u"maybe"}, invalid},
        {{u"hibernate", u"on"}, invalid},
    };
    for (const auto& c : cases) {
        auto r = powercfg(c.args);
        EXPECT_EQ(r.exit_code, 1u);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(pc.power->value("SCHEME_CURRENT", "LIDACTION"), (emu::PowerValue{1, 2}));
}

TEST(EmulatedPowercfg, HibernationAndFailureKnobs) {
    test::EmulatedPowerComputer pc;
    EXPECT_EQ(powercfg({u"/hibernate", u"on"}).exit_code, 0u);
    EXPECT_TRUE(pc.power->hibernation_on);

    pc.power->hibernation_supported = false;
    pc.power->hibernation_on = false;
    auto r = powercfg({u"/h", u"ON"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_TRUE(r.out.starts_with(
        "Hibernation failed with the following error: The request is not supported.\r\n"));
    EXPECT_FALSE(pc.power->hibernation_on);

    pc.power->failing_schemes.insert(emu::BALANCED_SCHEME_GUID);
    r = powercfg({u"/setacvalueindex", u"SCHEME_CURRENT", u"SUB_SLEEP", u"STANDBYIDLE", u"0"});
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(pc.power->value("SCHEME_CURRENT", "STANDBYIDLE").ac, 1800u);

    emu::Computer::instance().remove_tool("powercfg.exe");
    platform::ProcessSpec launch;
    auto path = (platform::system_folder() / "powercfg.exe").u8string();
    for (char8_t c : path) launch.application.push_back(char16_t(c));
    EXPECT_FALSE(platform::run_process(launch));
    EXPECT_EQ(platform::get_last_error(), platform::ERROR_FILE_NOT_FOUND);
}

TEST(EmulatedReg, QueryAndAddInTheToolsForms) {
    test::EmulatedPowerComputer pc;
    auto absent = reg({u"query", KEY, u"/v", u"ShowSleepOption"});
    EXPECT_EQ(absent.exit_code, 1u);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err,
              "ERROR: The system was unable to find the specified registry key or value.\r\n");

    auto added = reg({u"add", KEY, u"/v", u"ShowSleepOption", u"/t", u"REG_DWORD", u"/d", u"0", u"/f"});
    EXPECT_EQ(added.exit_code, 0u);
    EXPECT_EQ(added.out, "The operation completed successfully.\r\n");
    auto q = reg({u"QUERY",
                  u"hklm\\software\\microsoft\\windows\\currentversion\\explorer\\flyoutmenusettings",
                  u"-v", u"showsleepoption"});
    EXPECT_EQ(q.exit_code, 0u);
    EXPECT_EQ(q.out,
              "\r\nHKEY_LOCAL_"
              "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings\r\n"
              "    ShowSleepOption    REG_DWORD    0x0\r\n\r\n");

    EXPECT_EQ(reg({u"add", KEY, u"/v", u"ShowSleepOption", u"/t", u"REG_DWORD", u"/d", u"26", u"/f"})
                  .exit_code,
              0u);
    EXPECT_NE(reg({u"query", KEY, u"/v", u"ShowSleepOption"}).out.find("REG_DWORD    0x1a\r\n"),
              std::string::npos);

    struct Case {
        std::vector<std::u16string> args;
        std::string err;
    } refused[] = {
        {{u"add", KEY, u"/v", u"ShowSleepOption", u"/t", u"REG_DWORD", u"/d", u"1"},
         "The operation was canceled by the user.\r\n"},
        {{u"add", KEY, u"/v", u"X", u"/t", u"REG_DWORD", u"/d", u"yes", u"/f"},
         "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\r\n"},
        {{u"add", u"HKXX\\Software", u"/v", u"X", u"/f"},
         "ERROR: Invalid key name.\r\nType \"REG ADD /?\" for usage.\r\n"},
        {{u"query", KEY, u"/v"}, "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n"},
    };
    for (const auto& c : refused) {
        auto r = reg(c.args);
        EXPECT_EQ(r.exit_code, 1u);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(pc.registry->value(std::string(emu::FLYOUT_MENU_SETTINGS_KEY), "ShowSleepOption")->dword,
              26u);

    pc.registry->deny_writes = true;
    auto denied =
        reg({u"add", KEY, u"/v", u"ShowHibernateOption", u"/t", u"REG_DWORD", u"/d", u"1", u"/f"});
    EXPECT_EQ(denied.exit_code, 1u);
    EXPECT_EQ(denied.err, "ERROR: Access is denied.\r\n");
}

}  // namespace
}  // namespace kv
