// open_listed_drive: reopens a drive chosen from the list, makes sure it is
// still the same drive, and probes its transport.
#include <fmt/format.h>

#include "disk/drive_list.hpp"
#include "disk/inventory.hpp"

namespace kv {

namespace {
constexpr const char* DRIVE_LIST_CHANGED = "The drive list has changed. Press Refresh and try again.";
constexpr const char* NO_OPAL_LOCKING = "The drive does not support Opal locking.";
}  // namespace

Result<OpalDevice> open_listed_drive(const DriveEntry& entry) {
    std::optional<DriveIdentity> fresh;
    if (auto handle = open_device_path(fmt::format("\\\\.\\PhysicalDrive{}", entry.number), platform::GENERIC_READ)) {
        fresh = query_drive_identity(*handle, entry.number);
        platform::close_handle(*handle);
    }
    // Size, bus and revision may change without the drive being another one.
    if (!fresh || format_drive_display_name(*fresh) != format_drive_display_name(entry) ||
        fresh->serial != entry.serial)
        return fail(DRIVE_LIST_CHANGED);

    auto disk = TRY(open_physical_drive(entry.number));
    auto probe = TRY(probe_transport(*disk, entry.bus));
    disk->set_kind(probe.kind);
    if (probe.discovery.base_comid == 0 || !probe.discovery.locking_supported) return fail(NO_OPAL_LOCKING);
    std::uint16_t comid = probe.discovery.base_comid;
    return OpalDevice{std::move(probe.discovery), std::move(disk), comid};
}

}  // namespace kv
