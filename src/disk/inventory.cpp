// The parts of the inventory that need only Windows: descriptor strings,
// display names and sizes, volumes and their locks, the re-scan.
#include "disk/inventory.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "disk/ioctl_layout.hpp"
#include "disk/unicode_lower.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace kv {

namespace {

constexpr std::uint32_t VOLUME_NAME_CHARS = 260;
constexpr std::uint32_t VOLUME_PATHS_CHARS = 1024;

// CreateFileW as open_device_path does it. Every failure here is dropped, so
// the message open_device_path would build is not needed.
platform::Handle open_quietly(const std::string& path, std::uint32_t access) {
    return platform::create_file(utf8_to_utf16(path), access,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                 platform::OPEN_EXISTING, 0);
}

bool send_no_buffers(platform::Handle handle, std::uint32_t code) {
    std::uint32_t returned = 0;
    return platform::device_io_control(handle, code, nullptr, 0, nullptr, 0, &returned);
}

std::string strip_trailing_backslashes(std::string text) {
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

// The characters of a fixed buffer up to its first NUL.
std::u16string up_to_nul(const char16_t* buffer, std::size_t length) {
    const char16_t* end = std::find(buffer, buffer + length, u'\0');
    return std::u16string(buffer, end);
}

std::vector<std::string> volume_mount_paths(const std::u16string& listed_name) {
    std::vector<char16_t> buffer(VOLUME_PATHS_CHARS, u'\0');
    std::uint32_t returned = 0;
    if (!platform::get_volume_path_names(listed_name, buffer.data(), VOLUME_PATHS_CHARS, &returned)) return {};
    std::vector<std::string> paths;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
        std::u16string path = up_to_nul(buffer.data() + pos, buffer.size() - pos);
        if (path.empty()) break;
        pos += path.size() + 1;
        paths.push_back(strip_trailing_backslashes(utf16_to_utf8_lossy(path)));
    }
    return paths;
}

}  // namespace

LockedVolumes& LockedVolumes::operator=(LockedVolumes&& other) noexcept {
    if (this != &other) {
        release();
        handles_ = std::move(other.handles_);
        other.handles_.clear();
    }
    return *this;
}

void LockedVolumes::release() {
    // Closing the handle is what ends each lock.
    for (platform::Handle handle : handles_) platform::close_handle(handle);
    handles_.clear();
}

std::string read_descriptor_string(const std::uint8_t* buffer4096, std::uint32_t offset) {
    // Windows writes offset 0 for a field the device does not report.
    if (offset == 0 || offset >= ioctl::DESCRIPTOR_BUFFER_SIZE) return {};
    const std::uint8_t* begin = buffer4096 + offset;
    const std::uint8_t* end = std::find(begin, buffer4096 + ioctl::DESCRIPTOR_BUFFER_SIZE, std::uint8_t(0));
    std::string_view raw(reinterpret_cast<const char*>(begin), std::size_t(end - begin));
    return trim_unicode_white_space(utf8_lossy(raw));
}

std::string format_drive_display_name(const DriveIdentity& identity) {
    std::string vendor = trim_unicode_white_space(utf8_lossy(identity.vendor));
    std::string product = trim_unicode_white_space(utf8_lossy(identity.product));
    if (vendor.empty()) return product;
    // A product that repeats its maker's name is not doubled.
    if (to_unicode_lower(product).starts_with(to_unicode_lower(vendor))) return product;
    return fmt::format("{} {}", vendor, product);
}

std::string format_drive_size(std::uint64_t size) {
    // Powers of ten, as drive makers count.
    double gigabytes = double(size) / 1e9;
    if (gigabytes >= 1000.0) return fmt::format("{:.1f} TB", gigabytes / 1000.0);
    if (gigabytes >= 1.0) return fmt::format("{:.0f} GB", gigabytes);
    return fmt::format("{} MB", size / 1000000);
}

std::vector<std::uint32_t> get_volume_disk_numbers(const std::string& path) {
    platform::Handle handle = open_quietly(path, 0);  // a query-only handle
    if (!platform::handle_ok(handle)) return {};
    std::array<std::uint8_t, ioctl::VOLUME_DISK_EXTENTS_SIZE> buffer{};
    std::uint32_t returned = 0;
    bool ok = platform::device_io_control(handle, ioctl::VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                          buffer.data(), std::uint32_t(buffer.size()), &returned);
    platform::close_handle(handle);
    if (!ok) return {};
    std::uint32_t count = std::min(load_le32(buffer.data()), ioctl::MAX_DISK_EXTENTS);
    // Never read an extent the call did not write: a zeroed one would name disk 0.
    if (returned < ioctl::VOLUME_DISK_EXTENTS_HEADER) return {};
    count = std::min(count, (returned - ioctl::VOLUME_DISK_EXTENTS_HEADER) / ioctl::DISK_EXTENT_SIZE);
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* extent =
            buffer.data() + ioctl::VOLUME_DISK_EXTENTS_HEADER + i * ioctl::DISK_EXTENT_SIZE;
        numbers.push_back(load_le32(extent + ioctl::DISK_EXTENT_DISK_NUMBER));
    }
    return numbers;
}

std::vector<VolumeInfo> list_disk_volumes(std::uint32_t number) {
    std::vector<VolumeInfo> volumes;
    std::array<char16_t, VOLUME_NAME_CHARS> name{};
    platform::Handle find = platform::find_first_volume(name.data(), VOLUME_NAME_CHARS);
    if (!platform::handle_ok(find)) return volumes;
    do {
        std::u16string listed = up_to_nul(name.data(), name.size());
        std::string path = strip_trailing_backslashes(utf16_to_utf8_lossy(listed));
        auto disks = get_volume_disk_numbers(path);
        if (std::find(disks.begin(), disks.end(), number) != disks.end())
            volumes.push_back(VolumeInfo{path, volume_mount_paths(listed)});
        name.fill(u'\0');
    } while (platform::find_next_volume(find, name.data(), VOLUME_NAME_CHARS));
    platform::find_volume_close(find);
    return volumes;
}

LockedVolumes lock_and_dismount_volumes(std::uint32_t number) {
    std::vector<platform::Handle> handles;
    for (const auto& volume : list_disk_volumes(number)) {
        platform::Handle handle = open_quietly(volume.name, platform::GENERIC_READ | platform::GENERIC_WRITE);
        if (!platform::handle_ok(handle)) continue;
        // A refused lock or dismount still leaves the volume held.
        send_no_buffers(handle, ioctl::LOCK_VOLUME);
        send_no_buffers(handle, ioctl::DISMOUNT_VOLUME);
        handles.push_back(handle);
    }
    return LockedVolumes(std::move(handles));
}

void rescan_disk_handle(platform::Handle handle) {
    send_no_buffers(handle, ioctl::DISK_UPDATE_PROPERTIES);
    // By full path: the program runs elevated, and a bare name would be
    // looked for in its own folder and the current folder first.
    platform::ProcessSpec launch;
    launch.application = (platform::system_folder() / "diskpart.exe").u16string();
    launch.stdin_mode = platform::StdinMode::Pipe;
    launch.stdin_data = "rescan\r\nexit\r\n";
    launch.output_mode = platform::OutputMode::Discard;
    (void)platform::run_process(launch);  // its outcome changes nothing here
    send_no_buffers(handle, ioctl::DISK_UPDATE_PROPERTIES);
}

void rescan_disk(DiskHandle& disk) { rescan_disk_handle(disk.handle()); }

}  // namespace kv
