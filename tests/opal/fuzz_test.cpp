// Bounded randomised inputs for the decoders: whatever a drive sends, the
// result is a value or one of the decoders' own error texts.
#include <gtest/gtest.h>

#include <random>

#include "opal/fake_drive.hpp"
#include "opal/level0.hpp"
#include "opal/session.hpp"

namespace kv {
namespace {

bool starts_with_any(const std::string& text, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (text.rfind(p, 0) == 0) return true;
    return false;
}

const std::initializer_list<const char*> TOKEN_ERRORS = {"truncated medium atom", "truncated long atom",
                                                         "truncated atom ("};

Bytes random_tokens(std::mt19937& rng, std::size_t max_length) {
    // Headers of every atom size and the control tokens, with random lengths.
    static constexpr std::uint8_t interesting[] = {0x00, 0x3F, 0x40, 0x7F, 0x80, 0x88, 0x91, 0xA0, 0xA8, 0xAF,
                                                   0xB8, 0xC0, 0xD0, 0xD7, 0xDF, 0xE0, 0xE2, 0xE3, 0xEF, 0xF0,
                                                   0xF1, 0xF2, 0xF3, 0xF4, 0xF8, 0xF9, 0xFA, 0xFE, 0xFF};
    std::uniform_int_distribution<std::size_t> len(0, max_length);
    Bytes out(len(rng));
    for (auto& b : out)
        b = (rng() % 3 == 0) ? interesting[rng() % std::size(interesting)] : std::uint8_t(rng());
    return out;
}

TEST(Fuzz, DecodeTokens) {
    std::mt19937 rng(20261221);
    for (int i = 0; i < 20000; ++i) {
        Bytes input = random_tokens(rng, 64);
        auto tokens = decode_tokens(input);
        if (!tokens) {
            ASSERT_TRUE(starts_with_any(tokens.error().full(), TOKEN_ERRORS)) << tokens.error().full();
            continue;
        }
        (void)format_tokens_for_log(*tokens);
        auto reply = split_method_reply(*tokens);
        if (!reply) {
            ASSERT_TRUE(starts_with_any(reply.error().full(), {"The drive closed the session.",
                                                                "Malformed response from the drive (no end of data)."}));
        }
    }
}

TEST(Fuzz, ComPacketResponses) {
    std::mt19937 rng(7);
    const std::uint32_t lengths[] = {0, 1, 20, 36, 55, 56, 492, 2028, 0x7FFFFFFF, 0xFFFFFFEC, 0xFFFFFFF0, 0xFFFFFFFF};
    for (int i = 0; i < 3000; ++i) {
        test::FakeClock clock;
        test::FakeDrive drive;
        Bytes buffer(rng() % 4 == 0 ? rng() % 80 : 2048);
        for (auto& b : buffer) b = std::uint8_t(rng());
        if (buffer.size() >= 20) store_be32(&buffer[16], rng() % 2 ? lengths[rng() % std::size(lengths)] | 1 : rng());
        if (buffer.size() >= 56) {
            store_be32(&buffer[52], rng() % 2 ? lengths[rng() % std::size(lengths)] : rng() % 2100);
            Bytes tokens = random_tokens(rng, 64);
            std::copy_n(tokens.begin(), std::min(tokens.size(), buffer.size() - 56), buffer.begin() + 56);
        }
        drive.raw.push_back(buffer);
        auto r = exchange_com_packet(drive, 1, 0, 0, Bytes{0xF0, 0xF1}, 2048);
        if (!r) {
            ASSERT_TRUE(starts_with_any(r.error().full(), {"Response too short", "Response truncated (ComPacket length ",
                                                           "Response truncated (SubPacket length ", "truncated "}))
                << r.error().full();
        }
    }
}

TEST(Fuzz, SessionStartOnGarbage) {
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; ++i) {
        test::FakeClock clock;
        test::FakeDrive drive;
        Bytes reply = random_tokens(rng, 48);
        if (rng() % 2) reply.insert(reply.end(), {0xF9, 0xF0, std::uint8_t(rng() % 20), 0, 0, 0xF1});
        drive.replies.push_back(reply);
        for (int k = 0; k < 30; ++k) drive.replies.push_back(test::start_session_status(0x3F));
        auto s = start_session(drive, 1, UID_ADMIN_SP, nullptr);
        if (s) {
            ASSERT_TRUE(s->is_open());
        }
    }
}

TEST(Fuzz, Level0Responses) {
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) {
        Bytes r(rng() % 3 == 0 ? rng() % 128 : 48 + rng() % 200);
        for (auto& b : r) b = std::uint8_t(rng());
        if (r.size() >= 4) store_be32(r.data(), rng() % 2 ? std::uint32_t(rng() % 300) : std::uint32_t(rng()));
        for (std::size_t at = 48; at + 4 <= r.size(); at += 4 + r[at + 3]) {
            // Mostly known feature codes, so that the walk reaches every branch.
            static constexpr std::uint16_t codes[] = {0x0002, 0x0100, 0x0200, 0x0203, 0x0301, 0x0302, 0x0303, 0x0304, 0x0001};
            if (rng() % 4) store_be16(&r[at], codes[rng() % std::size(codes)]);
        }
        auto d = parse_level0_response(r);
        if (!d) {
            ASSERT_TRUE(starts_with_any(d.error().full(), {"Discovery response too short",
                                                           "The drive does not report any TCG features"}));
        }
    }
}

}  // namespace
}  // namespace kv
