#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string_view>

#include "bootimg/preboot_image.hpp"
#include "bootimg_support.hpp"
#include "platform/emu/computer.hpp"

namespace kv {
namespace {

using test::loader_of_length;

constexpr std::uint64_t MIB = 1'048'576;
constexpr std::size_t VOLUME_BASE = 2048 * 512;

struct LayoutCase {
    std::uint64_t length;
    std::uint64_t m, s, v, f, c, n;
};

// Each row is a size where the rules change: the 16 MiB floor, the last
// 16-bit total, the first 32-bit total and the 48 MiB ceiling.
const LayoutCase LAYOUTS[] = {
    {64, 3, 32'768, 30'687, 30, 7'648, 1},
    {1'048'576, 3, 32'768, 30'687, 30, 7'648, 512},
    {1'048'577, 4, 32'768, 30'687, 30, 7'648, 513},
    {14 * MIB, 16, 32'768, 30'687, 30, 7'648, 7'168},
    {14 * MIB + 1, 17, 34'816, 32'735, 32, 8'159, 7'169},
    {32'505'856, 33, 67'584, 65'503, 64, 16'335, 15'872},
    {32'505'857, 34, 69'632, 67'551, 66, 16'846, 15'873},
    {47'185'921, 48, 98'304, 96'223, 94, 24'000, 23'041},
    {49'145'856, 49, 98'304, 96'223, 94, 24'000, 23'997},
};

TEST(PrebootLayout, SizesFollowTheLoaderLength) {
    for (const auto& c : LAYOUTS) {
        SCOPED_TRACE(c.length);
        PrebootLayout l = compute_preboot_layout(c.length);
        EXPECT_EQ(l.wanted_mib, c.m);
        EXPECT_EQ(l.sectors, c.s);
        EXPECT_EQ(l.volume_sectors, c.v);
        EXPECT_EQ(l.fat_sectors, c.f);
        EXPECT_EQ(l.clusters, c.c);
        EXPECT_EQ(l.file_clusters, c.n);
        // The FAT holds every cluster, and one sector less would not.
        EXPECT_GE(l.fat_sectors * 512, 2 * l.clusters + 4);
        EXPECT_LT((l.fat_sectors - 1) * 512, 2 * ((l.volume_sectors - 33 - 2 * (l.fat_sectors - 1)) / 4) + 4);
    }
}

TEST(PrebootImage, RefusesWhatIsNoEfiApplicationOrDoesNotFit) {
    Bytes short_mz = loader_of_length(63);
    Bytes not_mz = loader_of_length(64);
    not_mz[1] = 'X';
    Bytes zm = loader_of_length(64);
    std::swap(zm[0], zm[1]);
    for (const Bytes& loader : {Bytes{}, short_mz, not_mz, zm}) {
        auto r = build_preboot_image(loader);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), "BOOTX64.EFI is not a valid EFI application.");
    }
    auto too_large = build_preboot_image(loader_of_length(49'145'857));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().full(), "BOOTX64.EFI is too large for the pre-boot image (49145857 bytes).");
}

TEST(PrebootImage, FailsWithInternalErrorWithoutRandomBytes) {
    auto& computer = emu::Computer::instance();
    computer.clear();
    computer.fail_gen_random = 1;
    computer.fail_rtl_gen_random = 1;
    auto r = build_preboot_image(loader_of_length(64));
    computer.clear();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "Internal error.");
}

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) { return std::uint32_t(::crc32(0, p, uInt(n))); }

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

class SmallImage : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        loader = loader_of_length(64);
        auto r = build_preboot_image(loader);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        image = std::move(*r);
    }
    const std::uint8_t* lba(std::uint64_t n) const { return image.bytes.data() + n * 512; }
    const std::uint8_t* volume_sector(std::uint64_t k) const { return image.bytes.data() + VOLUME_BASE + k * 512; }

    Bytes loader;
    PrebootImage image;
};

TEST_F(SmallImage, IsSixteenMebibytes) {
    EXPECT_EQ(image.sectors, 32'768u);
    EXPECT_EQ(image.bytes.size(), 32'768u * 512);
}

TEST_F(SmallImage, ProtectiveMbrCoversTheDisk) {
    const std::uint8_t expected[16] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF,
                                       0x01, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(lba(0) + 446, expected, 16), 0);
    EXPECT_TRUE(all_zero(lba(0), 446));
    EXPECT_TRUE(all_zero(lba(0) + 462, 48));
    EXPECT_EQ(lba(0)[510], 0x55);
    EXPECT_EQ(lba(0)[511], 0xAA);
}

TEST_F(SmallImage, GptHeadersPointAtEachOtherAndCarryTheirCrcs) {
    struct Place { std::uint64_t at, alternate, array; };
    const Place places[] = {{1, 32'767, 2}, {32'767, 1, 32'735}};
    const std::uint32_t array_crc = crc_of(lba(2), 16'384);
    EXPECT_EQ(std::memcmp(lba(2), lba(32'735), 16'384), 0);
    for (const Place& p : places) {
        SCOPED_TRACE(p.at);
        const std::uint8_t* h = lba(p.at);
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(h), 8), "EFI PART");
        EXPECT_EQ(load_le32(h + 8), 0x00010000u);
        EXPECT_EQ(load_le32(h + 12), 92u);
        EXPECT_EQ(load_le32(h + 20), 0u);
        EXPECT_EQ(load_le64(h + 24), p.at);
        EXPECT_EQ(load_le64(h + 32), p.alternate);
        EXPECT_EQ(load_le64(h + 40), 34u);
        EXPECT_EQ(load_le64(h + 48), 32'734u);
        EXPECT_EQ(std::memcmp(h + 56, lba(1) + 56, 16), 0);  // one disk GUID
        EXPECT_EQ(load_le64(h + 72), p.array);
        EXPECT_EQ(load_le32(h + 80), 128u);
        EXPECT_EQ(load_le32(h + 84), 128u);
        EXPECT_EQ(load_le32(h + 88), array_crc);
        Bytes header(h, h + 92);
        store_le32(header.data() + 16, 0);
        EXPECT_EQ(load_le32(h + 16), crc_of(header.data(), 92));
        EXPECT_TRUE(all_zero(h + 92, 420));
    }
}

TEST_F(SmallImage, OnePartitionEntryForTheEfiSystemPartition) {
    const std::uint8_t* e = lba(2);
    const std::uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                  0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(std::memcmp(e, esp, 16), 0);
    EXPECT_EQ(load_le64(e + 32), 2048u);
    EXPECT_EQ(load_le64(e + 40), 32'734u);
    EXPECT_EQ(load_le64(e + 48), 0u);
    const char name[] = "Kelvaret Boot";
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(load_le16(e + 56 + 2 * i), name[i]);
    EXPECT_TRUE(all_zero(e + 56 + 26, 72 - 26));
    EXPECT_TRUE(all_zero(e + 128, 127 * 128));
}

TEST_F(SmallImage, BootSectorDescribesTheVolume) {
    const std::uint8_t* b = volume_sector(0);
    const std::uint8_t jump[3] = {0xEB, 0x3C, 0x90};
    EXPECT_EQ(std::memcmp(b, jump, 3), 0);
    auto text = [&](std::size_t at, std::size_t n) { return std::string(reinterpret_cast<const char*>(b + at), n); };
    EXPECT_EQ(text(3, 8), "KELVARET");
    EXPECT_EQ(text(43, 11), "KELVARET   ");
    EXPECT_EQ(text(54, 8), "FAT16   ");
    struct Field { std::size_t offset, width; std::uint32_t value; };
    const Field fields[] = {
        {11, 2, 512}, {13, 1, 4}, {14, 2, 1}, {16, 1, 2}, {17, 2, 512}, {19, 2, 30'687},
        {21, 1, 0xF8}, {22, 2, 30}, {24, 2, 63}, {26, 2, 255}, {28, 4, 2048}, {32, 4, 0},
        {36, 1, 0x80}, {37, 1, 0}, {38, 1, 0x29}, {510, 1, 0x55}, {511, 1, 0xAA},
    };
    for (const Field& f : fields) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < f.width; ++i) v |= std::uint32_t(b[f.offset + i]) << (8 * i);
        EXPECT_EQ(v, f.value) << "offset " << f.offset;
    }
    EXPECT_TRUE(all_zero(b + 62, 448));
}

TEST_F(SmallImage, FatsChainTheDirectoriesAndTheOneClusterFile) {
    const std::uint8_t* fat1 = volume_sector(1);
    EXPECT_EQ(std::memcmp(fat1, volume_sector(31), 30 * 512), 0);
    const std::uint16_t head[] = {0xFFF8, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(load_le16(fat1 + 2 * i), head[i]) << i;
    EXPECT_TRUE(all_zero(fat1 + 10, 30 * 512 - 10));
}

struct ExpectedEntry {
    std::string_view name;
    std::uint8_t attribute;
    std::uint16_t cluster;
    std::uint32_t size;
};

void expect_directory(const std::uint8_t* at, std::initializer_list<ExpectedEntry> entries, std::size_t bytes) {
    for (const ExpectedEntry& e : entries) {
        SCOPED_TRACE(std::string(e.name));
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(at), 11), e.name);
        EXPECT_EQ(at[11], e.attribute);
        EXPECT_TRUE(all_zero(at + 12, 4));  // NTRes, tenths, creation time
        EXPECT_EQ(load_le16(at + 16), 0x5C21);
        EXPECT_EQ(load_le16(at + 18), 0x5C21);
        EXPECT_EQ(load_le16(at + 20), 0);
        EXPECT_EQ(load_le16(at + 22), 0);
        EXPECT_EQ(load_le16(at + 24), 0x5C21);
        EXPECT_EQ(load_le16(at + 26), e.cluster);
        EXPECT_EQ(load_le32(at + 28), e.size);
        at += 32;
        bytes -= 32;
    }
    EXPECT_TRUE(all_zero(at, bytes));
}

TEST_F(SmallImage, DirectoriesLeadToEfiBootBootx64) {
    expect_directory(volume_sector(61), {{"KELVARET   ", 0x08, 0, 0}, {"EFI        ", 0x10, 2, 0}}, 32 * 512);
    expect_directory(volume_sector(93),
                     {{".          ", 0x10, 2, 0}, {"..         ", 0x10, 0, 0}, {"BOOT       ", 0x10, 3, 0}}, 2048);
    expect_directory(volume_sector(97),
                     {{".          ", 0x10, 3, 0}, {"..         ", 0x10, 2, 0}, {"BOOTX64 EFI", 0x20, 4, 64}}, 2048);
    EXPECT_EQ(std::memcmp(volume_sector(101), loader.data(), 64), 0);
    EXPECT_TRUE(all_zero(volume_sector(101) + 64, 2048 - 64));
}

TEST_F(SmallImage, EveryOtherByteIsZero) {
    struct Region { std::uint64_t first_lba, sectors; };
    const Region written[] = {
        {0, 34},                  // MBR, primary header and array
        {2048, 1 + 60 + 32 + 12}, // boot sector, FATs, root, EFI, BOOT, the file's cluster
        {32'735, 33},             // backup array and header
    };
    Bytes rest = image.bytes;
    for (const Region& r : written) std::memset(rest.data() + r.first_lba * 512, 0, r.sectors * 512);
    EXPECT_TRUE(all_zero(rest.data(), rest.size()));
}

TEST(PrebootImage, LargeImagesUseThe32BitTotalAndChainEveryCluster) {
    emu::Computer::instance().clear();
    Bytes loader = loader_of_length(32'505'857);
    auto r = build_preboot_image(loader);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    const std::uint8_t* b = r->bytes.data() + VOLUME_BASE;
    EXPECT_EQ(r->sectors, 69'632u);
    EXPECT_EQ(load_le16(b + 19), 0);
    EXPECT_EQ(load_le32(b + 32), 67'551u);
    EXPECT_EQ(load_le16(b + 22), 66);
    const std::uint8_t* fat = b + 512;
    const std::uint64_t n = 15'873;
    for (std::uint64_t c = 4; c < n + 3; ++c) ASSERT_EQ(load_le16(fat + 2 * c), c + 1) << c;
    EXPECT_EQ(load_le16(fat + 2 * (n + 3)), 0xFFFF);
    EXPECT_EQ(load_le16(fat + 2 * (n + 4)), 0);
    const std::uint8_t* file = b + (33 + 2 * 66 + 8) * 512;
    EXPECT_EQ(std::memcmp(file, loader.data(), loader.size()), 0);
}

TEST(PrebootImage, LargestAcceptedLoaderFillsA48MebibyteImage) {
    emu::Computer::instance().clear();
    auto r = build_preboot_image(loader_of_length(49'145'856));
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->sectors, 98'304u);
    EXPECT_EQ(r->bytes.size(), 48 * MIB);
}

bool is_v4_guid(const std::uint8_t* g) { return (g[7] & 0xF0) == 0x40 && (g[8] & 0xC0) == 0x80; }

// Two builds of one loader differ only in the GUIDs, the volume serial and
// the CRCs that cover them; the GUIDs are version 4, variant 1.
TEST(PrebootImage, BuildsDifferOnlyInTheirIdentifiers) {
    emu::Computer::instance().clear();
    Bytes loader = loader_of_length(5000);
    auto first = build_preboot_image(loader);
    ASSERT_TRUE(first.has_value());
    const std::uint64_t last = first->sectors - 1, backup_array = last - 32;
    struct Range { std::size_t from, length; };
    const Range identifiers[] = {
        {512 + 16, 4}, {512 + 56, 16}, {512 + 88, 4},                           // primary header
        {2 * 512 + 16, 16},                                                     // primary entry 0
        {backup_array * 512 + 16, 16},                                          // backup entry 0
        {last * 512 + 16, 4}, {last * 512 + 56, 16}, {last * 512 + 88, 4},      // backup header
        {VOLUME_BASE + 39, 4},                                                  // volume serial
    };
    for (int i = 0; i < 8; ++i) {
        auto next = build_preboot_image(loader);
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(is_v4_guid(next->bytes.data() + 512 + 56));
        EXPECT_TRUE(is_v4_guid(next->bytes.data() + 2 * 512 + 16));
        Bytes a = first->bytes, b = next->bytes;
        EXPECT_NE(std::memcmp(a.data() + 512 + 56, b.data() + 512 + 56, 16), 0);
        for (const Range& r : identifiers) {
            std::memset(a.data() + r.from, 0, r.length);
            std::memset(b.data() + r.from, 0, r.length);
        }
        EXPECT_TRUE(a == b);
    }
}

}  // namespace
}  // namespace kv
