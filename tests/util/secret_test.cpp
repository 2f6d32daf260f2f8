#include <gtest/gtest.h>

#include <vector>

#include "util/secret.hpp"

namespace kv {
namespace {

std::vector<bool>* g_released_clean = nullptr;
void record(const std::uint8_t* p, std::size_t n) {
    bool clean = true;
    for (std::size_t i = 0; i < n; ++i) clean &= p[i] == 0;
    if (g_released_clean) g_released_clean->push_back(clean);
}

TEST(SecretBytes, EveryReleasedAllocationIsWipedOverItsWholeCapacity) {
    std::vector<bool> released;
    g_released_clean = &released;
    secret_spy::set_release_hook(record);
    long before = secret_spy::live_allocations();
    {
        SecretBytes s = SecretBytes::from("correct horse");
        s.append(std::string(100, 'x'));  // forces a reallocation
        SecretBytes moved = std::move(s);
        EXPECT_TRUE(s.empty());
        SecretBytes copy = moved;
        copy.resize(3);
        EXPECT_EQ(copy.view(), "cor");
    }
    secret_spy::set_release_hook(nullptr);
    g_released_clean = nullptr;
    EXPECT_EQ(secret_spy::live_allocations(), before);
    ASSERT_GE(released.size(), 3u);
    for (bool clean : released) EXPECT_TRUE(clean);
}

TEST(SecretBytes, EqualityComparesContent) {
    EXPECT_EQ(SecretBytes::from("abc"), SecretBytes::from("abc"));
    EXPECT_FALSE(SecretBytes::from("abc") == SecretBytes::from("abd"));
    EXPECT_FALSE(SecretBytes::from("abc") == SecretBytes::from("ab"));
}

}  // namespace
}  // namespace kv
