#include "bootimg/preboot_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "util/random.hpp"

namespace kv {
namespace {

constexpr std::uint64_t MIB = 1'048'576;
constexpr std::uint64_t SECTORS_PER_MIB = MIB / SECTOR_SIZE;

// GPT: 128 entries of 128 bytes fill 32 sectors behind each header.
constexpr std::uint64_t ENTRY_COUNT = 128;
constexpr std::uint64_t ENTRY_SIZE = 128;
constexpr std::uint64_t ENTRY_ARRAY_BYTES = ENTRY_COUNT * ENTRY_SIZE;
constexpr std::uint64_t ENTRY_ARRAY_SECTORS = ENTRY_ARRAY_BYTES / SECTOR_SIZE;
constexpr std::uint64_t GPT_HEADER_SIZE = 92;
constexpr std::uint64_t FIRST_USABLE_LBA = 2 + ENTRY_ARRAY_SECTORS;  // 34
// The backup array and header take the last 33 sectors, so the volume ends
// 34 sectors before the end and everything in front of LBA 2048 is outside.
constexpr std::uint64_t SECTORS_OUTSIDE_VOLUME = PARTITION_FIRST_LBA + ENTRY_ARRAY_SECTORS + 1;

// FAT16 with clusters of 4 sectors and a 512-entry root directory.
constexpr std::uint64_t CLUSTER_SECTORS = 4;
constexpr std::uint64_t CLUSTER_BYTES = CLUSTER_SECTORS * SECTOR_SIZE;
constexpr std::uint64_t ROOT_DIR_SECTORS = 32;
constexpr std::uint64_t RESERVED_SECTORS = 1;
// Beyond this wanted size the total no longer fits the 16-bit field.
constexpr std::uint64_t FIRST_MIB_WITH_32BIT_TOTAL = 34;
constexpr std::uint16_t FAT_DATE_2026_01_01 = 0x5C21;
constexpr std::uint16_t FAT_END_OF_CHAIN = 0xFFFF;

constexpr std::uint64_t MIN_LOADER_LENGTH = 64;

constexpr std::array<std::uint8_t, 16> EFI_SYSTEM_PARTITION_TYPE = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr std::u16string_view PARTITION_NAME = u"Kelvaret Boot";

using Guid = std::array<std::uint8_t, 16>;

// The image's identifiers, drawn from the system's random source.
struct Identifiers {
    Guid disk_guid{};
    Guid partition_guid{};
    std::array<std::uint8_t, 4> volume_serial{};
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// GPT stores the version in the high nibble of byte 7 (the little-endian
// third group) and the variant in the top bits of byte 8.
Guid make_v4_guid(std::span<const std::uint8_t, 16> random) {
    Guid g;
    std::copy(random.begin(), random.end(), g.begin());
    g[7] = std::uint8_t((g[7] & 0x0F) | 0x40);
    g[8] = std::uint8_t((g[8] & 0x3F) | 0x80);
    return g;
}

Result<Identifiers> draw_identifiers() {
    std::array<std::uint8_t, 36> r{};
    TRY(fill_random(r));
    Identifiers ids;
    ids.disk_guid = make_v4_guid(std::span(r).subspan<0, 16>());
    ids.partition_guid = make_v4_guid(std::span(r).subspan<16, 16>());
    std::copy_n(r.begin() + 32, 4, ids.volume_serial.begin());
    return ids;
}

std::uint32_t gpt_crc32(const std::uint8_t* data, std::size_t length) {
    return std::uint32_t(::crc32(::crc32(0L, Z_NULL, 0), data, uInt(length)));
}

// The clusters that fit the volume behind the boot sector, two FATs of
// fat_sectors and the root directory.
std::uint64_t clusters_for(std::uint64_t volume_sectors, std::uint64_t fat_sectors) {
    std::uint64_t used = RESERVED_SECTORS + ROOT_DIR_SECTORS + 2 * fat_sectors;
    return used >= volume_sectors ? 0 : (volume_sectors - used) / CLUSTER_SECTORS;
}

// The smallest FAT that holds an entry for every cluster and the two
// reserved entries; a larger FAT takes sectors from the clusters.
std::uint64_t smallest_fat_sectors(std::uint64_t volume_sectors) {
    std::uint64_t f = 1;
    while (f * SECTOR_SIZE < 2 * clusters_for(volume_sectors, f) + 4) ++f;
    return f;
}

// ---- Protective MBR and GPT ------------------------------------------------

void write_protective_mbr(std::uint8_t* sector, std::uint64_t sectors) {
    static constexpr std::uint8_t FIXED[8] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF};
    std::uint8_t* entry = sector + 446;
    std::memcpy(entry, FIXED, sizeof FIXED);
    store_le32(entry + 8, 1);
    store_le32(entry + 12, std::uint32_t(sectors - 1));
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

Bytes make_entry_array(const PrebootLayout& layout, const Identifiers& ids) {
    Bytes array(ENTRY_ARRAY_BYTES);
    std::uint8_t* e = array.data();
    std::copy(EFI_SYSTEM_PARTITION_TYPE.begin(), EFI_SYSTEM_PARTITION_TYPE.end(), e);
    std::copy(ids.partition_guid.begin(), ids.partition_guid.end(), e + 16);
    store_le64(e + 32, PARTITION_FIRST_LBA);
    store_le64(e + 40, layout.sectors - FIRST_USABLE_LBA);
    for (std::size_t i = 0; i < PARTITION_NAME.size(); ++i) store_le16(e + 56 + 2 * i, PARTITION_NAME[i]);
    return array;
}

// The fields in which the primary and the backup header differ.
struct GptHeaderPlace {
    std::uint64_t my_lba, alternate_lba, entry_array_lba;
};

void write_gpt_header(std::uint8_t* sector, const GptHeaderPlace& place, const PrebootLayout& layout,
                      const Guid& disk_guid, std::uint32_t array_crc) {
    std::memcpy(sector, "EFI PART", 8);
    store_le32(sector + 8, 0x00010000);
    store_le32(sector + 12, std::uint32_t(GPT_HEADER_SIZE));
    store_le64(sector + 24, place.my_lba);
    store_le64(sector + 32, place.alternate_lba);
    store_le64(sector + 40, FIRST_USABLE_LBA);
    store_le64(sector + 48, layout.sectors - FIRST_USABLE_LBA);
    std::copy(disk_guid.begin(), disk_guid.end(), sector + 56);
    store_le64(sector + 72, place.entry_array_lba);
    store_le32(sector + 80, std::uint32_t(ENTRY_COUNT));
    store_le32(sector + 84, std::uint32_t(ENTRY_SIZE));
    store_le32(sector + 88, array_crc);
    // The header's CRC covers itself with its own field still zero.
    store_le32(sector + 16, gpt_crc32(sector, GPT_HEADER_SIZE));
}

void write_gpt(std::uint8_t* image, const PrebootLayout& layout, const Identifiers& ids) {
    const std::uint64_t last = layout.sectors - 1;
    const std::uint64_t backup_array = last - ENTRY_ARRAY_SECTORS;
    Bytes array = make_entry_array(layout, ids);
    std::uint32_t array_crc = gpt_crc32(array.data(), array.size());
    write_gpt_header(image + SECTOR_SIZE, {1, last, 2}, layout, ids.disk_guid, array_crc);
    std::copy(array.begin(), array.end(), image + 2 * SECTOR_SIZE);
    std::copy(array.begin(), array.end(), image + backup_array * SECTOR_SIZE);
    write_gpt_header(image + last * SECTOR_SIZE, {last, 1, backup_array}, layout, ids.disk_guid, array_crc);
}

// ---- FAT16 volume ----------------------------------------------------------

struct Field {
    std::size_t offset, width;
    std::uint32_t value;
};

void put(std::uint8_t* base, const Field& f) {
    for (std::size_t i = 0; i < f.width; ++i) base[f.offset + i] = std::uint8_t(f.value >> (8 * i));
}

constexpr Field BOOT_SECTOR_FIXED[] = {
    {0, 1, 0xEB}, {1, 1, 0x3C}, {2, 1, 0x90},  // jump over the BPB
    {11, 2, SECTOR_SIZE},      {13, 1, CLUSTER_SECTORS}, {14, 2, RESERVED_SECTORS},
    {16, 1, 2},                // FATs
    {17, 2, 512},              // root directory entries
    {21, 1, 0xF8},             // media: fixed disk
    {24, 2, 63}, {26, 2, 255}, // sectors per track, heads
    {28, 4, PARTITION_FIRST_LBA},
    {36, 1, 0x80}, {38, 1, 0x29},
    {510, 1, 0x55}, {511, 1, 0xAA},
};

struct Text {
    std::size_t offset;
    std::string_view text;
};
constexpr Text BOOT_SECTOR_TEXTS[] = {{3, "KELVARET"}, {43, "KELVARET   "}, {54, "FAT16   "}};

void write_boot_sector(std::uint8_t* sector, const PrebootLayout& layout, const Identifiers& ids) {
    for (const Field& f : BOOT_SECTOR_FIXED) put(sector, f);
    for (const Text& t : BOOT_SECTOR_TEXTS) std::memcpy(sector + t.offset, t.text.data(), t.text.size());
    put(sector, {22, 2, std::uint32_t(layout.fat_sectors)});
    bool big = layout.wanted_mib >= FIRST_MIB_WITH_32BIT_TOTAL;
    put(sector, {big ? 32u : 19u, big ? 4u : 2u, std::uint32_t(layout.volume_sectors)});
    std::copy(ids.volume_serial.begin(), ids.volume_serial.end(), sector + 39);
}

Bytes make_fat(const PrebootLayout& layout) {
    Bytes fat(layout.fat_sectors * SECTOR_SIZE);
    auto set = [&](std::uint64_t entry, std::uint16_t value) { store_le16(fat.data() + 2 * entry, value); };
    set(0, 0xFFF8);  // media byte F8
    set(1, 0xFFFF);  // clean, no errors
    set(2, FAT_END_OF_CHAIN);  // EFI: one cluster
    set(3, FAT_END_OF_CHAIN);  // BOOT: one cluster
    const std::uint64_t last = layout.file_clusters + 3;
    for (std::uint64_t c = 4; c < last; ++c) set(c, std::uint16_t(c + 1));
    set(last, FAT_END_OF_CHAIN);
    return fat;
}

struct DirEntry {
    std::string_view name;  // 8.3, blank-padded
    std::uint8_t attribute;
    std::uint16_t first_cluster;
    bool is_loader;  // the size is the loader's length
};

constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08, ATTR_DIRECTORY = 0x10, ATTR_ARCHIVE = 0x20;
constexpr std::uint16_t EFI_CLUSTER = 2, BOOT_CLUSTER = 3, LOADER_CLUSTER = 4;

constexpr DirEntry ROOT_ENTRIES[] = {
    {"KELVARET   ", ATTR_VOLUME_LABEL, 0, false},
    {"EFI        ", ATTR_DIRECTORY, EFI_CLUSTER, false},
};
constexpr DirEntry EFI_ENTRIES[] = {
    {".          ", ATTR_DIRECTORY, EFI_CLUSTER, false},
    {"..         ", ATTR_DIRECTORY, 0, false},  // 0 names the root
    {"BOOT       ", ATTR_DIRECTORY, BOOT_CLUSTER, false},
};
constexpr DirEntry BOOT_ENTRIES[] = {
    {".          ", ATTR_DIRECTORY, BOOT_CLUSTER, false},
    {"..         ", ATTR_DIRECTORY, EFI_CLUSTER, false},
    {"BOOTX64 EFI", ATTR_ARCHIVE, LOADER_CLUSTER, true},
};

void write_directory(std::uint8_t* at, std::span<const DirEntry> entries, std::uint32_t loader_length) {
    for (const DirEntry& d : entries) {
        std::memcpy(at, d.name.data(), 11);
        at[11] = d.attribute;
        store_le16(at + 16, FAT_DATE_2026_01_01);  // creation
        store_le16(at + 18, FAT_DATE_2026_01_01);  // last access
        store_le16(at + 24, FAT_DATE_2026_01_01);  // write
        store_le16(at + 26, d.first_cluster);
        store_le32(at + 28, d.is_loader ? loader_length : 0);
        at += 32;
    }
}

void write_volume(std::uint8_t* volume, const PrebootLayout& layout, const Identifiers& ids, ByteView loader) {
    auto sector = [&](std::uint64_t k) { return volume + k * SECTOR_SIZE; };
    const std::uint64_t fats = RESERVED_SECTORS;
    const std::uint64_t root = fats + 2 * layout.fat_sectors;
    const std::uint64_t data = root + ROOT_DIR_SECTORS;
    auto cluster = [&](std::uint64_t c) { return sector(data + (c - 2) * CLUSTER_SECTORS); };

    write_boot_sector(sector(0), layout, ids);
    Bytes fat = make_fat(layout);
    std::copy(fat.begin(), fat.end(), sector(fats));
    std::copy(fat.begin(), fat.end(), sector(fats + layout.fat_sectors));
    const auto length = std::uint32_t(loader.size());
    write_directory(sector(root), ROOT_ENTRIES, length);
    write_directory(cluster(EFI_CLUSTER), EFI_ENTRIES, length);
    write_directory(cluster(BOOT_CLUSTER), BOOT_ENTRIES, length);
    std::copy(loader.begin(), loader.end(), cluster(LOADER_CLUSTER));
}

}  // namespace

PrebootLayout compute_preboot_layout(std::uint64_t loader_length) {
    PrebootLayout l;
    l.wanted_mib = ceil_div(loader_length, MIB) + 2;
    l.sectors = std::clamp(l.wanted_mib * SECTORS_PER_MIB, MIN_IMAGE_SECTORS, MAX_IMAGE_SECTORS);
    l.volume_sectors = l.sectors - SECTORS_OUTSIDE_VOLUME;
    l.fat_sectors = smallest_fat_sectors(l.volume_sectors);
    l.clusters = clusters_for(l.volume_sectors, l.fat_sectors);
    l.file_clusters = ceil_div(loader_length, CLUSTER_BYTES);
    return l;
}

Result<PrebootImage> build_preboot_image(ByteView loader) {
    Identifiers ids = TRY(draw_identifiers());
    if (loader.size() < MIN_LOADER_LENGTH || loader[0] != 'M' || loader[1] != 'Z')
        return fail(LOADER_NOT_VALID_TEXT);
    PrebootLayout layout = compute_preboot_layout(loader.size());
    // The directories take clusters 2 and 3, the file 4 to n + 3.
    if (layout.file_clusters + 2 >= layout.clusters)
        return fail(fmt::format(fmt::runtime(LOADER_TOO_LARGE_TEXT), loader.size()));

    PrebootImage image{Bytes(layout.sectors * SECTOR_SIZE), layout.sectors};
    std::uint8_t* base = image.bytes.data();
    write_protective_mbr(base, layout.sectors);
    write_gpt(base, layout, ids);
    write_volume(base + PARTITION_FIRST_LBA * SECTOR_SIZE, layout, ids, loader);
    return image;
}

}  // namespace kv
