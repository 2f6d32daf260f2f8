#include <gtest/gtest.h>

#include "binding/wrap.hpp"

namespace kv {
namespace {

std::string decoded(std::string_view text) {
    auto r = base64_decode(text);
    if (!r) return "error: " + r.error().full();
    return std::string(r->begin(), r->end());
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(decoded(encoded), plain);
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(std::uint8_t(i));
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const ByteView part(all.data(), n);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
    }
}

TEST(Base64, DecoderMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v!A==", "Invalid symbol 33, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Z!9vY\n", "Invalid symbol 33, offset 1."},
        // A stray last byte is named before an earlier bad symbol.
        {"Z!9vYm9v\n", "Invalid symbol 10, offset 8."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zm9vYg===", "Invalid symbol 61, offset 6."},
        {"Zm9vYg-_", "Invalid symbol 45, offset 6."},
    };
    for (auto [text, message] : cases) EXPECT_EQ(decoded(text), std::string("error: ") + message) << text;
}

}  // namespace
}  // namespace kv
