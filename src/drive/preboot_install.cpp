#include <fmt/format.h>

#include "binding/binding.hpp"
#include "bootimg/boot_loader.hpp"
#include "bootimg/preboot_image.hpp"
#include "drive/preboot_install.hpp"
#include "log/debug_log.hpp"
#include "tasks/bodies.hpp"

namespace kv {

namespace {

// The loader is dropped as soon as the image holds it: during the transfer
// only the image and one chunk are in memory.
Result<PrebootImage> build_image(const BootLoaderReader& read_loader) {
    Bytes loader = TRY(read_loader()).bytes;
    return build_preboot_image(loader);
}

Status write_image(OpalDevice& device, const DrivePassword& password, ByteView image, const TransferSizes& sizes,
                   ImageProgress& progress) {
    DebugLogSuppressed quiet;
    return write_mbr_table(device, password, 0, image, sizes.buffer_size, sizes.chunk_size,
                           [&](std::uint64_t done, std::uint64_t total) {
                               report_write_progress(progress, sizes.chunk_size, done, total);
                           });
}

// The binding block shares the MBR table with the image; writing it again
// keeps the drive's copy next to the fresh image. A failure changes nothing
// the user relies on.
void rewrite_binding_block(OpalDevice& device, const DriveEntry& drive, const DrivePassword& password) {
    auto binding = require_binding_with_keys(drive);
    if (!binding) return;
    const std::string json = serialize_binding_compact(**binding);
    (void)write_binding_block(device, password, as_bytes(json));
}

}  // namespace

Status require_512_byte_sectors(const OpalDevice& device) {
    constexpr std::uint32_t IMAGE_SECTOR_SIZE = 512;
    // Windows' answer, and the drive's own where its Level 0 reports one: any
    // size other than 512 refuses, and so does not knowing the size at all.
    auto from_windows = query_logical_sector_size(device.disk->handle());
    const auto& from_drive = device.discovery.logical_block_size;
    if (!from_windows && !from_drive)
        return fail(std::move(from_windows).error().add_context(PREBOOT_SECTOR_SIZE_UNKNOWN_CONTEXT));
    for (std::optional<std::uint32_t> size : {from_windows ? std::optional(*from_windows) : std::nullopt, from_drive}) {
        if (size && *size != IMAGE_SECTOR_SIZE) return fail(fmt::format(fmt::runtime(PREBOOT_SECTOR_SIZE_TEXT), *size));
    }
    return {};
}

Result<TaskMessage> install_preboot(const DriveEntry& drive, const DrivePassword& password, ProgressText& progress) {
    return install_preboot_with(drive, password, progress, read_boot_loader);
}

Result<TaskMessage> install_preboot_with(const DriveEntry& drive, const DrivePassword& password,
                                         ProgressText& progress, const BootLoaderReader& read_loader) {
    if (!drive.system_drive) return fail(PREBOOT_DATA_DRIVE_TEXT);
    const PrebootImage image = TRY(build_image(read_loader));

    OpalDevice device = TRY(open_listed_drive(drive));
    TRY(require_512_byte_sectors(device));
    if (auto ok = verify_admin1_password(device, password); !ok)
        return fail(reject_not_authorized(std::move(ok.error())));
    // The fresh discovery counts too: a list older than the drive's state must
    // not leave shadowing on over a half-written image.
    const bool listed_on = drive.discovery && drive.discovery->mbr_enabled;
    if (listed_on || device.discovery.mbr_enabled) {
        set_progress_text(progress, PREBOOT_TURNING_OFF_OLD_TEXT);
        TRY(set_mbr_control(device, password, false));
    }

    ImageProgress image_progress(progress);
    const TransferSizes sizes = negotiate_transfer_sizes(device);
    TRY(write_image(device, password, image.bytes, sizes, image_progress));
    TRY(verify_mbr_table(device, image.bytes, sizes, image_progress));

    set_progress_text(progress, PREBOOT_TURNING_ON_TEXT);
    TRY(set_mbr_control(device, password, true));
    rewrite_binding_block(device, drive, password);

    DialogState::Message popup{PREBOOT_INSTALLED_TITLE,
                               fmt::format(fmt::runtime(PREBOOT_INSTALLED_TEXT), image.sectors / 2048), false};
    return TaskMessage{TaskMessage::Finished{PREBOOT_INSTALLED_STATUS, DialogState{std::move(popup)}, true}};
}

}  // namespace kv
