#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <regex>
#include <string>

#include "binding/binding.hpp"

namespace kv {
namespace {

KeyEntry entry(std::string name, std::string nonce = "bm9uY2Vub25jZQ==") {
    return KeyEntry{std::move(name), "2026-03-01T10:00:00", "Y3JlZA==", "c2FsdA==", std::move(nonce),
                    "dGFn", "d3JhcHBlZA=="};
}

Binding sample() {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = "0123456789abcdef0123456789abcdef";
    b.model = "Example SSD 870 EVO";
    b.serial = "S1234";
    b.size = 500107862016;
    b.created = "2026-03-01T09:59:58";
    b.rpId = RELYING_PARTY_ID;
    b.keys = {entry("Key \"one\" \\ \t é"), entry("second")};
    return b;
}

std::string damaged(std::string_view text) {
    auto r = parse_binding_json(text);
    if (r) return "(parsed)";
    return r.error().full();
}

TEST(BindingJson, PrettyLayout) {
    Binding b = sample();
    b.keys.resize(1);
    b.keys[0].name = "a\"b\\c\td\x01\x7f/é";
    EXPECT_EQ(serialize_binding_pretty(b),
              "{\n"
              "  \"format\": \"kelvaret/1\",\n"
              "  \"driveId\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"model\": \"Example SSD 870 EVO\",\n"
              "  \"serial\": \"S1234\",\n"
              "  \"size\": 500107862016,\n"
              "  \"created\": \"2026-03-01T09:59:58\",\n"
              "  \"rpId\": \"kelvaret.local\",\n"
              "  \"keys\": [\n"
              "    {\n"
              "      \"name\": \"a\\\"b\\\\c\\td\\u0001\x7f/é\",\n"
              "      \"created\": \"2026-03-01T10:00:00\",\n"
              "      \"credId\": \"Y3JlZA==\",\n"
              "      \"salt\": \"c2FsdA==\",\n"
              "      \"nonce\": \"bm9uY2Vub25jZQ==\",\n"
              "      \"tag\": \"dGFn\",\n"
              "      \"wrapped\": \"d3JhcHBlZA==\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(BindingJson, EmptyKeysAndSizeBounds) {
    Binding b = sample();
    b.keys.clear();
    b.size = 0;
    std::string pretty = serialize_binding_pretty(b);
    std::string compact = serialize_binding_compact(b);
    EXPECT_NE(pretty.find("\n  \"size\": 0,\n"), std::string::npos);
    EXPECT_TRUE(pretty.ends_with("\n  \"keys\": []\n}"));
    EXPECT_TRUE(compact.ends_with("\"size\":0,\"created\":\"2026-03-01T09:59:58\",\"rpId\":\"kelvaret.local\",\"keys\":[]}"));
    EXPECT_EQ(*parse_binding_json(pretty), b);
    EXPECT_EQ(*parse_binding_json(compact), b);
    b.size = 18446744073709551615ull;
    EXPECT_NE(serialize_binding_compact(b).find("\"size\":18446744073709551615,"), std::string::npos);
    EXPECT_EQ(parse_binding_json(serialize_binding_compact(b))->size, 18446744073709551615ull);
}

TEST(BindingJson, RoundTripsOfBothWriters) {
    Binding b = sample();
    Binding from_pretty = *parse_binding_json(serialize_binding_pretty(b));
    Binding from_compact = *parse_binding_json(serialize_binding_compact(b));
    EXPECT_EQ(from_pretty, b);
    EXPECT_EQ(from_compact, from_pretty);
    EXPECT_EQ(from_pretty.keys[0].name, "Key \"one\" \\ \t é");
    EXPECT_EQ(serialize_binding_pretty(from_compact), serialize_binding_pretty(b));
    EXPECT_EQ(serialize_binding_compact(from_pretty), serialize_binding_compact(b));
}

// Python's json module as an independent writer of the same record.
TEST(BindingJson, WritersMatchPython) {
    for (bool with_keys : {true, false}) {
        Binding b = sample();
        b.keys[0].name += std::string("\x01\x1f\x7f\b\f\n\r/\0", 9);
        if (!with_keys) b.keys.clear();
        auto dir = std::filesystem::temp_directory_path() / ("kv_json_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + std::to_string(with_keys));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "in.json", std::ios::binary) << serialize_binding_compact(b);
        std::string cmd = "python3 -c 'import json,sys\n"
                          "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                          "open(sys.argv[2],\"w\",encoding=\"utf-8\",newline=\"\").write(json.dumps(d,indent=2,separators=(\",\", \": \"),ensure_ascii=False))\n"
                          "open(sys.argv[3],\"w\",encoding=\"utf-8\",newline=\"\").write(json.dumps(d,separators=(\",\",\":\"),ensure_ascii=False))' " +
                          (dir / "in.json").string() + " " + (dir / "pretty.json").string() + " " +
                          (dir / "compact.json").string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto slurp = [](const std::filesystem::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        EXPECT_EQ(slurp(dir / "pretty.json"), serialize_binding_pretty(b));
        EXPECT_EQ(slurp(dir / "compact.json"), serialize_binding_compact(b));
        std::filesystem::remove_all(dir);
    }
}

TEST(BindingJson, AcceptedForms) {
    Binding b = sample();
    b.keys.resize(1);
    const std::string k = R"({"name":"Key \"one\" \\ \t é","created":"2026-03-01T10:00:00","credId":"Y3JlZA==","salt":"c2FsdA==","nonce":"bm9uY2Vub25jZQ==","tag":"dGFn","wrapped":"d3JhcHBlZA=="})";
    const std::string k_array = R"(["Key \"one\" \\ \t é","2026-03-01T10:00:00","Y3JlZA==","c2FsdA==","bm9uY2Vub25jZQ==","dGFn","d3JhcHBlZA=="])";
    const std::string head = R"("kelvaret/1","0123456789abcdef0123456789abcdef","Example SSD 870 EVO","S1234",500107862016,"2026-03-01T09:59:58","kelvaret.local")";
    const std::string forms[] = {
        // reverse order, with unknown members of every kind
        R"({"keys":[)" + k + R"(],"rpId":"kelvaret.local","created":"2026-03-01T09:59:58","size":500107862016,)"
        R"("serial":"S1234","model":"Example SSD 870 EVO","driveId":"0123456789abcdef0123456789abcdef","format":"kelvaret/1"})",
        R"({"extra":{"a":[1,-2.5e-3,true,false,null,"\ud800",{}],"b":{}},"format":"kelvaret/1","driveId":"0123456789abcdef0123456789abcdef","model":"Example SSD 870 EVO","serial":"S1234","size":500107862016,"created":"2026-03-01T09:59:58","rpId":"kelvaret.local","keys":[)" + k_array + "]}",
        "[" + head + ",[" + k + "]]",
        " \t\r\n" + serialize_binding_pretty(b) + "\n   ",
    };
    for (const auto& text : forms) {
        auto r = parse_binding_json(text);
        ASSERT_TRUE(r) << text << "\n" << r.error().full();
        EXPECT_EQ(*r, b) << text;
    }
}

TEST(BindingJson, FormatMustMatchExactly) {
    for (std::string format : {"kelvaret/2", "Kelvaret/1", " kelvaret/1"}) {
        Binding b = sample();
        b.format = format;
        auto r = parse_binding_json(serialize_binding_pretty(b));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Unknown binding format \"" + format + "\"");
        EXPECT_TRUE(r.error().contexts().empty());
    }
}

TEST(BindingJson, EqualityLooksAtEveryKeyField) {
    Binding a = sample(), b = sample();
    b.keys[1].nonce = "b3RoZXI=";
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(compare_key_entries(a.keys, b.keys));
    EXPECT_TRUE(compare_key_entries(a.keys, clone_binding(a).keys));
}

struct Case {
    std::string text;
    std::string message;
};

TEST(BindingJson, ReaderMessages) {
    const std::string full7 = R"(["kelvaret/1","a","m","s",0,"c","r"])";
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct Binding at line 1 column 1"},
        {"-7", "invalid type: integer `-7`, expected struct Binding at line 1 column 2"},
        {"null", "invalid type: null, expected struct Binding at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Binding at line 1 column 4"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Binding at line 1 column 3"},
        {"1e300", "invalid type: floating point `1e300`, expected struct Binding at line 1 column 5"},
        {"0.00001", "invalid type: floating point `0.00001`, expected struct Binding at line 1 column 7"},
        {"\"a\\\"\\u0001\"", "invalid type: string \"a\\\"\\u{1}\", expected struct Binding at line 1 column 11"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{1", "key must be a string at line 1 column 2"},
        {"{\"format\"", "EOF while parsing an object at line 1 column 9"},
        {"{\"format\" 1", "expected `:` at line 1 column 11"},
        {"{\"format\":", "EOF while parsing a value at line 1 column 10"},
        {"{\"format\":\"kelvaret/1\",}", "trailing comma at line 1 column 24"},
        {"{\"format\":\"kelvaret/1\" \"x\"", "expected `,` or `}` at line 1 column 24"},
        {"{\"format\":\"kelvaret/1\"}", "missing field `driveId` at line 1 column 23"},
        {"{\"keys\":[],\"keys\":[]}", "duplicate field `keys` at line 1 column 17"},
        {R"({"format":"","driveId":"","model":"","serial":"","created":"","keys":[]})",
         "missing field `size` at line 1 column 72"},
        {full7, "invalid length 7, expected struct Binding with 8 elements at line 1 column 36"},
        {"[\"a\" \"b\"]", "expected `,` or `]` at line 1 column 6"},
        {"{\"format\":\"a\\qb\"}", "invalid escape at line 1 column 14"},
        {"{\"format\":\"\\u12\"}", "invalid escape at line 1 column 17"},
        {"{\"format\":\"\\u12", "EOF while parsing a string at line 1 column 15"},
        {"{\"format\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 18"},
        {"{\"format\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 17"},
        {"{\"format\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 23"},
        {"{\"format\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
        {"{\"format\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 15"},
        {"{\"format\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"{\"format\":\"abc", "EOF while parsing a string at line 1 column 14"},
        {"{\"format\":tru}", "expected ident at line 1 column 14"},
        {"{\"model\":5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"{\"model\":[]}", "invalid type: sequence, expected a string at line 1 column 9"},
        {"{\"size\":\"5\"}", "invalid type: string \"5\", expected u64 at line 1 column 11"},
        {"{\"size\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        {"{\"size\":-9223372036854775808}", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 28"},
        {"{\"size\":-9223372036854775809}", "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 28"},
        {"{\"size\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
        {"{\"size\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
        {"{\"size\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
        {"{\"size\":18446744073709551616}", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
        {"{\"size\":1e400}", "number out of range at line 1 column 13"},
        {"{\"size\":-}", "invalid number at line 1 column 10"},
        {"{\"size\":1.}", "invalid number at line 1 column 11"},
        {"{\"size\":1.", "EOF while parsing a value at line 1 column 10"},
        {"{\"size\":01}", "invalid number at line 1 column 10"},
        {"{\"size\":true}", "invalid type: boolean `true`, expected u64 at line 1 column 12"},
        {"{\"keys\":{}}", "invalid type: map, expected a sequence at line 1 column 8"},
        {"{\"keys\":[5]}", "invalid type: integer `5`, expected struct KeyEntry at line 1 column 10"},
        {"{\"keys\":[,]}", "expected value at line 1 column 10"},
        {"{\"keys\":[{}]}", "missing field `name` at line 1 column 11"},
        {"{\"keys\":[{\"tag\":\"\",\"tag\":\"\"}]}", "duplicate field `tag` at line 1 column 24"},
        {"{\"keys\":[[\"n\"]]}", "invalid length 1, expected struct KeyEntry with 7 elements at line 1 column 14"},
        {"{\"keys\":[],}", "trailing comma at line 1 column 12"},
        {"{\"keys\":[] \"x\"}", "expected `,` or `}` at line 1 column 12"},
        {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"\xc3\xa9\":1 2}", "expected `,` or `}` at line 1 column 9"},  // columns count bytes
        {"{\"x\":[1,]}", "expected value at line 1 column 9"},
        {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
        {"{\"x\":{1:2}}", "key must be a string at line 1 column 7"},
        {"{\"x\":01}", "invalid number at line 1 column 7"},
        {"{\"x\":\"\\x\"}", "invalid escape at line 1 column 8"},
        {"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"x\":[[", "EOF while parsing a list at line 1 column 7"},
        {"{\n  \"format\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 13"},
        {full7.substr(0, full7.size() - 1) + ",[],\"z\"]", "trailing characters at line 1 column 40"},
        {full7.substr(0, full7.size() - 1) + ",[],]", "trailing comma at line 1 column 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(damaged(c.text), "The binding is damaged: " + c.message) << c.text;
}

TEST(BindingJson, TrailingText) {
    std::string text = serialize_binding_compact(sample());
    EXPECT_TRUE(parse_binding_json(text + "\n   "));
    EXPECT_EQ(damaged(text + "{}"),
              "The binding is damaged: trailing characters at line 1 column " + std::to_string(text.size() + 1));
    std::string pretty = serialize_binding_pretty(sample());
    auto lines = std::count(pretty.begin(), pretty.end(), '\n') + 1;
    EXPECT_EQ(damaged(pretty + " x"),
              "The binding is damaged: trailing characters at line " + std::to_string(lines) + " column 3");
}

TEST(BindingJson, NestingLimit) {
    std::string rest = serialize_binding_compact(sample()).substr(1);
    std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "," + rest;
    EXPECT_TRUE(parse_binding_json(ok)) << damaged(ok);
    std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "," + rest;
    EXPECT_EQ(damaged(deep), "The binding is damaged: recursion limit exceeded at line 1 column 132");
}

TEST(BindingJson, HugeInputsStopEarly) {
    std::string brackets(100u << 20, '[');
    EXPECT_EQ(damaged(brackets), "The binding is damaged: invalid type: sequence, expected a string at line 1 column 1");
    brackets.replace(0, 5, "{\"x\":");
    EXPECT_EQ(damaged(brackets), "The binding is damaged: recursion limit exceeded at line 1 column 132");
    std::string objects = "{\"x\":";
    for (int i = 0; i < 1000000; ++i) objects += "{\"a\":";
    EXPECT_EQ(damaged(objects), "The binding is damaged: recursion limit exceeded at line 1 column 636");
}

TEST(BindingJson, FuzzedTextsFailCleanly) {
    const std::string base = serialize_binding_pretty(sample());
    const std::regex tail(".* at line [0-9]+ column [0-9]+");
    std::mt19937 rng(1234);
    const std::string alphabet = "{}[]\",:\\u0123456789.eE+-tfn \n\x01\xff\xc3\xa9";
    for (int i = 0; i < 4000; ++i) {
        std::string t = base;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits && !t.empty(); ++e) {
            std::size_t at = rng() % t.size();
            switch (rng() % 4) {
            case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
            case 1: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            case 2: t.erase(at, 1 + rng() % 8); break;
            default: t.resize(at); break;
            }
        }
        auto r = parse_binding_json(t);
        if (r) continue;
        const ErrorChain& err = r.error();
        if (err.contexts().empty()) {
            EXPECT_TRUE(err.full().starts_with("Unknown binding format \"")) << err.full();
            continue;
        }
        ASSERT_EQ(err.contexts().size(), 1u);
        EXPECT_EQ(err.contexts()[0], "The binding is damaged");
        EXPECT_TRUE(std::regex_match(err.cause_message(), tail)) << err.cause_message();
    }
}

}  // namespace
}  // namespace kv
