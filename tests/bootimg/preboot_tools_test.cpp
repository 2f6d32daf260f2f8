// The image as the Debian disk tools read it: gdisk checks the GPT,
// dosfstools and mtools the FAT volume inside the partition.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "bootimg/preboot_image.hpp"
#include "bootimg_support.hpp"
#include "platform/emu/computer.hpp"

namespace kv {
namespace {

using test::quoted;
using test::run_command;

// A GUID as tools print it from its GPT bytes (the first three groups are
// stored little-endian).
std::string guid_text(const std::uint8_t* g) {
    return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", load_le32(g),
                       load_le16(g + 4), load_le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

struct SizeCase {
    const char* name;
    std::size_t loader_length;
    std::uint64_t sectors;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase SIZES[] = {
    {"Smallest64Bytes", 64, 32'768},
    {"StandInLoader", 1024, 32'768},
    {"Last16MiB", 14 * 1'048'576, 32'768},
    {"First17MiB", 14 * 1'048'576 + 1, 34'816},
    {"Last16BitTotal", 32'505'856, 67'584},
    {"First32BitTotal", 32'505'857, 69'632},
    {"Largest48MiB", 49'145'856, 98'304},
};

class PrebootImageTools : public ::testing::TestWithParam<SizeCase> {
protected:
    void SetUp() override {
        for (const char* tool : {"sgdisk", "fsck.fat", "minfo", "mdir", "mcopy"})
            if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        emu::Computer::instance().clear();
        loader = test::loader_of_length(GetParam().loader_length);
        auto r = build_preboot_image(loader);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        image = std::move(*r);
        ASSERT_EQ(image.sectors, GetParam().sectors);
        image_path = folder / "image.img";
        partition_path = folder / "part.img";
        test::write_file(image_path, image.bytes);
        const std::uint64_t first = 2048 * 512, end = (image.sectors - 33) * 512;
        test::write_file(partition_path, ByteView(image.bytes).subspan(first, end - first));
    }
    // Some mtools builds refuse volumes whose size is no multiple of the
    // track length, a floppy-era check that means nothing for a partition.
    test::CommandResult mtools(const std::string& command) {
        return run_command("MTOOLS_SKIP_CHECK=1 " + command);
    }

    test::TempFolder folder;
    Bytes loader;
    PrebootImage image;
    std::filesystem::path image_path, partition_path;
};

TEST_P(PrebootImageTools, SgdiskFindsNoProblems) {
    auto r = run_command("sgdisk -v " + quoted(image_path));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("No problems found."), std::string::npos) << r.output;
}

TEST_P(PrebootImageTools, SgdiskShowsTheEfiSystemPartitionWithVersion4Guids) {
    auto info = run_command("sgdisk -i 1 " + quoted(image_path));
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_NE(info.output.find("Partition GUID code: C12A7328-F81F-11D2-BA4B-00A0C93EC93B (EFI system partition)"),
              std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Partition name: 'Kelvaret Boot'"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find(fmt::format("First sector: 2048 ")), std::string::npos) << info.output;
    EXPECT_NE(info.output.find(fmt::format("Last sector: {} ", image.sectors - 34)), std::string::npos) << info.output;
    const std::regex v4(R"([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info.output, m, std::regex("Partition unique GUID: (\\S+)"))) << info.output;
    EXPECT_TRUE(std::regex_match(m[1].str(), v4)) << m[1];
    EXPECT_EQ(m[1].str(), guid_text(image.bytes.data() + 2 * 512 + 16));

    auto table = run_command("sgdisk -p " + quoted(image_path));
    ASSERT_TRUE(std::regex_search(table.output, m, std::regex("Disk identifier \\(GUID\\): (\\S+)"))) << table.output;
    EXPECT_TRUE(std::regex_match(m[1].str(), v4)) << m[1];
    EXPECT_EQ(m[1].str(), guid_text(image.bytes.data() + 512 + 56));
}

TEST_P(PrebootImageTools, FsckFatAcceptsTheVolume) {
    auto r = run_command("fsck.fat -n " + quoted(partition_path));
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_P(PrebootImageTools, MtoolsReadTheLoaderBack) {
    auto info = mtools("minfo -i " + quoted(partition_path) + " ::");
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_NE(info.output.find("disk type=\"FAT16   \""), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("cluster size: 4 sectors"), std::string::npos) << info.output;

    auto dir = mtools("mdir -i " + quoted(partition_path) + " ::/EFI/BOOT");
    ASSERT_EQ(dir.exit_code, 0) << dir.output;
    EXPECT_TRUE(std::regex_search(dir.output, std::regex(fmt::format(R"(BOOTX64\s+EFI\s+{}\s+2026-01-01)",
                                                                     loader.size()))))
        << dir.output;

    auto out = folder / "out.efi";
    auto copy = mtools("mcopy -n -i " + quoted(partition_path) + " ::/EFI/BOOT/BOOTX64.EFI " + quoted(out));
    ASSERT_EQ(copy.exit_code, 0) << copy.output;
    EXPECT_TRUE(test::read_file(out) == loader);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PrebootImageTools, ::testing::ValuesIn(SIZES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv
