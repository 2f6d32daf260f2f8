#include <gtest/gtest.h>

#include "opal/tokens.hpp"

namespace kv {
namespace {

using K = Token::Kind;

Bytes hex(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(parse_hex(text, out)) << text;
    return out;
}

Bytes uint_atom(std::uint64_t v) {
    Bytes out;
    push_uint_atom(out, v);
    return out;
}

TEST(Tokens, UintAtomEncodings) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},          {63, "3F"},          {64, "81 40"},       {255, "81 FF"},
        {2048, "82 08 00"}, {32768, "82 80 00"}, {0x10000, "83 01 00 00"},
        {0xFFFFFFFFFFFFFFFF, "88 FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(uint_atom(c.value), hex(c.bytes)) << c.value;
}

TEST(Tokens, BytesAtomHeaders) {
    struct Case {
        std::size_t length;
        const char* header;
    } cases[] = {
        {0, "A0"}, {8, "A8"}, {15, "AF"}, {16, "D0 10"}, {255, "D0 FF"}, {256, "D1 00"},
        {2047, "D7 FF"}, {2048, "E2 00 08 00"}, {70000, "E2 01 11 70"},
    };
    for (const auto& c : cases) {
        Bytes data(c.length, 0x5A), out;
        push_bytes_atom(out, data);
        Bytes header = hex(c.header);
        ASSERT_EQ(out.size(), header.size() + c.length) << c.length;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + header.size()), header) << c.length;
        EXPECT_EQ(Bytes(out.begin() + header.size(), out.end()), data);
        auto back = decode_tokens(out);
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(*back, std::vector<Token>{Token::make_bytes(data)});
    }
}

TEST(Tokens, MethodCallFrame) {
    Bytes out;
    begin_method_call(out, UID_C_PIN_MSID, METHOD_GET);
    end_method_call(out);
    EXPECT_EQ(out, hex("F8 A8 0000000B00008402 A8 0000000600000016 F0 F1 F9 F0 00 00 00 F1"));
}

TEST(Tokens, DecodeCases) {
    struct Case {
        const char* bytes;
        std::vector<Token> tokens;
    } cases[] = {
        {"F4 F0 F1", {Token::simple(K::StartList), Token::simple(K::EndList)}},
        {"F5 F6 F7 FD FE", {}},
        {"F2 F3 F8 F9 FA FB FC FF",
         {Token::simple(K::StartName), Token::simple(K::EndName), Token::simple(K::Call),
          Token::simple(K::EndOfData), Token::simple(K::EndOfSession), Token::simple(K::StartTransaction),
          Token::simple(K::EndTransaction), Token::simple(K::Empty)}},
        {"91 FF", {Token::make_int(-1)}},
        {"81 FF", {Token::make_uint(255)}},
        {"7F 60 40 5F 3F", {Token::make_int(-1), Token::make_int(-32), Token::make_int(0), Token::make_int(31),
                            Token::make_uint(63)}},
        {"80 90", {Token::make_uint(0), Token::make_int(0)}},
        {"B2 01 02", {Token::make_bytes({1, 2})}},  // byte-string bit wins over the signed bit
        {"89 01 00 00 00 00 00 00 00 07", {Token::make_uint(7)}},  // only the last 8 bytes count
        {"92 80 00", {Token::make_int(-32768)}},
        {"C8 02 FF FE", {Token::make_int(-2)}},
        {"E1 00 00 01 85", {Token::make_int(-123)}},
        {"E0 00 00 02 01 00", {Token::make_uint(256)}},
    };
    for (const auto& c : cases) {
        auto got = decode_tokens(hex(c.bytes));
        ASSERT_TRUE(got) << c.bytes << ": " << got.error().full();
        EXPECT_EQ(*got, c.tokens) << c.bytes;
    }
}

TEST(Tokens, DecodeErrors) {
    struct Case {
        const char* bytes;
        const char* error;
    } cases[] = {
        {"E2 00 00 05 01 02 03", "truncated atom (5 bytes at offset 0)"},
        {"D0", "truncated medium atom"},
        {"E2 00 00", "truncated long atom"},
        {"F0 A3 01 02", "truncated atom (3 bytes at offset 1)"},
        {"F0 D0 10 01", "truncated atom (16 bytes at offset 1)"},
        {"E2 FF FF FF", "truncated atom (16777215 bytes at offset 0)"},
    };
    for (const auto& c : cases) {
        auto got = decode_tokens(hex(c.bytes));
        ASSERT_FALSE(got) << c.bytes;
        EXPECT_EQ(got.error().full(), c.error);
    }
}

TEST(Tokens, SplitMethodReply) {
    struct Case {
        const char* bytes;
        std::vector<Token> results;
        std::uint64_t status;
    } cases[] = {
        {"F0 F1 F9 F0 00 00 00 F1", {Token::simple(K::StartList), Token::simple(K::EndList)}, 0},
        {"F0 F1 F9", {Token::simple(K::StartList), Token::simple(K::EndList)}, 63},
        {"F9 F0 A2 00 01 00 00 F1", {}, 1},
        {"F9 F0 7F F1", {}, 63},          // negative status
        {"F9 F1 01", {}, 63},             // no StartList after EndOfData
        {"F9 F0 A0 F1", {}, 63},          // empty byte string
        {"F9 F0", {}, 63},
        {"05 F9 F0 0C F1 F9 F0 01 F1", {Token::make_uint(5)}, 12},  // the first EndOfData counts
    };
    for (const auto& c : cases) {
        auto tokens = decode_tokens(hex(c.bytes));
        ASSERT_TRUE(tokens);
        auto reply = split_method_reply(*tokens);
        ASSERT_TRUE(reply) << c.bytes;
        EXPECT_EQ(reply->results, c.results) << c.bytes;
        EXPECT_EQ(reply->status, c.status) << c.bytes;
    }
}

TEST(Tokens, SplitWithoutEndOfData) {
    struct Case {
        const char* bytes;
        const char* error;
    } cases[] = {
        {"", "Malformed response from the drive (no end of data)."},
        {"F0 F1", "Malformed response from the drive (no end of data)."},
        {"FA", "The drive closed the session."},
        {"FA F0", "The drive closed the session."},
    };
    for (const auto& c : cases) {
        auto reply = split_method_reply(*decode_tokens(hex(c.bytes)));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().full(), c.error);
    }
}

TEST(Tokens, LogForm) {
    Bytes get;
    begin_method_call(get, UID_C_PIN_MSID, METHOD_GET);
    get.insert(get.end(), {0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1});
    end_method_call(get);
    EXPECT_EQ(format_tokens_for_log(*decode_tokens(get)),
              "CALL #0000000B00008402 #0000000600000016 [ [ { 3 3 } { 4 3 } ] ] EOD [ 0 0 0 ] ");
    EXPECT_EQ(format_tokens_for_log({}), "");
    std::vector<Token> mixed{Token::make_int(-5), Token::make_bytes(Bytes(7, 1)), Token::make_bytes({}),
                             Token::simple(K::EndOfSession), Token::simple(K::StartTransaction),
                             Token::simple(K::EndTransaction), Token::simple(K::Empty)};
    EXPECT_EQ(format_tokens_for_log(mixed), "i-5 <7 bytes> <0 bytes> EOS ST ET EMPTY ");
}

TEST(Tokens, SecretAtomsAreShownByLengthOnly) {
    Bytes payload;
    LogMask mask;
    const Bytes password{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    push_bytes_atom(payload, Bytes(8, 0xAB));
    push_secret_bytes_atom(payload, password, mask);
    ASSERT_EQ(mask.secret_atoms, std::vector<std::size_t>{9});
    std::vector<std::size_t> offsets;
    auto tokens = decode_tokens(payload, &offsets);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 9}));
    EXPECT_EQ(format_tokens_for_log(*tokens, {1}), "#ABABABABABABABAB <8 bytes> ");
}

TEST(Tokens, StatusTexts) {
    struct Case {
        std::uint64_t code;
        const char* text;
    } cases[] = {
        {0x01, "Drive returned NOT_AUTHORIZED (0x01) \xE2\x80\x94 wrong password or not allowed"},
        {0x03, "Drive returned SP_BUSY (0x03) \xE2\x80\x94 an earlier session is still open on the drive (an "
               "interrupted write?). Shut the computer down completely (Shut down, not Restart), start it again "
               "and retry"},
        {0x0C, "Drive returned INVALID_PARAMETER (0x0C) \xE2\x80\x94 the drive rejected the sign-in. Shut the "
               "computer down completely (Shut down, not Restart), start it again and retry"},
        {0x12, "Drive returned AUTHORITY_LOCKED_OUT (0x12) \xE2\x80\x94 too many failed attempts; power-cycle the "
               "drive (unplug it) and try again"},
        {0x3F, "Drive returned FAIL (0x3F)"},
        {0x40, "Drive returned UNKNOWN (0x40)"},
        {0x0B, "Drive returned UNKNOWN (0x0B)"},
        {0x11, "Drive returned RESPONSE_OVERFLOW (0x11)"},
        {0x123, "Drive returned UNKNOWN (0x123)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_opal_status(c.code), c.text);
    auto e = opal_status_error(1);
    EXPECT_EQ(e.cause().debug(), "OpalStatus(1)");
    EXPECT_TRUE(is_not_authorized(e));
    EXPECT_TRUE(is_not_authorized(opal_status_error(1).add_context("outer")));
    EXPECT_FALSE(is_not_authorized(opal_status_error(12)));
    EXPECT_FALSE(is_not_authorized(ErrorChain::text("x")));
}

}  // namespace
}  // namespace kv
