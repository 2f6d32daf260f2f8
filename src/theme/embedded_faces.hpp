// The toolkit's own faces, built into the program from Debian's DejaVu files
// (the build generates their bytes): nothing beside the program can change
// what the window draws with.
#pragma once

#include <span>

namespace kv {

std::span<const unsigned char> embedded_dejavu_sans();
std::span<const unsigned char> embedded_dejavu_sans_mono();

}  // namespace kv
