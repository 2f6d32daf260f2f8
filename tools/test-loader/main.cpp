// Writes the stand-in boot loader to the path given, so that a build has a
// boot/BOOTX64.EFI beside the program.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bootimg/test_loader.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::error_code ec;
    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
    kv::Bytes loader = kv::make_test_boot_loader();
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(loader.data()), std::streamsize(loader.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
