#include "power/power_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "power/emulated_power_computer.hpp"

namespace kv {
namespace {

const std::string BALANCED = emu::BALANCED_SCHEME_GUID;
const std::string HIGH = emu::HIGH_PERFORMANCE_SCHEME_GUID;
const std::string SAVER = emu::POWER_SAVER_SCHEME_GUID;
const std::string KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FlyoutMenuSettings";

const std::string SUCCESS_TEXT_TAIL =
    " power plan(s). Closing the lid, the sleep button and idle time (60 min plugged in, 30 min on "
    "battery) "
    "hibernate instead, and the Start menu offers Hibernate in place of Sleep.\n\nAfter hibernation the "
    "computer starts with Kelvaret Boot: plug in the key, enter the PIN, and Windows continues where it "
    "was.";

std::vector<std::string> plan_commands(const std::string& plan, bool with_power_button) {
    std::vector<std::string> lines;
    for (const auto& row : HIBERNATE_PLAN_SETTINGS) {
        for (bool ac : {true, false})
            lines.push_back(fmt::format("powercfg.exe {} {} {} {} {}",
                                        ac ? "/setacvalueindex" : "/setdcvalueindex", plan, row.subgroup,
                                        row.setting, ac ? row.ac : row.dc));
    }
    lines.push_back("powercfg.exe /query " + plan + " SUB_BUTTONS PBUTTONACTION");
    if (with_power_button) {
        lines.push_back("powercfg.exe /setacvalueindex " + plan + " SUB_BUTTONS PBUTTONACTION 2");
        lines.push_back("powercfg.exe /setdcvalueindex " + plan + " SUB_BUTTONS PBUTTONACTION 2");
    }
    return lines;
}

const std::vector<std::string> FINAL_COMMANDS = {
    "powercfg.exe /setactive SCHEME_CURRENT",
    "reg.exe add " + KEY + " /v ShowSleepOption /t REG_DWORD /d 0 /f",
    "reg.exe add " + KEY + " /v ShowHibernateOption /t REG_DWORD /d 1 /f",
    "powercfg.exe /query SCHEME_CURRENT SUB_SLEEP STANDBYIDLE",
    "powercfg.exe /query SCHEME_CURRENT SUB_SLEEP HYBRIDSLEEP",
    "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS LIDACTION",
    "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS SBUTTONACTION",
    "powercfg.exe /query SCHEME_CURRENT SUB_BUTTONS PBUTTONACTION",
    "reg.exe query " + KEY + " /v ShowSleepOption",
};

struct Outcome {
    std::string status, title, text;
    bool is_error = false, rescan = false;
};

Outcome finished(const Result<TaskMessage>& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().full());
    if (!result) return {};
    const auto* f = std::get_if<TaskMessage::Finished>(&result->value);
    EXPECT_TRUE(f && f->next_dialog);
    if (!f || !f->next_dialog) return {};
    const auto& m = std::get<DialogState::Message>(f->next_dialog->value);
    return {f->status_text, m.title, m.text, m.is_error, f->rescan};
}

Result<TaskMessage> run() {
    ProgressText progress;
    return run_power_settings(progress);
}

TEST(ParsePlanList, FindsEachGuidOnceInLowerCase) {
    struct Case {
        std::string output;
        std::vector<std::string> plans;
    } cases[] = {
        {"", {}},
        {"Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced) *\r\n"
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n",
         {BALANCED}},
        {"(8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c)x " + BALANCED, {HIGH, BALANCED}},
        {"GUID:\xC2\xA0" + SAVER + "\xE2\x80\x83(Name)", {SAVER}},
        {"381b4222-f694-41f0-9685-ff5bb260df2g 381b4222f-694-41f0-9685-ff5bb260df2e "
         "381b4222-f694-41f0-9685-ff5bb260df2e- {381b4222-f694-41f0-9685-ff5bb260df2e} "
         "381b4222-f694-41f0-9685ff5bb260df2e",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_plan_list(c.output), c.plans) << c.output;
}

TEST(PlanLabel, NameFromTheListLine) {
    std::string list =
        "Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced) *\r\n"
        "Power Scheme GUID: " +
        HIGH + "\r\n(Orphan)";
    EXPECT_EQ(plan_label(list, BALANCED), "Balanced (" + BALANCED + ")");
    EXPECT_EQ(plan_label(list, HIGH), HIGH);
    EXPECT_EQ(plan_label(list, SAVER), SAVER);
}

TEST(RunPowerSettings, BalancedOnlyRunsEveryCommandInOrder) {
    test::EmulatedPowerComputer pc;
    auto o = finished(run());
    std::vector<std::string> expected = {"powercfg.exe /hibernate on", "powercfg.exe /list"};
    for (auto& l : plan_commands(BALANCED, true)) expected.push_back(l);
    for (auto& l : FINAL_COMMANDS) expected.push_back(l);
    EXPECT_EQ(pc.log->command_lines(), expected);

    EXPECT_EQ(o.status, "Sleep replaced by hibernation.");
    EXPECT_EQ(o.title, "Hibernation instead of sleep");
    EXPECT_EQ(o.text, "Sleep is now off in 1" + SUCCESS_TEXT_TAIL);
    EXPECT_FALSE(o.is_error);
    EXPECT_TRUE(o.rescan);

    EXPECT_TRUE(pc.power->hibernation_on);
    EXPECT_EQ(pc.power->value(BALANCED, "STANDBYIDLE"), (emu::PowerValue{0, 0}));
    EXPECT_EQ(pc.power->value(BALANCED, "HIBERNATEIDLE"), (emu::PowerValue{3600, 1800}));
    EXPECT_EQ(pc.power->value(BALANCED, "LIDACTION"), (emu::PowerValue{2, 2}));
    EXPECT_EQ(pc.power->value(BALANCED, "PBUTTONACTION"), (emu::PowerValue{2, 2}));
    EXPECT_EQ(pc.registry->value(KEY, "ShowSleepOption")->dword, 0u);
    EXPECT_EQ(pc.registry->value(KEY, "ShowHibernateOption")->dword, 1u);
}

TEST(RunPowerSettings, SeveralPlansChangeOnlySleepingPowerButtons) {
    test::EmulatedPowerComputer pc;
    pc.add_scheme(HIGH.c_str(), "High performance");
    pc.add_scheme(SAVER.c_str(), "Power saver");
    pc.power->find(HIGH)->values["PBUTTONACTION"] = {3, 1};   // shuts down plugged in, sleeps on battery
    pc.power->find(SAVER)->values["PBUTTONACTION"] = {3, 3};  // always shuts down
    auto o = finished(run());

    auto lines = pc.log->command_lines();
    std::vector<std::string> plans_part(lines.begin() + 2, lines.end() - FINAL_COMMANDS.size());
    std::vector<std::string> expected = plan_commands(BALANCED, true);
    for (auto& l : plan_commands(HIGH, false)) expected.push_back(l);
    expected.push_back("powercfg.exe /setdcvalueindex " + HIGH + " SUB_BUTTONS PBUTTONACTION 2");
    for (auto& l : plan_commands(SAVER, false)) expected.push_back(l);
    EXPECT_EQ(plans_part, expected);

    EXPECT_EQ(pc.power->value(HIGH, "PBUTTONACTION"), (emu::PowerValue{3, 2}));
    EXPECT_EQ(pc.power->value(SAVER, "PBUTTONACTION"), (emu::PowerValue{3, 3}));
    EXPECT_EQ(pc.power->value(SAVER, "SBUTTONACTION"), (emu::PowerValue{2, 2}));
    EXPECT_EQ(o.text, "Sleep is now off in 3" + SUCCESS_TEXT_TAIL);
}

TEST(RunPowerSettings, PowerButtonQueryWithOneIndexLeavesTheButton) {
    test::EmulatedPowerComputer pc;
    pc.power->query_output["PBUTTONACTION"] = "    Current AC Power Setting Index: 0x00000001\r\n";
    auto o = finished(run());
    for (const auto& line : pc.log->command_lines())
        EXPECT_FALSE(line.find("value") != std::string::npos && line.ends_with("PBUTTONACTION 2"))
            << line;
    EXPECT_EQ(pc.power->value(BALANCED, "PBUTTONACTION"), (emu::PowerValue{1, 1}));
    EXPECT_EQ(o.text, "Sleep is now off in 1" + SUCCESS_TEXT_TAIL);
}

TEST(RunPowerSettings, WhatStillSleepsIsListed) {
    test::EmulatedPowerComputer pc;
    // A policy keeps idle sleep, and the Start-menu setting cannot be written.
    pc.power->query_output["STANDBYIDLE"] =
        "    Current AC Power Setting Index: 0x00000384\r\n    Current DC Power Setting Index: "
        "0x00000000\r\n";
    pc.registry->deny_writes = true;
    auto o = finished(run());
    EXPECT_EQ(o.text,
              "Sleep is now off in 1" + SUCCESS_TEXT_TAIL +
                  "\n\nStill set by Windows or a policy:\n• Sleeps after idle time (when plugged in)\n"
                  "• Sleep is offered in the Start menu");
    EXPECT_EQ(o.status, "Sleep replaced by hibernation.");
}

TEST(RunPowerSettings, PlansWindowsRefusedAreNamedInsteadOfCounted) {
    struct Case {
        const char* name;
        std::set<std::string> failing;
        std::optional<std::string> list_output;
        std::string text;
    } cases[] = {
        {"one of three refused",
         {SAVER},
         std::nullopt,
         "Windows did not accept the new settings for 1 power plan(s), which can still put the computer "
         "to "
         "sleep:\n• Power saver (" +
             SAVER +
             ")\n\nSleep is now off in 2 power plan(s). Press \"Use hibernation "
             "instead of sleep\" to try again."},
        {"every plan refused",
         {BALANCED, HIGH, SAVER},
         std::nullopt,
         "Windows did not accept the new settings for 3 power plan(s), which can still put the computer "
         "to "
         "sleep:\n• Balanced (" +
             BALANCED + ")\n• High performance (" + HIGH + ")\n• Power saver (" + SAVER +
             ")\n\nSleep is now off in 0 power plan(s). Press \"Use hibernation instead of sleep\" to "
             "try again."
             "\n\nStill set by Windows or a policy:\n• Sleeps after idle time (always)\n• Closing the "
             "lid: "
             "sleep (always)\n• Sleep button: sleep (always)\n• Power button: sleep (always)"},
        {"localised list",
         {BALANCED},
         "\r\nVorhandene Energieschemas (* Aktiv)\r\n-----------------------------------\r\n"
         "GUID des Energieschemas: 381b4222-f694-41f0-9685-ff5bb260df2e  (Ausbalanciert) *\r\n",
         "Windows did not accept the new settings for 1 power plan(s), which can still put the computer "
         "to "
         "sleep:\n• Ausbalanciert (" +
             BALANCED +
             ")\n\nSleep is now off in 0 power plan(s). Press \"Use "
             "hibernation instead of sleep\" to try again.\n\nStill set by Windows or a policy:\n• "
             "Sleeps after "
             "idle time (always)\n• Closing the lid: sleep (always)\n• Sleep button: sleep (always)\n• "
             "Power "
             "button: sleep (always)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EmulatedPowerComputer pc;
        pc.add_scheme(HIGH.c_str(), "High performance");
        pc.add_scheme(SAVER.c_str(), "Power saver");
        pc.power->failing_schemes = c.failing;
        pc.power->list_output = c.list_output;
        auto o = finished(run());
        EXPECT_EQ(o.status, "Sleep could not be replaced in every power plan.");
        EXPECT_EQ(o.title, "Hibernation instead of sleep");
        EXPECT_EQ(o.text, c.text);
        EXPECT_TRUE(o.is_error);
        EXPECT_TRUE(o.rescan);
        // A refused plan does not stop the others or the final steps.
        EXPECT_EQ(pc.log->command_lines().back(), FINAL_COMMANDS.back());
    }
}

TEST(RunPowerSettings, FailsWithoutHibernationOrPlans) {
    struct Case {
        const char* name;
        void (*set_up)(test::EmulatedPowerComputer&);
        std::string error;
        std::vector<std::string> commands;
    } cases[] = {
        {"hibernation unavailable",
         [](test::EmulatedPowerComputer& pc) { pc.power->hibernation_supported = false; },
         "Windows did not allow turning hibernation on: Hibernation failed with the following error: "
         "The request "
         "is not supported.\r\n\r\nThe following items are preventing hibernation on this "
         "system.\r\n\tThe "
         "system firmware does not support hibernation.",
         {"powercfg.exe /hibernate on"}},
        {"powercfg missing",
         [](test::EmulatedPowerComputer&) { emu::Computer::instance().remove_tool("powercfg.exe"); },
         "Windows did not allow turning hibernation on: The system cannot find the file specified. (os "
         "error 2)",
         {}},
        {"no plan in the list",
         [](test::EmulatedPowerComputer& pc) {
             pc.power->list_output =
                 "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n";
         },
         "No power plans were found.",
         {"powercfg.exe /hibernate on", "powercfg.exe /list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::EmulatedPowerComputer pc;
        c.set_up(pc);
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), c.error);
        EXPECT_EQ(pc.log->command_lines(), c.commands);
        EXPECT_EQ(pc.power->value(BALANCED, "STANDBYIDLE"), (emu::PowerValue{1800, 900}));
        EXPECT_FALSE(pc.registry->value(KEY, "ShowSleepOption"));
    }
}

}  // namespace
}  // namespace kv
