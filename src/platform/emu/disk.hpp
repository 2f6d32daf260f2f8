// An emulated physical disk: identity and size as Windows reports them, the
// pass-through command sets its driver stack accepts, and the TPer behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/emu/computer.hpp"

namespace kv::emu {

class Tper;  // platform/emu/tper/tper.hpp
struct MediaCommand;  // a read or write of user data, decoded

struct DiskIdentity {
    std::string vendor;    // empty: VendorIdOffset 0
    std::string product;
    std::string revision;
    std::string serial;
    std::uint32_t bus_type = 11;  // STORAGE_BUS_TYPE (7 USB, 11 SATA, 17 NVMe, ...)
    bool removable = false;
    std::uint64_t size = 0;       // bytes
    std::uint32_t logical_sector_size = 512;  // bytes; the TPer's Geometry reports it too
};

// Which security-command paths the disk's driver stack passes through.
struct PassThroughSupport {
    bool scsi_security_protocol = true;  // SECURITY PROTOCOL IN/OUT CDBs
    bool sat_ata_pass_through = false;   // ATA PASS-THROUGH(12) with TRUSTED SEND/RECEIVE
    bool ata_pass_through = false;       // IOCTL_ATA_PASS_THROUGH_DIRECT
};

struct DiskFaults {
    bool refuse_open = false;           // even a read-only open fails (no administrator rights)
    bool refuse_write_open = false;     // GENERIC_WRITE opens fail with access denied
    bool fail_descriptor_query = false; // IOCTL_STORAGE_QUERY_PROPERTY fails
    bool fail_length_query = false;     // IOCTL_DISK_GET_LENGTH_INFO fails
    bool fail_geometry_query = false;   // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX fails
    std::optional<std::uint32_t> serial_offset_override;  // e.g. 0 or 5000 (past the buffer)
};

class EmulatedDisk : public Device {
public:
    EmulatedDisk(std::uint32_t number, DiskIdentity identity, PassThroughSupport support,
                 std::shared_ptr<Tper> tper = nullptr);
    ~EmulatedDisk() override;

    std::uint32_t number() const { return number_; }
    DiskIdentity& identity() { return identity_; }
    PassThroughSupport& support() { return support_; }
    const std::shared_ptr<Tper>& tper() const { return tper_; }
    DiskFaults faults;
    // D_SENSE of the Control mode page: refusals carry descriptor-format
    // sense data (0x72) instead of fixed format (0x70).
    bool descriptor_sense = false;
    // A SAT bridge that ends every trusted ATA PASS-THROUGH command as if
    // CK_COND were set: CHECK CONDITION, RECOVERED ERROR, "ATA pass-through
    // information available" and the ATA registers, also when the drive
    // aborted the command (status 0x51, error ABRT).
    bool sat_reports_ata_status = false;

    // IOCTL_DISK_UPDATE_PROPERTIES calls received so far.
    std::uint64_t update_properties_count() const { return update_properties_count_.load(); }
    // Security commands received so far (both directions, all kinds).
    std::uint64_t security_command_count() const { return security_command_count_.load(); }
    // Real time spent inside the disk so far: its control requests and media
    // access, the TPer's work included (what the drive costs a benchmark).
    std::chrono::nanoseconds busy_time() const { return std::chrono::nanoseconds(busy_ns_.load()); }

    // The host's view of the user data: a locked range refuses the read; the
    // shadow MBR stands in for the first sectors while it is enabled and not done.
    bool read_sectors(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) const;
    // Writes user data (tests seed a disk this way); false where a locked
    // range or the shadowed MBR area refuses it.
    bool write_sectors(std::uint64_t lba, const std::vector<std::uint8_t>& data);

    // The TPer's state in folder/PhysicalDrive{N}.tper; loading is a power-on.
    // False for a disk without a TPer, or when the file is missing or damaged
    // (`error` then says what is wrong).
    bool save_state(const std::filesystem::path& folder) const;
    bool load_state(const std::filesystem::path& folder, std::string* error = nullptr);

    bool allow_open(std::uint32_t desired_access) override;
    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
               std::uint32_t* returned, std::uint32_t handle_access) override;

    // Power off and on (the TPer relocks, sessions end).
    void power_cycle();

private:
    bool handle_ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                      std::uint32_t* returned, std::uint32_t handle_access);
    // `out` holds count sectors; media access moves the data once, between
    // the caller's buffer and the store.
    bool read_media(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) const;
    bool write_media(std::uint64_t lba, std::span<const std::uint8_t> data);
    bool run_media(const MediaCommand& m, std::uint8_t* data, std::uint32_t transfer);
    bool pass_through_copy(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                           std::uint32_t* returned, std::uint32_t handle_access);

    std::uint32_t number_;
    DiskIdentity identity_;
    PassThroughSupport support_;
    std::shared_ptr<Tper> tper_;
    std::atomic<std::uint64_t> update_properties_count_{0};
    std::atomic<std::uint64_t> security_command_count_{0};
    mutable std::atomic<std::int64_t> busy_ns_{0};
    mutable std::mutex data_mutex_;  // user data of a disk without a TPer
    std::map<std::uint64_t, std::vector<std::uint8_t>> plain_data_;
};

// Creates the disk and makes it reachable as \\.\PhysicalDrive{number}.
std::shared_ptr<EmulatedDisk> attach_disk(std::uint32_t number, DiskIdentity identity,
                                          PassThroughSupport support, std::shared_ptr<Tper> tper = nullptr);

}  // namespace kv::emu
