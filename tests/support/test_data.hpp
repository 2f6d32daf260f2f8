// The captured drive and key bytes of tests/data (see its README).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv::test {

// Reads tests/data/{relative} (hex text) into `out`. Fails, naming the file,
// when it is missing, is not whole hex bytes, or does not hold exactly
// `expected_size` bytes, so that a lost or cut file never reads as data.
inline ::testing::AssertionResult read_test_data_hex(const std::string& relative, std::vector<std::uint8_t>& out,
                                                     std::size_t expected_size) {
    const std::string path = std::string(KELVARET_TESTDATA_DIR) + "/" + relative;
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "missing test data file " << path;
    std::string digits;
    for (char c : std::string(std::istreambuf_iterator<char>(in), {})) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
        else if (!std::isspace(static_cast<unsigned char>(c)))
            return ::testing::AssertionFailure() << "test data file " << path << " is not hex text";
    }
    if (digits.size() % 2 != 0)
        return ::testing::AssertionFailure() << "test data file " << path << " ends in half a byte";
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    if (out.size() != expected_size)
        return ::testing::AssertionFailure() << "test data file " << path << " holds " << out.size()
                                             << " bytes, expected " << expected_size;
    return ::testing::AssertionSuccess();
}

}  // namespace kv::test
