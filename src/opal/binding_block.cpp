#include <algorithm>
#include <cstring>

#include "opal/mod.hpp"

namespace kv {

namespace {
constexpr std::size_t HEADER = 12;
constexpr std::size_t BLOCK_READ = 1024;
constexpr std::size_t MAGIC_SIZE = 8;
}  // namespace

Status write_binding_block(OpalDevice& device, const DrivePassword& password, ByteView json) {
    if (json.size() > BINDING_JSON_MAX) return fail("Binding too large");
    const std::size_t size = (json.size() + HEADER + 1023) / 1024 * 1024;
    Bytes block(size, 0);
    std::memcpy(block.data(), BINDING_BLOCK_MAGIC, MAGIC_SIZE);
    store_be32(&block[MAGIC_SIZE], static_cast<std::uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), block.begin() + HEADER);
    return with_context(write_mbr_table(device, password, BINDING_BLOCK_OFFSET, block, DEFAULT_RECEIVE_SIZE, 1024,
                                        [](std::uint64_t, std::uint64_t) {}),
                        "Writing the binding to the drive");
}

Result<std::optional<Bytes>> read_binding_block(OpalSession& session, std::uint64_t offset) {
    Bytes collected = TRY(read_mbr_table(session, offset, BLOCK_READ));
    if (collected.size() < HEADER || std::memcmp(collected.data(), BINDING_BLOCK_MAGIC, MAGIC_SIZE) != 0)
        return std::optional<Bytes>{};
    const std::size_t length = load_be32(&collected[MAGIC_SIZE]);
    if (length == 0 || length > BINDING_JSON_MAX) return std::optional<Bytes>{};
    while (collected.size() < length + HEADER) {
        Bytes more = TRY(read_mbr_table(session, offset + collected.size(), BLOCK_READ));
        if (more.empty()) return fail("The binding on the drive is truncated");
        collected.insert(collected.end(), more.begin(), more.end());
    }
    return std::optional<Bytes>(Bytes(collected.begin() + HEADER, collected.begin() + HEADER + length));
}

}  // namespace kv
