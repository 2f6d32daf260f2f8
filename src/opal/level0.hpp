// Level 0 discovery: which TCG features a drive has, without a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

class DiskHandle;

struct Level0Discovery {
    std::string security_class = "none";  // "Opal 2", ..., "Enterprise (not supported)", "none"
    std::uint16_t base_comid = 0;
    bool locking_supported = false;
    bool locking_enabled = false;
    bool locked = false;
    bool media_encryption = false;
    bool mbr_enabled = false;
    bool mbr_done = false;
    // LogicalBlockSize of the Geometry feature, when the drive reports one.
    std::optional<std::uint32_t> logical_block_size;
    friend bool operator==(const Level0Discovery&, const Level0Discovery&) = default;
};

Result<Level0Discovery> run_level0_discovery(DiskHandle& disk);
// The parser of the response alone (for tests and for the dumps of real drives).
Result<Level0Discovery> parse_level0_response(ByteView response);

}  // namespace kv
