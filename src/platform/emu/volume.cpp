#include "platform/emu/volume.hpp"

#include <cstring>
#include <system_error>

namespace kv::emu {

namespace {

// winioctl.h: CTL_CODE(device, function, method, access).
constexpr std::uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr std::uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
constexpr std::uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;

// VOLUME_DISK_EXTENTS: DWORD NumberOfDiskExtents, 4 bytes padding, then
// DISK_EXTENT { DWORD DiskNumber; (pad); LARGE_INTEGER StartingOffset; LARGE_INTEGER ExtentLength; }.
constexpr std::uint32_t EXTENTS_HEADER = 8;
constexpr std::uint32_t EXTENT_SIZE = 24;

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

bool fail_with(std::uint32_t code) {
    platform::set_last_error(code);
    return false;
}

bool has_data_access(std::uint32_t access) {
    return (access & (platform::GENERIC_READ | platform::GENERIC_WRITE)) != 0;
}

bool is_drive_letter_root(const std::u16string& path) {
    bool letter = !path.empty() && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    return letter && (path.size() == 2 || path.size() == 3) && path[1] == u':' &&
           (path.size() == 2 || path[2] == u'\\');
}

}  // namespace

EmulatedVolume::EmulatedVolume(std::vector<VolumeExtent> extents) : extents_(std::move(extents)) {}

std::vector<VolumeExtent> EmulatedVolume::extents() const {
    std::lock_guard lock(mutex_);
    return extents_;
}

void EmulatedVolume::set_extents(std::vector<VolumeExtent> extents) {
    std::lock_guard lock(mutex_);
    extents_ = std::move(extents);
}

bool EmulatedVolume::locked() const {
    std::lock_guard lock(mutex_);
    return lock_holder_.has_value();
}

bool EmulatedVolume::mounted() const {
    std::lock_guard lock(mutex_);
    return mounted_;
}

bool EmulatedVolume::allow_open(std::uint32_t desired_access) {
    std::lock_guard lock(mutex_);
    if (faults.refuse_open) return fail_with(platform::ERROR_ACCESS_DENIED);
    // A locked volume admits only query handles besides the lock holder's.
    if (lock_holder_ && has_data_access(desired_access)) return fail_with(platform::ERROR_ACCESS_DENIED);
    // The file system mounts again on the first access after a dismount.
    if (has_data_access(desired_access)) mounted_ = true;
    ++open_handles_;
    return true;
}

void EmulatedVolume::on_close(std::uint64_t handle_id) {
    std::lock_guard lock(mutex_);
    if (open_handles_ > 0) --open_handles_;
    if (lock_holder_ && *lock_holder_ == handle_id) {
        lock_holder_.reset();
        ++unlock_count_;
    }
}

bool EmulatedVolume::ioctl(std::uint32_t code, void*, std::uint32_t, void* out, std::uint32_t out_size,
                           std::uint32_t* returned, std::uint32_t handle_access) {
    *returned = 0;
    switch (code) {
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: return disk_extents(out, out_size, returned);
        case FSCTL_LOCK_VOLUME: return lock(handle_access);
        case FSCTL_DISMOUNT_VOLUME: return dismount(handle_access);
        default: return fail_with(platform::ERROR_INVALID_FUNCTION);
    }
}

bool EmulatedVolume::lock(std::uint32_t handle_access) {
    std::lock_guard lock(mutex_);
    ++lock_attempts_;
    if (!has_data_access(handle_access)) return fail_with(platform::ERROR_ACCESS_DENIED);
    if (lock_holder_ || faults.open_files > 0) return fail_with(platform::ERROR_ACCESS_DENIED);
    lock_holder_ = current_ioctl_handle();
    ++lock_count_;
    return true;
}

bool EmulatedVolume::dismount(std::uint32_t handle_access) {
    std::lock_guard lock(mutex_);
    if (!has_data_access(handle_access) || faults.refuse_dismount)
        return fail_with(platform::ERROR_ACCESS_DENIED);
    // Windows dismounts also without a lock, invalidating other handles' files.
    mounted_ = false;
    ++dismount_count_;
    return true;
}

bool EmulatedVolume::disk_extents(void* out, std::uint32_t out_size, std::uint32_t* returned) const {
    std::lock_guard lock(mutex_);
    if (faults.fail_extents) return fail_with(platform::ERROR_NOT_SUPPORTED);
    if (!out || out_size < EXTENTS_HEADER + EXTENT_SIZE) return fail_with(platform::ERROR_INSUFFICIENT_BUFFER);
    auto* p = static_cast<std::uint8_t*>(out);
    std::memset(p, 0, EXTENTS_HEADER);
    put_le32(p, std::uint32_t(extents_.size()));
    std::uint64_t needed = EXTENTS_HEADER + std::uint64_t(EXTENT_SIZE) * extents_.size();
    if (needed > out_size) {
        // Only the count is filled in, so the caller can size a second try.
        *returned = EXTENTS_HEADER;
        return fail_with(platform::ERROR_MORE_DATA);
    }
    for (std::size_t i = 0; i < extents_.size(); ++i) {
        std::uint8_t* e = p + EXTENTS_HEADER + i * EXTENT_SIZE;
        std::memset(e, 0, EXTENT_SIZE);
        put_le32(e, extents_[i].disk_number);
        put_le64(e + 8, extents_[i].starting_offset);
        put_le64(e + 16, extents_[i].length);
    }
    *returned = std::uint32_t(needed);
    return true;
}

std::u16string make_volume_guid_name(std::uint32_t seed) {
    static const char16_t* hex = u"0123456789abcdef";
    // A fixed version-4 style GUID whose last group carries the seed.
    std::u16string name = u"\\\\?\\Volume{4b56e1a0-7d2c-4e1f-9a3b-";
    for (int shift = 44; shift >= 0; shift -= 4) name.push_back(hex[(std::uint64_t(seed) >> shift) & 0xF]);
    name += u"}\\";
    return name;
}

std::filesystem::path volume_root_folder(char16_t letter) {
    char c = char(letter);
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return Computer::instance().state_folder() / std::string(1, c);
}

std::shared_ptr<EmulatedVolume> add_emulated_volume(std::vector<VolumeExtent> extents,
                                                    std::vector<std::u16string> mount_paths,
                                                    std::u16string guid_name) {
    auto& computer = Computer::instance();
    if (guid_name.empty()) guid_name = make_volume_guid_name(std::uint32_t(computer.volumes().size()));
    auto volume = std::make_shared<EmulatedVolume>(std::move(extents));
    for (const auto& path : mount_paths) {
        if (!is_drive_letter_root(path)) continue;
        std::error_code ec;
        std::filesystem::create_directories(volume_root_folder(path[0]), ec);
    }
    computer.add_volume(VolumeEntry{std::move(guid_name), std::move(mount_paths), volume});
    return volume;
}

}  // namespace kv::emu
