#include <fmt/format.h>

#include "tasks/bodies.hpp"

namespace kv {

std::optional<std::string> format_firmware_version(std::uint32_t v) {
    if (v == 0) return std::nullopt;
    if (v >= 0x10000 && v <= 0xFFFFFF) return fmt::format("{}.{}.{}  (0x{:X})", v >> 16, (v >> 8) & 0xFF, v & 0xFF, v);
    return fmt::format("{}  (0x{:X})", v, v);
}

}  // namespace kv
