// A program without a console of its own: a tool started with its standard
// handles writes nowhere visible, as on Windows for a GUI-subsystem program.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/emu/computer.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "platform/platform.hpp"

namespace kv::platform {
namespace {

TEST(WithoutConsole, ToolsWithTheProgramsOwnHandlesPrintNothing) {
    auto& c = emu::Computer::instance();
    c.clear();
    emu::install_icacls(c);
    ProcessSpec launch;
    launch.application = (system_folder() / "icacls.exe").u16string();
    launch.args = {std::filesystem::temp_directory_path().u16string(), u"/inheritance:r"};
    launch.output_mode = OutputMode::Inherit;

    // Started from a terminal with a console: the tool's lines reach it.
    ::testing::internal::CaptureStdout();
    auto shown = run_process(launch);
    std::string with_console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shown);
    EXPECT_NE(with_console.find("Successfully processed 1 files"), std::string::npos) << with_console;

    run_without_console();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto quiet = run_process(launch);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->exit_code, 0u);
    c.clear();
}

}  // namespace
}  // namespace kv::platform
