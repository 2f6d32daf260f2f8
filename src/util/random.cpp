#include "util/random.hpp"

#include "platform/platform.hpp"

namespace kv {

Status fill_random(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return {};
    if (platform::gen_random(buffer.data(), buffer.size())) return {};
    if (platform::rtl_gen_random(buffer.data(), buffer.size())) return {};
    return fail(INTERNAL_ERROR_TEXT);
}

}  // namespace kv
