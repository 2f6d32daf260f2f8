// Volume roots on the emulated computer: its drive letters are the folders
// named by one letter in its state folder (C is the Windows drive). The root
// of this machine is none of them, so that nothing the program writes to a
// "volume" lands outside the state folder.
#include <cctype>

#include "platform/emu/computer.hpp"

namespace kv::platform {
namespace {

std::filesystem::path without_trailing_separator(std::filesystem::path p) {
    p = std::filesystem::absolute(p).lexically_normal();
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

bool is_drive_letter_name(const std::filesystem::path& name) {
    std::string s = name.string();
    return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]));
}

}  // namespace

bool is_volume_root(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::filesystem::path p = without_trailing_separator(folder);
    std::filesystem::path state = without_trailing_separator(emu::Computer::instance().state_folder());
    return p.parent_path() == state && is_drive_letter_name(p.filename());
}

}  // namespace kv::platform
