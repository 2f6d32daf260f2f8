#include "bootimg/test_loader.hpp"

#include <cstring>

namespace kv {
namespace {

// The file: the headers in the first 512 bytes, the .text section in the
// next 512. In memory the section sits at RVA 0x1000, one page after the
// headers. The code is position-independent, so no relocations are needed
// and the firmware may load the image anywhere.
constexpr std::uint32_t FILE_ALIGNMENT = 0x200;
constexpr std::uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr std::uint32_t PE_OFFSET = 0x40;  // e_lfanew: right behind the DOS header
constexpr std::uint32_t COFF_OFFSET = PE_OFFSET + 4;
constexpr std::uint32_t OPTIONAL_OFFSET = COFF_OFFSET + 20;
constexpr std::uint16_t OPTIONAL_SIZE = 240;  // PE32+ with 16 data directories
constexpr std::uint32_t SECTION_TABLE_OFFSET = OPTIONAL_OFFSET + OPTIONAL_SIZE;
constexpr std::uint32_t TEXT_RVA = SECTION_ALIGNMENT;
constexpr std::uint32_t TEXT_FILE_OFFSET = FILE_ALIGNMENT;
constexpr std::uint32_t FILE_SIZE = TEXT_FILE_OFFSET + FILE_ALIGNMENT;

constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t EXECUTABLE_LARGE_ADDRESS_AWARE = 0x0022;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr std::uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr std::uint32_t CODE_EXECUTE_READ = 0x60000020;

struct Field {
    std::uint32_t offset, width;
    std::uint64_t value;
};

// Offsets are from the start of the optional header.
constexpr Field OPTIONAL_HEADER[] = {
    {0, 2, PE32_PLUS_MAGIC},
    {4, 4, FILE_ALIGNMENT},      // SizeOfCode
    {16, 4, TEXT_RVA},           // AddressOfEntryPoint
    {20, 4, TEXT_RVA},           // BaseOfCode
    {24, 8, 0x10000000},         // ImageBase
    {32, 4, SECTION_ALIGNMENT},
    {36, 4, FILE_ALIGNMENT},
    {56, 4, 2 * SECTION_ALIGNMENT},  // SizeOfImage: headers and .text
    {60, 4, FILE_ALIGNMENT},         // SizeOfHeaders
    {68, 2, SUBSYSTEM_EFI_APPLICATION},
    {72, 8, 0x10000}, {80, 8, 0x1000},  // stack reserve, commit
    {88, 8, 0x10000}, {96, 8, 0x1000},  // heap reserve, commit
    {108, 4, 16},                        // NumberOfRvaAndSizes, all empty
};

constexpr Field COFF_HEADER[] = {
    {0, 2, MACHINE_AMD64},
    {2, 2, 1},  // NumberOfSections
    {16, 2, OPTIONAL_SIZE},
    {18, 2, EXECUTABLE_LARGE_ADDRESS_AWARE},
};

constexpr Field TEXT_SECTION_HEADER[] = {
    {8, 4, sizeof TEST_LOADER_CODE},  // VirtualSize
    {12, 4, TEXT_RVA},
    {16, 4, FILE_ALIGNMENT},          // SizeOfRawData
    {20, 4, TEXT_FILE_OFFSET},        // PointerToRawData
    {36, 4, CODE_EXECUTE_READ},
};

template <std::size_t N>
void put_all(Bytes& file, std::uint32_t base, const Field (&fields)[N]) {
    for (const Field& f : fields)
        for (std::uint32_t i = 0; i < f.width; ++i) file[base + f.offset + i] = std::uint8_t(f.value >> (8 * i));
}

}  // namespace

Bytes make_test_boot_loader() {
    Bytes file(FILE_SIZE);
    std::memcpy(file.data(), "MZ", 2);
    store_le32(file.data() + 0x3C, PE_OFFSET);
    std::memcpy(file.data() + PE_OFFSET, "PE\0\0", 4);
    put_all(file, COFF_OFFSET, COFF_HEADER);
    put_all(file, OPTIONAL_OFFSET, OPTIONAL_HEADER);
    std::memcpy(file.data() + SECTION_TABLE_OFFSET, ".text", 5);
    put_all(file, SECTION_TABLE_OFFSET, TEXT_SECTION_HEADER);
    std::memcpy(file.data() + TEXT_FILE_OFFSET, TEST_LOADER_CODE, sizeof TEST_LOADER_CODE);
    return file;
}

}  // namespace kv
