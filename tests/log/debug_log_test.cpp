#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "log/debug_log.hpp"
#include "opal/fake_drive.hpp"

namespace kv {
namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DebugLog, NothingIsWrittenOrKeptBeforeThePathIsSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto path = std::filesystem::temp_directory_path() / ("kv-unset-" + std::to_string(std::random_device{}()) + ".log");
            std::filesystem::remove(path);
            append_debug_log("before");
            bool absent = !std::filesystem::exists(path);
            set_debug_log_path(path);
            append_debug_log("after");
            bool only_after = read_all(path) == "after\n";
            std::filesystem::remove(path);
            std::exit(absent && only_after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DebugLog, SuppressCounterDropsLinesUntilFullyLowered) {
    test::LogCapture log;
    append_debug_log("one");
    {
        DebugLogSuppressed outer;
        {
            DebugLogSuppressed inner;
            EXPECT_EQ(debug_log_suppress_count(), 2u);
            append_debug_log("dropped");
        }
        append_debug_log("dropped too");
        // Other threads are silenced as well.
        std::thread([] { append_debug_log("from another thread"); }).join();
    }
    EXPECT_EQ(debug_log_suppress_count(), 0u);
    append_debug_log("two");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"one", "two"}));
}

TEST(DebugLog, SizeLimit) {
    struct Case {
        std::uintmax_t size;
        bool kept;
    } cases[] = {{DEBUG_LOG_MAX_SIZE, true}, {DEBUG_LOG_MAX_SIZE + 1, false}};
    for (const auto& c : cases) {
        test::LogCapture log;
        {
            std::ofstream out(log.path(), std::ios::binary);
            std::string filler(c.size, 'x');
            out << filler;
        }
        append_debug_log("new line");
        auto size = std::filesystem::file_size(log.path());
        if (c.kept) {
            EXPECT_EQ(size, c.size + 9);
        } else {
            EXPECT_EQ(read_all(log.path()), "new line\n");
        }
    }
}

TEST(DebugLog, UnwritableLogIsIgnored) {
    auto dir = std::filesystem::temp_directory_path() / ("kv-log-dir-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    set_debug_log_path(dir);  // a folder cannot be opened for appending
    append_debug_log("line");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    std::filesystem::remove_all(dir);
    set_debug_log_path(dir / "missing-folder" / "log.txt");
    append_debug_log("line");
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(DebugLog, ConcurrentLinesStayWhole) {
    test::LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) append_debug_log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("thread ", 0), 0u) << l;
}

}  // namespace
}  // namespace kv
