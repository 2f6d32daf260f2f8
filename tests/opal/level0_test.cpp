#include <gtest/gtest.h>

#include "opal/level0.hpp"
#include "support/test_data.hpp"

namespace kv {
namespace {

struct Flags {
    bool supported, enabled, locked, encryption, mbr_enabled, mbr_done;
};

Level0Discovery expect(std::string name, std::uint16_t comid, Flags f,
                       std::optional<std::uint32_t> block_size = std::nullopt) {
    Level0Discovery d;
    d.security_class = std::move(name);
    d.base_comid = comid;
    d.locking_supported = f.supported;
    d.locking_enabled = f.enabled;
    d.locked = f.locked;
    d.media_encryption = f.encryption;
    d.mbr_enabled = f.mbr_enabled;
    d.mbr_done = f.mbr_done;
    d.logical_block_size = block_size;
    return d;
}

TEST(Level0, RealDrives) {
    struct Case {
        const char* file;
        std::size_t size;
        Level0Discovery expected;
    } cases[] = {
        {"samsung-970-evo-plus.hex", 184, expect("Opal 2", 0x1004, {1, 0, 0, 1, 0, 0}, 512)},
        {"samsung-mz1lb1t9hals.hex", 180, expect("Opal 2", 0x1004, {1, 0, 0, 1, 0, 0}, 512)},
        {"samsung-860-evo.hex", 148, expect("Opal 2", 0x1004, {1, 1, 1, 1, 1, 0}, 512)},
        {"sabrent-rocket-4.hex", 112, expect("Pyrite 1", 0x07FE, {1, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        Bytes dump;
        ASSERT_TRUE(test::read_test_data_hex(std::string("level0/") + c.file, dump, c.size));
        auto d = parse_level0_response(dump);
        ASSERT_TRUE(d) << c.file << ": " << d.error().full();
        EXPECT_EQ(*d, c.expected) << c.file;
        // As a drive sends it: padded with zeros to the 2048 bytes asked for.
        dump.resize(2048, 0);
        auto padded = parse_level0_response(dump);
        ASSERT_TRUE(padded);
        EXPECT_EQ(*padded, c.expected) << c.file;
    }
}

struct Feature {
    std::uint16_t code;
    Bytes data;
    int declared = -1;  // the length field when it differs from data.size()
};

Bytes response(const std::vector<Feature>& features, std::optional<std::uint32_t> header_length = std::nullopt) {
    Bytes out(48, 0);
    for (const auto& f : features) {
        out.push_back(std::uint8_t(f.code >> 8));
        out.push_back(std::uint8_t(f.code));
        out.push_back(0x10);
        out.push_back(std::uint8_t(f.declared >= 0 ? f.declared : f.data.size()));
        out.insert(out.end(), f.data.begin(), f.data.end());
    }
    store_be32(out.data(), header_length ? *header_length : std::uint32_t(out.size() - 4));
    return out;
}

Feature ssc(std::uint16_t code, std::uint16_t comid) {
    Bytes data(16, 0);
    store_be16(data.data(), comid);
    return {code, data};
}
Feature locking(std::uint8_t flags) {
    Bytes data(12, 0);
    data[0] = flags;
    return {0x0002, data};
}

Feature geometry(std::uint32_t block_size, std::size_t length = 28) {
    Bytes data(28, 0);
    data[0] = 1;
    store_be32(data.data() + 8, block_size);
    data.resize(length);
    return {0x0003, data};
}

TEST(Level0, GeometryGivesTheLogicalBlockSize) {
    struct Case {
        const char* what;
        std::vector<Feature> features;
        std::optional<std::uint32_t> block_size;
    } cases[] = {
        {"512-byte blocks", {geometry(512)}, 512},
        {"4096-byte blocks", {locking(0x01), geometry(4096), ssc(0x0203, 0x1004)}, 4096},
        {"no Geometry feature", {locking(0x01)}, std::nullopt},
        {"Geometry without LogicalBlockSize", {geometry(4096, 11)}, std::nullopt},
        {"Geometry up to LogicalBlockSize", {geometry(4096, 12)}, 4096},
    };
    for (const auto& c : cases) {
        auto d = parse_level0_response(response(c.features));
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->logical_block_size, c.block_size) << c.what;
    }
    // Cut by the end of data inside LogicalBlockSize: not read.
    auto cut = parse_level0_response(response({geometry(4096)}, 48 + 4 + 10 - 4));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->logical_block_size, std::nullopt);
}

TEST(Level0, ClassChoiceAndFlags) {
    struct Case {
        const char* what;
        std::vector<Feature> features;
        Level0Discovery expected;
    } cases[] = {
        {"Opal 1 then Opal 2", {ssc(0x0200, 0x0100), ssc(0x0203, 0x0200)}, expect("Opal 2", 0x0200, {})},
        {"Opal 2 then Pyrite 2", {ssc(0x0203, 0x0200), ssc(0x0303, 0x0300)}, expect("Opal 2", 0x0200, {})},
        {"Pyrite 1 alone", {ssc(0x0302, 0x07FE)}, expect("Pyrite 1", 0x07FE, {})},
        {"Pyrite 1 after Opalite", {ssc(0x0301, 0x0500), ssc(0x0302, 0x07FE)}, expect("Opalite", 0x0500, {})},
        {"Ruby over Opal 1", {ssc(0x0200, 0x0100), ssc(0x0304, 0x0700)}, expect("Ruby", 0x0700, {})},
        {"equal priority: the first stays", {ssc(0x0203, 0x0200), ssc(0x0203, 0x0300)}, expect("Opal 2", 0x0200, {})},
        {"Enterprise only", {ssc(0x0100, 0x0800)}, expect("Enterprise (not supported)", 0, {})},
        {"Enterprise then Opal 2", {ssc(0x0100, 0x0800), ssc(0x0203, 0x0200)}, expect("Opal 2", 0x0200, {})},
        {"Opal 2 then Enterprise", {ssc(0x0203, 0x0200), ssc(0x0100, 0x0800)}, expect("Opal 2", 0x0200, {})},
        {"Locking 0x17", {locking(0x17)}, expect("none", 0, {1, 1, 1, 0, 1, 0})},
        {"Locking 0x3F, later one wins", {locking(0x3F), locking(0x20)}, expect("none", 0, {0, 0, 0, 0, 0, 1})},
        {"other features are skipped", {{0x0001, Bytes(12, 0xFF)}, {0x0402, Bytes(12, 0xFF)}}, expect("none", 0, {})},
        {"class with 1 data byte is not taken", {{0x0203, Bytes{0x10}}}, expect("none", 0, {})},
        {"Locking with no data", {{0x0002, Bytes{}}}, expect("none", 0, {})},
    };
    for (const auto& c : cases) {
        auto d = parse_level0_response(response(c.features));
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(*d, c.expected) << c.what;
    }
}

TEST(Level0, LengthsAndTruncation) {
    // Header lengths 45 to 47: no descriptor can be read.
    for (std::uint32_t h : {45u, 46u, 47u}) {
        auto d = parse_level0_response(response({locking(0x1F)}, h));
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, Level0Discovery{}) << h;
    }
    // A descriptor cut by the end of data counts only with the bytes before it.
    std::uint32_t header_to_ssc = 48 + 16;
    auto one_byte = parse_level0_response(response({locking(0x01), ssc(0x0203, 0x1004)}, header_to_ssc + 5 - 4));
    ASSERT_TRUE(one_byte);
    EXPECT_EQ(one_byte->security_class, "none");
    EXPECT_TRUE(one_byte->locking_supported);
    auto two_bytes = parse_level0_response(response({locking(0x01), ssc(0x0203, 0x1004)}, header_to_ssc + 6 - 4));
    ASSERT_TRUE(two_bytes);
    EXPECT_EQ(two_bytes->security_class, "Opal 2");
    EXPECT_EQ(two_bytes->base_comid, 0x1004);
    // A header length far beyond what arrived, and a declared length past the buffer.
    auto huge = parse_level0_response(response({ssc(0x0203, 0x1004)}, 0xFFFFFFFF));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->security_class, "Opal 2");
    auto overlong = parse_level0_response(response({Feature{0x0203, Bytes{0x10, 0x04}, 255}}));
    ASSERT_TRUE(overlong);
    EXPECT_EQ(overlong->base_comid, 0x1004);
    // Cut in the middle of a header: that descriptor is not read.
    Bytes partial = response({locking(0x01)});
    partial.insert(partial.end(), {0x02, 0x03});
    store_be32(partial.data(), std::uint32_t(partial.size() - 4));
    auto p = parse_level0_response(partial);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->security_class, "none");
}

TEST(Level0, Errors) {
    struct Case {
        Bytes buffer;
        const char* error;
    } cases[] = {
        {Bytes(47, 0), "Discovery response too short"},
        {Bytes{}, "Discovery response too short"},
        {Bytes(2048, 0), "The drive does not report any TCG features (not a self-encrypting drive)."},
        {response({}, 44), "The drive does not report any TCG features (not a self-encrypting drive)."},
    };
    for (const auto& c : cases) {
        auto d = parse_level0_response(c.buffer);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().full(), c.error);
    }
}

}  // namespace
}  // namespace kv
