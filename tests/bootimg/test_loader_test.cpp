#include <gtest/gtest.h>

#include <cstring>

#include "bootimg/test_loader.hpp"
#include "bootimg_support.hpp"

namespace kv {
namespace {

TEST(TestBootLoader, IsAPe32PlusEfiApplication) {
    Bytes pe = make_test_boot_loader();
    ASSERT_GE(pe.size(), 1024u);
    EXPECT_EQ(pe[0], 'M');
    EXPECT_EQ(pe[1], 'Z');
    const std::uint32_t nt = load_le32(pe.data() + 0x3C);
    EXPECT_EQ(std::string(pe.begin() + nt, pe.begin() + nt + 4), std::string("PE\0\0", 4));
    const std::uint8_t* coff = pe.data() + nt + 4;
    EXPECT_EQ(load_le16(coff), 0x8664);
    EXPECT_EQ(load_le16(coff + 2), 1);  // one section
    const std::uint8_t* opt = coff + 20;
    EXPECT_EQ(load_le16(opt), 0x20B);
    EXPECT_EQ(load_le16(opt + 68), 10);  // EFI_APPLICATION
    // The entry point holds the code that returns EFI_SUCCESS.
    const std::uint8_t* section = opt + load_le16(coff + 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(section), 5), ".text");
    const std::uint32_t rva = load_le32(section + 12), raw = load_le32(section + 20);
    EXPECT_EQ(load_le32(opt + 16), rva);
    EXPECT_EQ(std::memcmp(pe.data() + raw, TEST_LOADER_CODE, sizeof TEST_LOADER_CODE), 0);
}

TEST(TestBootLoader, ObjdumpReadsItAsAnEfiApplication) {
    if (!test::have_tool("objdump")) GTEST_SKIP() << "objdump is not installed";
    test::TempFolder folder;
    test::write_file(folder / "BOOTX64.EFI", make_test_boot_loader());
    auto headers = test::run_command("objdump -p " + test::quoted(folder / "BOOTX64.EFI"));
    ASSERT_EQ(headers.exit_code, 0) << headers.output;
    EXPECT_NE(headers.output.find("file format pei-x86-64"), std::string::npos) << headers.output;
    EXPECT_NE(headers.output.find("(PE32+)"), std::string::npos) << headers.output;
    EXPECT_NE(headers.output.find("(EFI application)"), std::string::npos) << headers.output;
    auto code = test::run_command("objdump -d " + test::quoted(folder / "BOOTX64.EFI"));
    EXPECT_NE(code.output.find("xor    %eax,%eax"), std::string::npos) << code.output;
    EXPECT_NE(code.output.find("ret"), std::string::npos) << code.output;
}

}  // namespace
}  // namespace kv
