// The drive inventory: which physical disks exist, their volumes, taking the
// volumes away from Windows, and reopening a listed drive for an operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/transport.hpp"
#include "opal/level0.hpp"

namespace kv {

struct DriveIdentity {
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    BusKind bus;
    std::uint64_t size = 0;
    std::uint32_t number = 0;
    bool removable = false;
    bool system_drive = false;
};

struct VolumeInfo {
    std::string name;                      // \\?\Volume{GUID} without the trailing backslash
    std::vector<std::string> mount_paths;  // "C:", "D:\Data"
};

// Handles of the locked and dismounted volumes of one disk; closing them
// ends the locks.
class LockedVolumes {
public:
    LockedVolumes() = default;
    explicit LockedVolumes(std::vector<platform::Handle> handles) : handles_(std::move(handles)) {}
    LockedVolumes(LockedVolumes&& other) noexcept : handles_(std::move(other.handles_)) { other.handles_.clear(); }
    LockedVolumes& operator=(LockedVolumes&& other) noexcept;
    LockedVolumes(const LockedVolumes&) = delete;
    ~LockedVolumes() { release(); }
    void release();
    std::size_t size() const { return handles_.size(); }

private:
    std::vector<platform::Handle> handles_;
};

struct OpalDevice {
    Level0Discovery discovery;
    std::unique_ptr<DiskHandle> disk;
    std::uint16_t comid = 0;
};

struct DriveEntry;  // disk/drive_list.hpp

std::optional<DriveIdentity> query_drive_identity(platform::Handle handle, std::uint32_t number);
// IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: the disk's logical sector size in bytes,
// or the operating system's error.
Result<std::uint32_t> query_logical_sector_size(platform::Handle handle);
std::string read_descriptor_string(const std::uint8_t* buffer4096, std::uint32_t offset);
std::string format_drive_display_name(const DriveIdentity& identity);
std::string format_drive_size(std::uint64_t size);
std::vector<std::uint32_t> get_volume_disk_numbers(const std::string& path);
std::vector<VolumeInfo> list_disk_volumes(std::uint32_t number);
LockedVolumes lock_and_dismount_volumes(std::uint32_t number);
void rescan_disk(DiskHandle& disk);
// rescan_disk on a disk's raw handle.
void rescan_disk_handle(platform::Handle handle);
Result<OpalDevice> open_listed_drive(const DriveEntry& entry);

}  // namespace kv
