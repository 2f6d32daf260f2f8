// Opal operations, shadow MBR table access and the on-drive binding block.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "disk/inventory.hpp"
#include "opal/level0.hpp"
#include "opal/session.hpp"
#include "util/secret.hpp"

namespace kv {

using DrivePassword = SecretBytes;  // binding/recovery.hpp names it too

// ---- Operations ----

extern const std::vector<ColumnValue> LOCKING_ON_COLUMNS;
extern const std::vector<ColumnValue> LOCK_COLUMNS;
extern const std::vector<ColumnValue> UNLOCK_COLUMNS;
extern const std::vector<ColumnValue> LOCKING_OFF_COLUMNS;
extern const std::vector<ColumnValue> MBR_DONE_COLUMNS;
extern const std::vector<ColumnValue> MBR_OFF_COLUMNS;
extern const std::vector<ColumnValue> MBR_DISABLE_COLUMNS;

inline constexpr const char* ALREADY_OWNED_MESSAGE =
    "This drive is already owned by another tool (its admin password is not the factory one).\n\n"
    "Reset it first: Danger zone \xE2\x86\x92 \"Erase and reset (PSID)\", or revert it with the tool that set it up.";

Result<SecretBytes> read_msid(OpalDevice& device);
Result<bool> check_sid_equals_msid(OpalDevice& device);
Result<SecretBytes> take_ownership(OpalDevice& device, const DrivePassword& password);
Status activate_locking_sp(OpalSession& sid_session);
Status fix_admin1_password(OpalDevice& device, const DrivePassword& password, const SecretBytes& msid);
Status verify_admin1_password(OpalDevice& device, const DrivePassword& password);
Status enable_global_range_locking(OpalDevice& device, const DrivePassword& password);
Status lock_global_range(OpalDevice& device, const DrivePassword& password);
Status unlock_global_range(OpalDevice& device, const DrivePassword& password);
Status set_mbr_control(OpalDevice& device, const DrivePassword& password, bool enable);
// Opens an Admin1 session with the drive password (standard sign-in rule).
Result<OpalSession> open_admin1_session(OpalDevice& device, const DrivePassword& password,
                                        std::size_t receive_size = DEFAULT_RECEIVE_SIZE);
Status disable_global_range_locking(OpalSession& admin1_session);
bool revert_locking_sp(OpalSession& admin1_session);
Status reset_sid_to_msid(OpalDevice& device, const DrivePassword& password);
Status revert_admin_sp(OpalDevice& device, const Uid& authority, ByteView password);

// ---- Shadow MBR table ----

struct TransferSizes {
    std::size_t buffer_size = 2048;
    std::size_t chunk_size = 1024;
};
using WriteProgressCallback = std::function<void(std::uint64_t written, std::uint64_t total)>;

Status write_mbr_table(OpalDevice& device, const DrivePassword& password, std::uint64_t offset,
                       ByteView data, std::size_t receive_size, std::size_t chunk_size,
                       const WriteProgressCallback& progress);
Result<Bytes> read_mbr_table(OpalSession& session, std::uint64_t offset, std::size_t length);
TransferSizes negotiate_transfer_sizes(OpalDevice& device);

// ---- On-drive binding block ----

inline constexpr std::uint64_t BINDING_BLOCK_OFFSET = 0x4000000;
inline constexpr std::size_t BINDING_JSON_MAX = 0x40000;
inline constexpr char BINDING_BLOCK_MAGIC[] = "KELVARET";

Status write_binding_block(OpalDevice& device, const DrivePassword& password, ByteView json);
// The JSON bytes, nullopt when no block is there, or an error.
Result<std::optional<Bytes>> read_binding_block(OpalSession& session, std::uint64_t offset);

}  // namespace kv
