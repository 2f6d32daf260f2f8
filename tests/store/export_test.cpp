#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/bindings_folder.hpp"
#include "store/export.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

Binding with_id(std::string id) {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = std::move(id);
    b.rpId = RELYING_PARTY_ID;
    return b;
}

TEST(ExportBinding, DefaultFileName) {
    EXPECT_EQ(default_export_file_name("Example SSD 870 EVO", with_id("3fa91c07aaaabbbbccccddddeeeeffff")),
              "Kelvaret-Example_SSD_870_EVO-3fa91c07.json");
    EXPECT_EQ(default_export_file_name("Disk", with_id("3fa")), "Kelvaret-Disk-3fa.json");
}

TEST(ExportBinding, WritesReplacesAndLoadsBack) {
    fs::path dir = fs::temp_directory_path() / ("kv_export_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path file = dir / "out.json";
    std::ofstream(file) << std::string(5000, 'x');
    Binding b = with_id("3fa91c07aaaabbbbccccddddeeeeffff");
    ASSERT_TRUE(write_export_file(file, b));
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, serialize_binding_pretty(b));
    EXPECT_EQ(*load_binding_file(file), b);
    auto r = write_export_file(dir / "no" / "such" / "x.json", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().contexts().back(), "Writing " + (dir / "no" / "such" / "x.json").string());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv
