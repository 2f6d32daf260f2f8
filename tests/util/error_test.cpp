#include <gtest/gtest.h>

#include "util/error.hpp"

namespace kv {
namespace {

struct CodeCause final : ErrorCause {
    explicit CodeCause(int c) : code(c) {}
    int code;
    std::string message() const override { return "code " + std::to_string(code); }
};

Result<int> fails() { return fail(ErrorChain::make<CodeCause>(7)); }
Result<int> passes_up() {
    int v = TRY_CONTEXT("Doing the inner thing", fails());
    return v + 1;
}
Status outer() {
    TRY_CONTEXT("Doing the outer thing", passes_up());
    return {};
}

TEST(ErrorChain, ContextsJoinOutermostFirstAndCauseIsFoundByType) {
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Doing the outer thing: Doing the inner thing: code 7");
    EXPECT_EQ(r.error().message(), "Doing the outer thing");
    ASSERT_NE(r.error().find<CodeCause>(), nullptr);
    EXPECT_EQ(r.error().find<CodeCause>()->code, 7);
    EXPECT_EQ(r.error().find<TextError>(), nullptr);
}

TEST(ErrorChain, TryYieldsTheValueOnSuccess) {
    auto ok = []() -> Result<int> { return 41; };
    auto add = [&]() -> Result<int> { return TRY(ok()) + 1; };
    EXPECT_EQ(*add(), 42);
}

TEST(ErrorChain, OsErrorText) {
    auto e = ErrorChain::os_error(5);
    EXPECT_EQ(e.full(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace kv
