// Control codes and x64 layouts of the Windows structures the inventory
// builds and reads byte for byte. A Windows build checks them against
// winioctl.h with static_assert.
#pragma once

#include <cstdint>

namespace kv::ioctl {

// The control codes, named as winioctl.h names them without the IOCTL_ or
// FSCTL_ prefix (those names are macros there).
inline constexpr std::uint32_t STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr std::uint32_t DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr std::uint32_t DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
inline constexpr std::uint32_t VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
inline constexpr std::uint32_t DISK_UPDATE_PROPERTIES = 0x00070140;
inline constexpr std::uint32_t LOCK_VOLUME = 0x00090018;
inline constexpr std::uint32_t DISMOUNT_VOLUME = 0x00090020;

// STORAGE_PROPERTY_QUERY: PropertyId (u32), QueryType (u32),
// AdditionalParameters[1] (u8) padded to 12.
inline constexpr std::uint32_t STORAGE_PROPERTY_QUERY_SIZE = 12;
inline constexpr std::uint32_t STORAGE_DEVICE_PROPERTY = 0;  // StorageDeviceProperty
inline constexpr std::uint32_t PROPERTY_STANDARD_QUERY = 0;  // PropertyStandardQuery

// The output buffer of the device-property query.
inline constexpr std::uint32_t DESCRIPTOR_BUFFER_SIZE = 4096;

// STORAGE_DEVICE_DESCRIPTOR field offsets.
namespace device_descriptor {
inline constexpr std::uint32_t VERSION = 0;
inline constexpr std::uint32_t SIZE = 4;
inline constexpr std::uint32_t DEVICE_TYPE = 8;
inline constexpr std::uint32_t DEVICE_TYPE_MODIFIER = 9;
inline constexpr std::uint32_t REMOVABLE_MEDIA = 10;
inline constexpr std::uint32_t COMMAND_QUEUEING = 11;
inline constexpr std::uint32_t VENDOR_ID_OFFSET = 12;
inline constexpr std::uint32_t PRODUCT_ID_OFFSET = 16;
inline constexpr std::uint32_t PRODUCT_REVISION_OFFSET = 20;
inline constexpr std::uint32_t SERIAL_NUMBER_OFFSET = 24;
inline constexpr std::uint32_t BUS_TYPE = 28;
inline constexpr std::uint32_t RAW_PROPERTIES_LENGTH = 32;
}  // namespace device_descriptor

// GET_LENGTH_INFORMATION: LARGE_INTEGER Length.
inline constexpr std::uint32_t GET_LENGTH_INFORMATION_SIZE = 8;

// DISK_GEOMETRY_EX: DISK_GEOMETRY (Cylinders at 0, MediaType at 8,
// TracksPerCylinder at 12, SectorsPerTrack at 16, BytesPerSector at 20),
// DiskSize at 24, then Data (partition and detection information) from 32.
// The output buffer leaves room for Data, which the driver fills when it fits.
inline constexpr std::uint32_t DISK_GEOMETRY_BYTES_PER_SECTOR = 20;
inline constexpr std::uint32_t DISK_GEOMETRY_EX_DISK_SIZE = 24;
inline constexpr std::uint32_t DISK_GEOMETRY_EX_DATA = 32;
inline constexpr std::uint32_t DISK_GEOMETRY_EX_BUFFER_SIZE = 256;

// VOLUME_DISK_EXTENTS with room for 16 DISK_EXTENT entries:
// NumberOfDiskExtents (u32) at 0, the extents from 8, each 24 bytes with
// DiskNumber (u32) at 0, StartingOffset at 8, ExtentLength at 16.
inline constexpr std::uint32_t MAX_DISK_EXTENTS = 16;
inline constexpr std::uint32_t VOLUME_DISK_EXTENTS_HEADER = 8;
inline constexpr std::uint32_t DISK_EXTENT_SIZE = 24;
inline constexpr std::uint32_t DISK_EXTENT_DISK_NUMBER = 0;
inline constexpr std::uint32_t DISK_EXTENT_STARTING_OFFSET = 8;
inline constexpr std::uint32_t DISK_EXTENT_LENGTH = 16;
inline constexpr std::uint32_t VOLUME_DISK_EXTENTS_SIZE =
    VOLUME_DISK_EXTENTS_HEADER + MAX_DISK_EXTENTS * DISK_EXTENT_SIZE;
static_assert(VOLUME_DISK_EXTENTS_SIZE == 392);

}  // namespace kv::ioctl
