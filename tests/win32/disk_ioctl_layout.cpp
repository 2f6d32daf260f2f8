// Windows only (tools/mingw-check.sh): the inventory's control codes and
// structure layouts against the real headers.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>

#include "disk/ioctl_layout.hpp"

namespace d = kv::ioctl::device_descriptor;

static_assert(kv::ioctl::STORAGE_QUERY_PROPERTY == IOCTL_STORAGE_QUERY_PROPERTY);
static_assert(kv::ioctl::DISK_GET_LENGTH_INFO == IOCTL_DISK_GET_LENGTH_INFO);
static_assert(kv::ioctl::DISK_GET_DRIVE_GEOMETRY_EX == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX);
static_assert(kv::ioctl::VOLUME_GET_VOLUME_DISK_EXTENTS == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS);
static_assert(kv::ioctl::DISK_UPDATE_PROPERTIES == IOCTL_DISK_UPDATE_PROPERTIES);
static_assert(kv::ioctl::LOCK_VOLUME == FSCTL_LOCK_VOLUME);
static_assert(kv::ioctl::DISMOUNT_VOLUME == FSCTL_DISMOUNT_VOLUME);

static_assert(sizeof(STORAGE_PROPERTY_QUERY) == kv::ioctl::STORAGE_PROPERTY_QUERY_SIZE);
static_assert(StorageDeviceProperty == kv::ioctl::STORAGE_DEVICE_PROPERTY);
static_assert(PropertyStandardQuery == kv::ioctl::PROPERTY_STANDARD_QUERY);

static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, Version) == d::VERSION);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, Size) == d::SIZE);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType) == d::DEVICE_TYPE);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceTypeModifier) == d::DEVICE_TYPE_MODIFIER);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == d::REMOVABLE_MEDIA);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, CommandQueueing) == d::COMMAND_QUEUEING);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == d::VENDOR_ID_OFFSET);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == d::PRODUCT_ID_OFFSET);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) == d::PRODUCT_REVISION_OFFSET);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == d::SERIAL_NUMBER_OFFSET);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == d::BUS_TYPE);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength) == d::RAW_PROPERTIES_LENGTH);

static_assert(sizeof(GET_LENGTH_INFORMATION) == kv::ioctl::GET_LENGTH_INFORMATION_SIZE);

static_assert(offsetof(DISK_GEOMETRY_EX, Geometry) + offsetof(DISK_GEOMETRY, BytesPerSector) ==
              kv::ioctl::DISK_GEOMETRY_BYTES_PER_SECTOR);
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == kv::ioctl::DISK_GEOMETRY_EX_DISK_SIZE);
static_assert(offsetof(DISK_GEOMETRY_EX, Data) == kv::ioctl::DISK_GEOMETRY_EX_DATA);
static_assert(kv::ioctl::DISK_GEOMETRY_EX_BUFFER_SIZE >=
              sizeof(DISK_GEOMETRY_EX) + sizeof(DISK_PARTITION_INFO) + sizeof(DISK_DETECTION_INFO));

static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == kv::ioctl::VOLUME_DISK_EXTENTS_HEADER);
static_assert(sizeof(DISK_EXTENT) == kv::ioctl::DISK_EXTENT_SIZE);
static_assert(offsetof(DISK_EXTENT, DiskNumber) == kv::ioctl::DISK_EXTENT_DISK_NUMBER);
static_assert(offsetof(DISK_EXTENT, StartingOffset) == kv::ioctl::DISK_EXTENT_STARTING_OFFSET);
static_assert(offsetof(DISK_EXTENT, ExtentLength) == kv::ioctl::DISK_EXTENT_LENGTH);
static_assert(sizeof(VOLUME_DISK_EXTENTS) + (kv::ioctl::MAX_DISK_EXTENTS - 1) * sizeof(DISK_EXTENT) ==
              kv::ioctl::VOLUME_DISK_EXTENTS_SIZE);
