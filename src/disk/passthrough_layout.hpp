// Byte offsets of the x64 Windows pass-through structures that the request
// buffers are built from. A Windows-only check compares them with the real
// SCSI_PASS_THROUGH_DIRECT and ATA_PASS_THROUGH_DIRECT.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::passthrough {

inline constexpr std::uint32_t SCSI_PASS_THROUGH_DIRECT_CODE = 0x4D014;
inline constexpr std::uint32_t ATA_PASS_THROUGH_DIRECT_CODE = 0x4D030;

// SCSI_PASS_THROUGH_DIRECT, then a 32-byte sense area.
namespace sptd {
inline constexpr std::size_t LENGTH = 0;               // u16
inline constexpr std::size_t SCSI_STATUS = 2;          // u8
inline constexpr std::size_t PATH_ID = 3;              // u8
inline constexpr std::size_t TARGET_ID = 4;            // u8
inline constexpr std::size_t LUN = 5;                  // u8
inline constexpr std::size_t CDB_LENGTH = 6;           // u8
inline constexpr std::size_t SENSE_INFO_LENGTH = 7;    // u8
inline constexpr std::size_t DATA_IN = 8;              // u8
inline constexpr std::size_t DATA_TRANSFER_LENGTH = 12;// u32
inline constexpr std::size_t TIME_OUT_VALUE = 16;      // u32
inline constexpr std::size_t DATA_BUFFER = 24;         // pointer (8 bytes)
inline constexpr std::size_t SENSE_INFO_OFFSET = 32;   // u32
inline constexpr std::size_t CDB = 36;                 // 16 bytes
inline constexpr std::size_t STRUCT_SIZE = 56;
inline constexpr std::size_t SENSE_OFFSET = 60;
inline constexpr std::size_t SENSE_SIZE = 32;
inline constexpr std::size_t REQUEST_SIZE = 96;
inline constexpr std::uint8_t DATA_OUT = 0;
inline constexpr std::uint8_t DATA_IN_VALUE = 1;
}  // namespace sptd

// ATA_PASS_THROUGH_DIRECT.
namespace aptd {
inline constexpr std::size_t LENGTH = 0;               // u16
inline constexpr std::size_t ATA_FLAGS = 2;            // u16
inline constexpr std::size_t PATH_ID = 4;              // u8
inline constexpr std::size_t TARGET_ID = 5;            // u8
inline constexpr std::size_t LUN = 6;                  // u8
inline constexpr std::size_t DATA_TRANSFER_LENGTH = 8; // u32
inline constexpr std::size_t TIME_OUT_VALUE = 12;      // u32
inline constexpr std::size_t DATA_BUFFER = 24;         // pointer (8 bytes)
inline constexpr std::size_t PREVIOUS_TASK_FILE = 32;  // 8 bytes
inline constexpr std::size_t CURRENT_TASK_FILE = 40;   // 8 bytes
inline constexpr std::size_t STRUCT_SIZE = 48;
inline constexpr std::uint16_t FLAG_DRDY_REQUIRED = 0x01;
inline constexpr std::uint16_t FLAG_DATA_IN = 0x02;
inline constexpr std::uint16_t FLAG_DATA_OUT = 0x04;
}  // namespace aptd

// Task-file bytes (CurrentTaskFile on the way in; status is byte 6 on the way out).
namespace taskfile {
inline constexpr std::size_t FEATURES = 0;  // error register on return
inline constexpr std::size_t SECTOR_COUNT = 1;
inline constexpr std::size_t LBA_LOW = 2;
inline constexpr std::size_t LBA_MID = 3;
inline constexpr std::size_t LBA_HIGH = 4;
inline constexpr std::size_t DEVICE = 5;
inline constexpr std::size_t COMMAND = 6;   // status register on return
}  // namespace taskfile

inline constexpr std::uint32_t TIME_OUT_SECONDS = 20;
inline constexpr std::uint8_t TRUSTED_RECEIVE = 0x5C;
inline constexpr std::uint8_t TRUSTED_SEND = 0x5E;

}  // namespace kv::passthrough
