// An emulated volume: a GUID name, extents on one or more disks, drive letters
// and folder mount points, and the lock and dismount that a program holds
// while it takes the volume away from Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"

namespace kv::emu {

struct VolumeExtent {
    std::uint32_t disk_number = 0;
    std::uint64_t starting_offset = 0;  // bytes
    std::uint64_t length = 0;           // bytes
};

struct VolumeFaults {
    // Files other programs hold open on the volume: FSCTL_LOCK_VOLUME is then
    // refused with ERROR_ACCESS_DENIED, as Windows refuses it.
    std::uint32_t open_files = 0;
    bool refuse_open = false;      // CreateFileW on the volume fails (access denied)
    bool refuse_dismount = false;  // FSCTL_DISMOUNT_VOLUME fails (access denied)
    bool fail_extents = false;     // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS fails (not supported)
};

class EmulatedVolume : public Device {
public:
    explicit EmulatedVolume(std::vector<VolumeExtent> extents);

    VolumeFaults faults;

    std::vector<VolumeExtent> extents() const;
    void set_extents(std::vector<VolumeExtent> extents);

    bool locked() const;
    bool mounted() const;
    // Successful FSCTL_LOCK_VOLUME calls, FSCTL_LOCK_VOLUME calls in all,
    // successful FSCTL_DISMOUNT_VOLUME calls, and locks ended by closing
    // their handle.
    std::uint64_t lock_count() const { return lock_count_.load(); }
    std::uint64_t lock_attempts() const { return lock_attempts_.load(); }
    std::uint64_t dismount_count() const { return dismount_count_.load(); }
    std::uint64_t unlock_count() const { return unlock_count_.load(); }
    // Handles currently open on the volume.
    std::uint64_t open_handles() const { return open_handles_.load(); }

    bool allow_open(std::uint32_t desired_access) override;
    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
               std::uint32_t* returned, std::uint32_t handle_access) override;
    void on_close(std::uint64_t handle_id) override;

private:
    bool lock(std::uint32_t handle_access);
    bool dismount(std::uint32_t handle_access);
    bool disk_extents(void* out, std::uint32_t out_size, std::uint32_t* returned) const;

    mutable std::mutex mutex_;
    std::vector<VolumeExtent> extents_;
    std::optional<std::uint64_t> lock_holder_;  // the handle that holds the lock
    bool mounted_ = true;
    std::atomic<std::uint64_t> lock_count_{0};
    std::atomic<std::uint64_t> lock_attempts_{0};
    std::atomic<std::uint64_t> dismount_count_{0};
    std::atomic<std::uint64_t> unlock_count_{0};
    std::atomic<std::uint64_t> open_handles_{0};
};

// "\\?\Volume{GUID}\" with a GUID made from the seed, so that a computer set
// up twice names its volumes the same.
std::u16string make_volume_guid_name(std::uint32_t seed);

// The folder on this machine that stands for the root of drive letter X:
// the one-letter folder in the state folder (C also holds ProgramData and
// Windows), which platform::is_volume_root recognises.
std::filesystem::path volume_root_folder(char16_t letter);

// Adds a volume to the computer (after the ones already there). Mount paths
// are given as Windows returns them ("E:\", "C:\Mount\Data\"); an empty
// guid_name gets one from make_volume_guid_name. Each drive letter's root
// folder is created.
std::shared_ptr<EmulatedVolume> add_emulated_volume(std::vector<VolumeExtent> extents,
                                                    std::vector<std::u16string> mount_paths,
                                                    std::u16string guid_name = {});

}  // namespace kv::emu
