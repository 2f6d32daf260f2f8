#include "opal/level0.hpp"

#include "disk/transport.hpp"

namespace kv {

namespace {

constexpr std::uint16_t FEATURE_LOCKING = 0x0002;
constexpr std::uint16_t FEATURE_GEOMETRY = 0x0003;
constexpr std::uint64_t GEOMETRY_BLOCK_SIZE_END = 12;  // LogicalBlockSize: data bytes 8-11
constexpr std::uint16_t FEATURE_ENTERPRISE = 0x0100;

struct SecurityClass {
    std::uint16_t code;
    const char* name;
    int priority;
};
constexpr SecurityClass SECURITY_CLASSES[] = {
    {0x0203, "Opal 2", 6},  {0x0304, "Ruby", 5},     {0x0200, "Opal 1", 4},
    {0x0301, "Opalite", 3}, {0x0303, "Pyrite 2", 2}, {0x0302, "Pyrite 1", 1},
};

const SecurityClass* find_class(std::uint16_t code) {
    for (const auto& c : SECURITY_CLASSES)
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace

Result<Level0Discovery> parse_level0_response(ByteView r) {
    if (r.size() < 48) return fail("Discovery response too short");
    const std::uint64_t header_length = load_be32(r.data());
    if (header_length <= 44)
        return fail("The drive does not report any TCG features (not a self-encrypting drive).");
    // 64-bit so that a length near 4 GiB cannot wrap.
    const std::uint64_t end = std::min<std::uint64_t>(header_length + 4, r.size());

    Level0Discovery d;
    bool named = false;
    int chosen_priority = 0;
    for (std::uint64_t header = 48; header + 4 <= end;) {
        const std::uint16_t code = load_be16(&r[header]);
        const std::uint64_t length = r[header + 3];
        const std::uint64_t data = header + 4;
        const std::uint64_t usable = std::min(length, end - data);
        if (code == FEATURE_LOCKING) {
            if (usable >= 1) {
                const std::uint8_t flags = r[data];
                d.locking_supported = flags & 0x01;
                d.locking_enabled = flags & 0x02;
                d.locked = flags & 0x04;
                d.media_encryption = flags & 0x08;
                d.mbr_enabled = flags & 0x10;
                d.mbr_done = flags & 0x20;
            }
        } else if (code == FEATURE_GEOMETRY) {
            if (usable >= GEOMETRY_BLOCK_SIZE_END) d.logical_block_size = load_be32(&r[data + 8]);
        } else if (const auto* c = find_class(code)) {
            if (usable >= 2 && c->priority > chosen_priority) {
                chosen_priority = c->priority;
                d.security_class = c->name;
                d.base_comid = load_be16(&r[data]);
                named = true;
            }
        } else if (code == FEATURE_ENTERPRISE) {
            if (!named) {
                d.security_class = "Enterprise (not supported)";
                named = true;
            }
        }
        header = data + length;
    }
    if (!named) d.security_class = "none";
    return d;
}

Result<Level0Discovery> run_level0_discovery(DiskHandle& disk) {
    Bytes response = TRY(disk.security_receive(0x01, 0x0001, 2048));
    return parse_level0_response(response);
}

}  // namespace kv
