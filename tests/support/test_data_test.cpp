// A lost or cut data file fails its test with the file's name, never as data.
#include <gtest/gtest.h>

#include "support/test_data.hpp"

namespace kv::test {
namespace {

TEST(TestData, AMissingOrShortFileFailsNamingIt) {
    std::vector<std::uint8_t> bytes;
    auto missing = read_test_data_hex("level0/no-such-drive.hex", bytes, 148);
    EXPECT_FALSE(missing);
    EXPECT_NE(std::string(missing.message()).find("tests/data/level0/no-such-drive.hex"), std::string::npos)
        << missing.message();
    EXPECT_TRUE(bytes.empty());

    auto short_file = read_test_data_hex("level0/samsung-860-evo.hex", bytes, 184);
    EXPECT_FALSE(short_file);
    EXPECT_NE(std::string(short_file.message()).find("samsung-860-evo.hex holds 148 bytes, expected 184"),
              std::string::npos)
        << short_file.message();

    EXPECT_TRUE(read_test_data_hex("level0/samsung-860-evo.hex", bytes, 148));
    EXPECT_EQ(bytes.size(), 148u);
}

}  // namespace
}  // namespace kv::test
