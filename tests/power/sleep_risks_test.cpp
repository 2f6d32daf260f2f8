#include "power/sleep_risks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/platform.hpp"
#include "power/emulated_power_computer.hpp"
#include "power/hidden_command.hpp"

namespace kv {
namespace {

const std::string ALL_SLEEP_ITEMS[] = {
    "Sleeps after idle time (always)", "Closing the lid: sleep (always)", "Sleep button: sleep (always)",
    "Power button: sleep (always)", "Sleep is offered in the Start menu"};
const char* const START_MENU_ITEM = "Sleep is offered in the Start menu";

std::vector<std::string> checked_items() {
    check_sleep_risks();
    auto risks = read_sleep_risks();
    EXPECT_TRUE(risks);
    if (!risks) return {};
    EXPECT_EQ(risks->sleep_possible, !risks->items.empty());
    return risks->items;
}

TEST(HiddenCommand, RunsTheToolFromTheSystemFolderAndJoinsItsOutputs) {
    emu::Computer::instance().clear();
    platform::ProcessSpec seen;
    emu::Computer::instance().install_tool("powercfg.exe", [&](const platform::ProcessSpec& launch) {
        seen = launch;
        platform::ProcessResult r;
        r.exit_code = 0;
        r.stdout_bytes = "out \xFF";
        r.stderr_bytes = "err";
        return r;
    });
    auto r = run_hidden_command("powercfg", {"/q", "Zeichen \xC3\xA4"});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.output,
              "out \xEF\xBF\xBD"
              "err");
    auto expected = (platform::system_folder() / "powercfg.exe").u8string();
    EXPECT_EQ(seen.application, std::u16string(expected.begin(), expected.end()));
    EXPECT_EQ(seen.args, (std::vector<std::u16string>{u"/q", u"Zeichen \u00e4"}));
    EXPECT_EQ(seen.stdin_mode, platform::StdinMode::Null);
    EXPECT_EQ(seen.output_mode, platform::OutputMode::Capture);
}

TEST(HiddenCommand, ExitCodeAndMissingProgram) {
    emu::Computer::instance().clear();
    emu::Computer::instance().install_tool("reg.exe", [](const platform::ProcessSpec&) {
        platform::ProcessResult r;
        r.exit_code = 1;
        r.stderr_bytes = "ERROR: x\r\n";
        return r;
    });
    auto failed = run_hidden_command("reg", {"query"});
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.output, "ERROR: x\r\n");
    auto missing = run_hidden_command("powercfg", {"/list"});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.output, "The system cannot find the file specified. (os error 2)");
}

TEST(ParsePowerIndex, TakesTheNextFittingLine) {
    struct Case {
        std::vector<std::string_view> lines;
        std::optional<std::uint32_t> value;
        std::size_t left;
    } cases[] = {
        {{"    Current AC Power Setting Index: 0x00000708\r", "next"}, 0x708, 1},
        {{"x", "Index: 0x0000ABcd  ", "a", "b"}, 0xABCD, 2},
        {{"0xffffffff"}, 0xFFFFFFFF, 0},
        {{"Index: 0X00000001", "Index: 0x0000001", "Index: 0x000000001", "Index: 0x0000000g"},
         std::nullopt,
         0},
        {{"Possible Setting Index: 001", "0x00000001 trailing"}, std::nullopt, 0},
        {{"\xC2\xA0Index: 0x00000003\xE2\x80\x83"}, 3, 0},
        {{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto found = parse_power_index(c.lines);
        ASSERT_EQ(found.has_value(), c.value.has_value()) << c.lines.size();
        if (!found) continue;
        EXPECT_EQ(found->first, *c.value);
        EXPECT_EQ(found->second.size(), c.left);
    }
}

TEST(QueryPowerSetting, TakesTheLastTwoIndexes) {
    test::EmulatedPowerComputer pc;
    // The real output also carries the minimum and maximum as indexes.
    EXPECT_EQ(query_power_setting("SCHEME_CURRENT", "SUB_SLEEP", "STANDBYIDLE"),
              (PowerIndexPair{1800, 900}));
    EXPECT_EQ(pc.log->command_lines().back(),
              "powercfg.exe /query SCHEME_CURRENT SUB_SLEEP STANDBYIDLE");
    pc.power->query_output["LIDACTION"] = "    Current AC Power Setting Index: 0x00000001\r\n";
    EXPECT_EQ(query_power_setting("SCHEME_CURRENT", "SUB_BUTTONS", "LIDACTION"), std::nullopt);
    pc.power->query_output["LIDACTION"] = "0x00000004\n0x00000001\n0x00000002\n";
    EXPECT_EQ(query_power_setting("SCHEME_CURRENT", "SUB_BUTTONS", "LIDACTION"), (PowerIndexPair{1, 2}));
    pc.power->fail_queries = true;
    EXPECT_EQ(query_power_setting("SCHEME_CURRENT", "SUB_SLEEP", "STANDBYIDLE"), std::nullopt);
}

TEST(RegOutputHidesSleep, OnlyTheFirstDwordLineCounts) {
    const std::string head =
        "\r\nHKEY_LOCAL_"
        "MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings\r\n";
    struct Case {
        std::string output;
        bool hidden;
    } cases[] = {
        {head + "    ShowSleepOption    REG_DWORD    0x0\r\n\r\n", true},
        {head + "    ShowSleepOption    REG_DWORD    0x00000000\r\n", true},
        {head + "    ShowSleepOption    REG_DWORD    0x1\r\n\r\n", false},
        {head + "    ShowSleepOption    REG_DWORD    0x\r\n", false},
        {head + "    ShowSleepOption    REG_DWORD    0\r\n", false},
        {head + "    ShowSleepOption    REG_DWORD    0x100000000\r\n", false},
        {head + "    ShowSleepOption    REG_DWORD    0x1\r\n    Other    REG_DWORD    0x0\r\n", false},
        {head + "    ShowSleepOption    REG_SZ    0x0\r\n", false},
        {"ERROR: The system was unable to find the specified registry key or value.\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reg_output_hides_sleep(c.output), c.hidden) << c.output;
}

TEST(CheckSleepRisks, ItemsFollowTheActivePlanAndTheStartMenu) {
    struct Setup {
        const char* name;
        std::map<std::string, emu::PowerValue> values;
        std::optional<std::uint32_t> show_sleep;
        std::vector<std::string> items;
    } setups[] = {
        {"laptop as shipped",
         {},
         std::nullopt,
         {std::begin(ALL_SLEEP_ITEMS), std::end(ALL_SLEEP_ITEMS)}},
        {"idle on AC only, lid on both, sleep hidden",
         {{"STANDBYIDLE", {900, 0}}, {"SBUTTONACTION", {2, 2}}, {"PBUTTONACTION", {3, 3}}},
         0u,
         {"Sleeps after idle time (when plugged in)", "Closing the lid: sleep (always)"}},
        {"hybrid on battery, buttons on one side",
         {{"STANDBYIDLE", {0, 0}},
          {"HYBRIDSLEEP", {0, 1}},
          {"LIDACTION", {0, 1}},
          {"SBUTTONACTION", {1, 2}},
          {"PBUTTONACTION", {4, 1}}},
         1u,
         {"Hybrid sleep is on (on battery)", "Closing the lid: sleep (on battery)",
          "Sleep button: sleep (when plugged in)", "Power button: sleep (on battery)", START_MENU_ITEM}},
        {"nothing sleeps",
         {{"STANDBYIDLE", {0, 0}},
          {"LIDACTION", {2, 3}},
          {"SBUTTONACTION", {0, 2}},
          {"PBUTTONACTION", {3, 0}}},
         0u,
         {}},
    };
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        test::EmulatedPowerComputer pc;
        for (const auto& [k, v] : s.values) pc.power->schemes[0].values[k] = v;
        if (s.show_sleep)
            pc.registry->set_dword(emu::FLYOUT_MENU_SETTINGS_KEY, "ShowSleepOption", *s.show_sleep);
        EXPECT_EQ(checked_items(), s.items);
        EXPECT_EQ(read_sleep_risks()->sleep_possible, !s.items.empty());
    }
}

TEST(CheckSleepRisks, AsksAboutTheActivePlanAndTheStartMenuOnly) {
    test::EmulatedPowerComputer pc;
    pc.add_scheme(emu::POWER_SAVER_SCHEME_GUID, "Power saver");
    pc.never_sleep(emu::POWER_SAVER_SCHEME_GUID);
    pc.power->active_guid = emu::POWER_SAVER_SCHEME_GUID;
    EXPECT_EQ(checked_items(), std::vector<std::string>{START_MENU_ITEM});
    EXPECT_EQ(pc.log->command_lines(),
              (std::vector<std::string>{
                  "powercfg.exe /query SCHEME_CURRENT SUB_SLEEP STANDBYIDLE",
                  "powercfg.exe /query SCHEME_CURRENT SUB_SLEEP HYBRIDSLEEP",
                  "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS LIDACTION",
                  "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS SBUTTONACTION",
                  "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS PBUTTONACTION",
                  "reg.exe query "
                  "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings "
                  "/v ShowSleepOption",
              }));
}

TEST(CheckSleepRisks, FailingOrMissingToolsAddOnlyTheStartMenuItem) {
    struct Case {
        const char* name;
        void (*break_it)(test::EmulatedPowerComputer&);
    } cases[] = {
        {"queries refused", [](test::EmulatedPowerComputer& pc) { pc.power->fail_queries = true; }},
        {"powercfg missing",
         [](test::EmulatedPowerComputer&) { emu::Computer::instance().remove_tool("powercfg.exe"); }},
        {"odd query output",
         [](test::EmulatedPowerComputer& pc) {
             for (const char* s :
                  {"STANDBYIDLE", "HYBRIDSLEEP", "LIDACTION", "SBUTTONACTION", "PBUTTONACTION"})
                 pc.power->query_output[s] = "Aktueller Index: 1\r\nAktueller Index: 1\r\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EmulatedPowerComputer pc;
        c.break_it(pc);
        EXPECT_EQ(checked_items(), std::vector<std::string>{START_MENU_ITEM});
    }
    test::EmulatedPowerComputer pc;
    pc.never_sleep(emu::BALANCED_SCHEME_GUID);
    pc.registry->set_dword(emu::FLYOUT_MENU_SETTINGS_KEY, "ShowSleepOption", 0);
    emu::Computer::instance().remove_tool("reg.exe");
    EXPECT_EQ(checked_items(), std::vector<std::string>{START_MENU_ITEM});
}

TEST(CheckSleepRisks, LastCheckReplacesTheCachedValue) {
    test::EmulatedPowerComputer pc;
    EXPECT_EQ(checked_items().size(), 5u);
    pc.never_sleep(emu::BALANCED_SCHEME_GUID);
    pc.registry->set_dword(emu::FLYOUT_MENU_SETTINGS_KEY, "ShowSleepOption", 0);
    EXPECT_EQ(checked_items(), std::vector<std::string>{});
    EXPECT_EQ(read_sleep_risks(), (SleepRisks{{}, false}));
}

TEST(CheckSleepRisks, OfOverlappingChecksTheLastToFinishWins) {
    test::EmulatedPowerComputer pc;
    std::promise<void> slow_waiting, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;
    auto real_reg = *emu::Computer::instance().find_tool("reg.exe");
    emu::Computer::instance().install_tool("reg.exe", [&, real_reg](const platform::ProcessSpec& launch) {
        if (first.exchange(false)) {
            slow_waiting.set_value();
            released.wait();
        }
        return real_reg(launch);
    });
    // The slow check reads the plan as shipped, then waits in its registry query.
    std::thread slow(check_sleep_risks);
    slow_waiting.get_future().wait();
    pc.never_sleep(emu::BALANCED_SCHEME_GUID);
    pc.registry->set_dword(emu::FLYOUT_MENU_SETTINGS_KEY, "ShowSleepOption", 0);
    EXPECT_EQ(checked_items(), std::vector<std::string>{});
    release.set_value();
    slow.join();
    EXPECT_EQ(read_sleep_risks()->items,
              std::vector<std::string>(std::begin(ALL_SLEEP_ITEMS), std::end(ALL_SLEEP_ITEMS) - 1));
}

TEST(ReadSleepRisksDeathTest, NothingBeforeTheFirstCheck) {
    // A fresh process, so that no earlier test has filled the cache.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(read_sleep_risks().has_value() ? 1 : 0), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv
