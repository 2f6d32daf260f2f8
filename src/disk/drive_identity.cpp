// query_drive_identity: the device descriptor and length of one disk; and its
// logical sector size.
#include <array>

#include "disk/inventory.hpp"
#include "disk/ioctl_layout.hpp"
#include "util/bytes.hpp"

namespace kv {

std::optional<DriveIdentity> query_drive_identity(platform::Handle handle, std::uint32_t number) {
    namespace d = ioctl::device_descriptor;
    std::array<std::uint8_t, ioctl::STORAGE_PROPERTY_QUERY_SIZE> query{};
    store_le32(query.data(), ioctl::STORAGE_DEVICE_PROPERTY);
    store_le32(query.data() + 4, ioctl::PROPERTY_STANDARD_QUERY);
    std::array<std::uint8_t, ioctl::DESCRIPTOR_BUFFER_SIZE> buffer{};
    std::uint32_t returned = 0;
    if (!platform::device_io_control(handle, ioctl::STORAGE_QUERY_PROPERTY, query.data(),
                                     std::uint32_t(query.size()), buffer.data(), std::uint32_t(buffer.size()),
                                     &returned))
        return std::nullopt;

    DriveIdentity identity;
    std::array<std::uint8_t, ioctl::GET_LENGTH_INFORMATION_SIZE> length{};
    if (platform::device_io_control(handle, ioctl::DISK_GET_LENGTH_INFO, nullptr, 0, length.data(),
                                    std::uint32_t(length.size()), &returned))
        identity.size = load_le64(length.data());

    const std::uint8_t* b = buffer.data();
    identity.vendor = read_descriptor_string(b, load_le32(b + d::VENDOR_ID_OFFSET));
    identity.product = read_descriptor_string(b, load_le32(b + d::PRODUCT_ID_OFFSET));
    identity.revision = read_descriptor_string(b, load_le32(b + d::PRODUCT_REVISION_OFFSET));
    identity.serial = read_descriptor_string(b, load_le32(b + d::SERIAL_NUMBER_OFFSET));
    identity.bus = BusKind::from_bus_type(load_le32(b + d::BUS_TYPE));
    identity.number = number;
    identity.removable = b[d::REMOVABLE_MEDIA] != 0;
    identity.system_drive = false;
    return identity;
}

Result<std::uint32_t> query_logical_sector_size(platform::Handle handle) {
    std::array<std::uint8_t, ioctl::DISK_GEOMETRY_EX_BUFFER_SIZE> geometry{};
    std::uint32_t returned = 0;
    if (!platform::device_io_control(handle, ioctl::DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry.data(),
                                     std::uint32_t(geometry.size()), &returned))
        return fail(ErrorChain::last_os_error());
    if (returned < ioctl::DISK_GEOMETRY_EX_DATA) return fail("The disk reported no geometry.");
    return load_le32(geometry.data() + ioctl::DISK_GEOMETRY_BYTES_PER_SECTOR);
}

}  // namespace kv
