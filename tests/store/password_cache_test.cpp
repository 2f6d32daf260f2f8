#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/password_cache.hpp"

namespace kv {
namespace {

std::vector<bool>* g_clean = nullptr;
void record_release(const std::uint8_t* p, std::size_t n) {
    bool clean = true;
    for (std::size_t i = 0; i < n; ++i) clean &= p[i] == 0;
    if (g_clean) g_clean->push_back(clean);
}

std::string cached(std::string_view id) {
    auto p = get_cached_password(id);
    return p ? std::string(p->view()) : "(none)";
}

TEST(PasswordCache, RememberReplaceForget) {
    EXPECT_EQ(cached("cache-a"), "(none)");
    remember_password("cache-a", DrivePassword::from("first"));
    remember_password("cache-b", DrivePassword::from("other"));
    EXPECT_EQ(cached("cache-a"), "first");

    std::vector<bool> released;
    g_clean = &released;
    secret_spy::set_release_hook(record_release);
    remember_password("cache-a", DrivePassword::from("second"));
    secret_spy::set_release_hook(nullptr);
    g_clean = nullptr;
    EXPECT_FALSE(released.empty());
    for (bool clean : released) EXPECT_TRUE(clean);

    EXPECT_EQ(cached("cache-a"), "second");
    forget_cached_password("cache-a");
    forget_cached_password("cache-a");
    forget_cached_password("never-cached");
    EXPECT_EQ(cached("cache-a"), "(none)");
    EXPECT_EQ(cached("cache-b"), "other");
    forget_cached_password("cache-b");
}

TEST(PasswordCache, PoisonedCacheIsEmptyAndIgnoresChanges) {
    remember_password("cache-p", DrivePassword::from("kept"));
    password_cache_testing::set_poisoned(true);
    EXPECT_EQ(cached("cache-p"), "(none)");
    remember_password("cache-q", DrivePassword::from("dropped"));
    forget_cached_password("cache-p");
    password_cache_testing::set_poisoned(false);
    EXPECT_EQ(cached("cache-p"), "kept");
    EXPECT_EQ(cached("cache-q"), "(none)");
    forget_cached_password("cache-p");
}

TEST(PasswordCache, ManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string id = "cache-t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                remember_password(id, DrivePassword::from(std::to_string(i)));
                auto p = get_cached_password(id);
                ASSERT_TRUE(p);
                if (i % 3 == 0) forget_cached_password(id);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(cached("cache-t" + std::to_string(t)), "199");
        forget_cached_password("cache-t" + std::to_string(t));
    }
}

}  // namespace
}  // namespace kv
