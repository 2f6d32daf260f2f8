#include "platform/emu/disk.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/emu/tper/tper.hpp"

namespace kv::emu {

using namespace platform;

namespace {

constexpr std::uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
constexpr std::uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x700A0;
constexpr std::uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x70140;
constexpr std::uint32_t IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x4D014;
constexpr std::uint32_t IOCTL_ATA_PASS_THROUGH_DIRECT = 0x4D030;

constexpr std::uint32_t SPTD_SIZE = 56;
constexpr std::uint32_t APTD_SIZE = 48;
constexpr std::uint32_t DESCRIPTOR_HEADER_SIZE = 40;  // STORAGE_DEVICE_DESCRIPTOR up to RawDeviceProperties[1], padded

constexpr std::uint8_t SCSI_CHECK_CONDITION = 2;
constexpr std::uint8_t SENSE_ILLEGAL_REQUEST = 5;
constexpr std::uint8_t ASC_INVALID_OPCODE = 0x20;
constexpr std::uint8_t ASC_INVALID_FIELD_IN_CDB = 0x24;
constexpr std::uint8_t SENSE_DATA_PROTECT = 7;
constexpr std::uint8_t ASC_ACCESS_DENIED = 0x20;  // with ASCQ 0x02: no access rights
constexpr std::uint8_t ASCQ_NO_ACCESS_RIGHTS = 0x02;
constexpr std::uint8_t SENSE_ABORTED_COMMAND = 0x0B;
constexpr std::uint8_t SENSE_RECOVERED_ERROR = 0x01;
constexpr std::uint8_t ASCQ_ATA_INFORMATION_AVAILABLE = 0x1D;  // with ASC 0x00

constexpr std::uint8_t SCSI_READ_10 = 0x28, SCSI_WRITE_10 = 0x2A, SCSI_READ_16 = 0x88, SCSI_WRITE_16 = 0x8A;
constexpr std::uint8_t ATA_READ_DMA = 0xC8, ATA_WRITE_DMA = 0xCA;
constexpr std::uint8_t ATA_READ_DMA_EXT = 0x25, ATA_WRITE_DMA_EXT = 0x35;

constexpr std::uint8_t ATA_TRUSTED_RECEIVE = 0x5C;
constexpr std::uint8_t ATA_TRUSTED_SEND = 0x5E;
constexpr std::uint8_t ATA_STATUS_DRDY = 0x40;
constexpr std::uint8_t ATA_STATUS_DSC = 0x10;
constexpr std::uint8_t ATA_STATUS_ERR = 0x01;
constexpr std::uint8_t ATA_ERROR_ABRT = 0x04;

constexpr std::uint16_t ATA_FLAGS_DATA_IN = 0x02;
constexpr std::uint16_t ATA_FLAGS_DATA_OUT = 0x04;

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

bool fail(std::uint32_t error) {
    set_last_error(error);
    return false;
}

bool needs_read_write(std::uint32_t access) {
    return (access & GENERIC_READ) && (access & GENERIC_WRITE);
}

// One security command decoded from whichever wrapper carried it.
struct SecurityCommand {
    bool receive = false;
    std::uint8_t protocol = 0;
    std::uint16_t comid = 0;
    std::uint32_t length = 0;
};

// The ATA transfer length of TRUSTED SEND/RECEIVE: Count is its low byte and
// LBA(7:0) its high byte, in 512-byte blocks.
std::uint32_t trusted_length(std::uint8_t count, std::uint8_t lba_low) {
    return ((std::uint32_t(lba_low) << 8) | count) * 512;
}

}  // namespace

// One read or write of user data, decoded from whichever wrapper carried it.
struct MediaCommand {
    bool write = false;
    std::uint64_t lba = 0;
    std::uint32_t count = 0;  // sectors
};

EmulatedDisk::EmulatedDisk(std::uint32_t number, DiskIdentity identity, PassThroughSupport support,
                           std::shared_ptr<Tper> tper)
    : number_(number), identity_(std::move(identity)), support_(support), tper_(std::move(tper)) {
    if (tper_) tper_->set_logical_block_size(identity_.logical_sector_size);
}

EmulatedDisk::~EmulatedDisk() = default;

bool EmulatedDisk::allow_open(std::uint32_t desired_access) {
    if (faults.refuse_open) return fail(ERROR_ACCESS_DENIED);
    if (faults.refuse_write_open && (desired_access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    return true;
}

namespace {
class BusyTimer {
public:
    explicit BusyTimer(std::atomic<std::int64_t>& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~BusyTimer() {
        total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::atomic<std::int64_t>& total_;
    std::chrono::steady_clock::time_point start_;
};
}  // namespace

bool EmulatedDisk::read_sectors(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& out) const {
    BusyTimer busy(busy_ns_);
    out.resize(std::size_t(count) * 512);
    return read_media(lba, count, out.data());
}

bool EmulatedDisk::write_sectors(std::uint64_t lba, const std::vector<std::uint8_t>& data) {
    BusyTimer busy(busy_ns_);
    return write_media(lba, data);
}

bool EmulatedDisk::read_media(std::uint64_t lba, std::uint32_t count, std::uint8_t* out) const {
    if (identity_.size && (lba + count) * 512 > identity_.size) return false;
    if (tper_) return tper_->read_sectors(lba, count, out);
    std::lock_guard lock(data_mutex_);
    if (count) std::memset(out, 0, std::size_t(count) * 512);  // a read of nothing may have no buffer
    for (std::uint32_t k = 0; k < count; ++k)
        if (auto it = plain_data_.find(lba + k); it != plain_data_.end())
            std::copy(it->second.begin(), it->second.end(), out + std::size_t(k) * 512);
    return true;
}

bool EmulatedDisk::write_media(std::uint64_t lba, std::span<const std::uint8_t> data) {
    std::uint64_t count = (data.size() + 511) / 512;
    if (identity_.size && (lba + count) * 512 > identity_.size) return false;
    if (tper_) return tper_->write_sectors(lba, data);
    std::lock_guard lock(data_mutex_);
    for (std::uint64_t k = 0; k < count; ++k) {
        std::vector<std::uint8_t> sector(512, 0);
        std::size_t n = std::min<std::size_t>(512, data.size() - k * 512);
        std::copy_n(data.begin() + std::ptrdiff_t(k * 512), n, sector.begin());
        plain_data_[lba + k] = std::move(sector);
    }
    return true;
}

static std::filesystem::path state_file(const std::filesystem::path& folder, std::uint32_t number) {
    return folder / ("PhysicalDrive" + std::to_string(number) + ".tper");
}

bool EmulatedDisk::save_state(const std::filesystem::path& folder) const {
    return tper_ && tper_->save(state_file(folder, number_));
}

bool EmulatedDisk::load_state(const std::filesystem::path& folder, std::string* error) {
    return tper_ && tper_->load(state_file(folder, number_), error);
}

namespace {

bool query_descriptor(const DiskIdentity& id, const DiskFaults& faults, const void* in, std::uint32_t in_size,
                      void* out, std::uint32_t out_size, std::uint32_t* returned) {
    if (faults.fail_descriptor_query) return fail(ERROR_IO_DEVICE);
    if (!in || in_size < 8) return fail(ERROR_INVALID_PARAMETER);
    auto* q = static_cast<const std::uint8_t*>(in);
    std::uint32_t property = le32(q), query_type = le32(q + 4);
    if (property != 0 || query_type != 0) return fail(ERROR_NOT_SUPPORTED);  // only the device descriptor
    if (!out || out_size < 8) return fail(ERROR_INSUFFICIENT_BUFFER);

    std::vector<std::uint8_t> d(DESCRIPTOR_HEADER_SIZE, 0);
    auto add_string = [&](const std::string& s) -> std::uint32_t {
        if (s.empty()) return 0;
        auto offset = std::uint32_t(d.size());
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
        return offset;
    };
    std::uint32_t vendor = add_string(id.vendor);
    std::uint32_t product = add_string(id.product);
    std::uint32_t revision = add_string(id.revision);
    std::uint32_t serial = add_string(id.serial);
    if (faults.serial_offset_override) serial = *faults.serial_offset_override;
    put_le32(d.data(), DESCRIPTOR_HEADER_SIZE);  // Version
    put_le32(d.data() + 4, std::uint32_t(d.size()));
    d[8] = 0x00;  // DeviceType: direct-access block device
    d[10] = id.removable ? 1 : 0;
    d[11] = 1;  // CommandQueueing
    put_le32(d.data() + 12, vendor);
    put_le32(d.data() + 16, product);
    put_le32(d.data() + 20, revision);
    put_le32(d.data() + 24, serial);
    put_le32(d.data() + 28, id.bus_type);
    put_le32(d.data() + 32, 0);  // RawPropertiesLength
    // A short buffer gets the beginning; Size tells the caller what it needs.
    std::uint32_t n = std::min<std::uint32_t>(out_size, std::uint32_t(d.size()));
    std::memcpy(out, d.data(), n);
    *returned = n;
    return true;
}

// The ATA registers a SAT bridge returns with a failed ATA command.
struct AtaReturn {
    std::uint8_t error = ATA_ERROR_ABRT;
    std::uint8_t status = ATA_STATUS_DRDY | ATA_STATUS_DSC | ATA_STATUS_ERR;
    std::uint8_t device = 0;
    std::uint8_t count = 0;
    std::uint32_t lba = 0;  // 24 bits
};

AtaReturn ata_return_of(const std::uint8_t* cdb) {
    AtaReturn a;
    a.device = cdb[8];
    a.count = cdb[4];
    a.lba = cdb[5] | (std::uint32_t(cdb[6]) << 8) | (std::uint32_t(cdb[7]) << 16);
    return a;
}

// CHECK CONDITION with sense data in the format the Control mode page's
// D_SENSE bit selects (SPC-4). A SAT bridge adds the ATA registers: in
// descriptor format the ATA Status Return descriptor, in fixed format the
// INFORMATION and COMMAND-SPECIFIC INFORMATION fields.
void write_sense(std::uint8_t* request, std::uint32_t request_size, bool descriptor, std::uint8_t key,
                 std::uint8_t asc, std::uint8_t ascq = 0, const AtaReturn* ata = nullptr) {
    request[2] = SCSI_CHECK_CONDITION;
    std::uint32_t offset = le32(request + 32);
    std::uint32_t length = request[7];
    if (offset == 0 || length == 0 || offset >= request_size) return;
    std::uint8_t sense[22] = {};
    std::uint32_t size;
    if (descriptor) {
        sense[0] = 0x72;  // current error, descriptor format
        sense[1] = key;
        sense[2] = asc;
        sense[3] = ascq;
        size = 8;
        if (ata) {
            std::uint8_t* d = sense + 8;
            d[0] = 0x09;  // ATA Status Return
            d[1] = 0x0C;
            d[3] = ata->error;
            d[5] = ata->count;
            d[7] = std::uint8_t(ata->lba);
            d[9] = std::uint8_t(ata->lba >> 8);
            d[11] = std::uint8_t(ata->lba >> 16);
            d[12] = ata->device;
            d[13] = ata->status;
            size += 14;
        }
        sense[7] = std::uint8_t(size - 8);  // additional sense length
    } else {
        sense[0] = 0x70;  // current error, fixed format
        sense[2] = key;
        sense[7] = 10;    // additional sense length
        sense[12] = asc;
        sense[13] = ascq;
        if (ata) {
            sense[3] = ata->error;
            sense[4] = ata->status;
            sense[5] = ata->device;
            sense[6] = ata->count;
            sense[9] = std::uint8_t(ata->lba);
            sense[10] = std::uint8_t(ata->lba >> 8);
            sense[11] = std::uint8_t(ata->lba >> 16);
        }
        size = 18;
    }
    length = std::min({length, request_size - offset, size});
    std::memcpy(request + offset, sense, length);
}

// Runs one security command on the TPer; false when the drive refuses it.
// An ATA command moves all of its blocks, a SCSI one what the drive has.
bool run_on_tper(const std::shared_ptr<Tper>& tper, const SecurityCommand& c, std::uint8_t* buffer, bool ata) {
    if (!tper) return false;
    return c.receive ? tper->security_receive(c.protocol, c.comid, buffer, c.length, ata)
                     : tper->security_send(c.protocol, c.comid, buffer, c.length);
}

}  // namespace

// A read that touches a locked range or a write that touches a locked range or
// the shadowed MBR fails as a whole; a write that fails leaves the data as it was.
bool EmulatedDisk::run_media(const MediaCommand& m, std::uint8_t* data, std::uint32_t transfer) {
    std::uint64_t bytes = std::uint64_t(m.count) * 512;
    if (bytes > transfer || !data) return bytes == 0;
    if (m.write) return write_media(m.lba, {data, std::size_t(bytes)});
    return read_media(m.lba, m.count, data);
}

bool EmulatedDisk::ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                         std::uint32_t* returned, std::uint32_t handle_access) {
    BusyTimer busy(busy_ns_);
    return handle_ioctl(code, in, in_size, out, out_size, returned, handle_access);
}

bool EmulatedDisk::handle_ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                                std::uint32_t* returned, std::uint32_t handle_access) {
    *returned = 0;
    switch (code) {
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return query_descriptor(identity_, faults, in, in_size, out, out_size, returned);

        case IOCTL_DISK_GET_LENGTH_INFO: {
            if (!(handle_access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
            if (faults.fail_length_query) return fail(ERROR_IO_DEVICE);
            if (!out || out_size < 8) return fail(ERROR_INSUFFICIENT_BUFFER);
            auto* p = static_cast<std::uint8_t*>(out);
            for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(identity_.size >> (8 * i));
            *returned = 8;
            return true;
        }

        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            // DISK_GEOMETRY_EX up to its Data field, in a fixed disk's usual
            // translation of 255 heads and 63 sectors per track.
            if (faults.fail_geometry_query) return fail(ERROR_IO_DEVICE);
            if (!out || out_size < 32) return fail(ERROR_INSUFFICIENT_BUFFER);
            auto* p = static_cast<std::uint8_t*>(out);
            std::memset(p, 0, 32);
            const std::uint64_t bps = identity_.logical_sector_size;
            const std::uint64_t cylinders = bps ? identity_.size / (255 * 63 * bps) : 0;
            auto put_le = [p](std::size_t at, std::uint64_t v, int n) {
                for (int i = 0; i < n; ++i) p[at + i] = std::uint8_t(v >> (8 * i));
            };
            put_le(0, cylinders, 8);
            put_le(8, 12, 4);  // FixedMedia
            put_le(12, 255, 4);
            put_le(16, 63, 4);
            put_le(20, bps, 4);
            put_le(24, identity_.size, 8);
            *returned = 32;
            return true;
        }

        case IOCTL_DISK_UPDATE_PROPERTIES:
            ++update_properties_count_;
            return true;

        case IOCTL_SCSI_PASS_THROUGH_DIRECT: {
            if (!needs_read_write(handle_access)) return fail(ERROR_ACCESS_DENIED);
            if (in && out && in != out) return pass_through_copy(code, in, in_size, out, out_size, returned, handle_access);
            if (!in || in_size < SPTD_SIZE || out_size < SPTD_SIZE) return fail(ERROR_INVALID_PARAMETER);
            auto* r = static_cast<std::uint8_t*>(in);
            if (le16(r) != SPTD_SIZE) return fail(ERROR_INVALID_PARAMETER);
            std::uint8_t cdb_length = r[6];
            bool data_in = r[8] == 1;
            std::uint32_t transfer = le32(r + 12);
            auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(le64(r + 24)));
            const std::uint8_t* cdb = r + 36;
            if (cdb_length == 0 || cdb_length > 16 || (transfer && !data)) return fail(ERROR_INVALID_PARAMETER);
            r[2] = 0;
            *returned = in_size;

            SecurityCommand c;
            bool path_open = false;
            if (cdb[0] == 0xA2 || cdb[0] == 0xB5) {
                // SECURITY PROTOCOL IN / OUT
                ++security_command_count_;
                if (!support_.scsi_security_protocol) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
                    return true;
                }
                c.receive = cdb[0] == 0xA2;
                c.protocol = cdb[1];
                c.comid = std::uint16_t((cdb[2] << 8) | cdb[3]);
                std::uint64_t length = be32(cdb + 6);
                if (cdb[4] & 0x80) length *= 512;  // INC_512: the length counts 512-byte blocks
                if (length > transfer) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
                    return true;
                }
                c.length = std::uint32_t(length);
                path_open = true;
            } else if (cdb[0] == 0xA1 && support_.sat_ata_pass_through &&
                       (cdb[9] == ATA_READ_DMA || cdb[9] == ATA_WRITE_DMA)) {
                // ATA PASS-THROUGH(12) carries the 28-bit DMA reads and writes.
                MediaCommand m;
                m.write = cdb[9] == ATA_WRITE_DMA;
                m.lba = cdb[5] | (std::uint32_t(cdb[6]) << 8) | (std::uint32_t(cdb[7]) << 16) |
                        (std::uint32_t(cdb[8] & 0x0F) << 24);
                m.count = cdb[4] ? cdb[4] : 256;
                if (data_in == m.write || !run_media(m, data, transfer)) {
                    const AtaReturn ata = ata_return_of(cdb);
                    write_sense(r, in_size, descriptor_sense, SENSE_ABORTED_COMMAND, 0, 0, &ata);
                }
                return true;
            } else if (cdb[0] == 0xA1 && support_.sat_ata_pass_through) {
                // ATA PASS-THROUGH(12): only the trusted commands reach the drive.
                std::uint8_t protocol = (cdb[1] >> 1) & 0x0F;
                bool t_dir_in = cdb[2] & 0x08, byte_block = cdb[2] & 0x04;
                std::uint8_t t_length = cdb[2] & 0x03;
                std::uint8_t command = cdb[9];
                if (command != ATA_TRUSTED_RECEIVE && command != ATA_TRUSTED_SEND) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
                    return true;
                }
                ++security_command_count_;
                c.receive = command == ATA_TRUSTED_RECEIVE;
                bool consistent = t_dir_in == c.receive && byte_block && t_length == 2 &&
                                  protocol == (c.receive ? 4 : 5);
                if (!consistent) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
                    return true;
                }
                c.protocol = cdb[3];
                c.length = trusted_length(cdb[4], cdb[5]);
                c.comid = std::uint16_t((cdb[7] << 8) | cdb[6]);
                path_open = true;
            } else if (cdb[0] == SCSI_READ_10 || cdb[0] == SCSI_WRITE_10 || cdb[0] == SCSI_READ_16 ||
                       cdb[0] == SCSI_WRITE_16) {
                MediaCommand m;
                m.write = cdb[0] == SCSI_WRITE_10 || cdb[0] == SCSI_WRITE_16;
                bool ten = cdb[0] == SCSI_READ_10 || cdb[0] == SCSI_WRITE_10;
                m.lba = ten ? be32(cdb + 2) : be64(cdb + 2);
                m.count = ten ? std::uint32_t((cdb[7] << 8) | cdb[8]) : be32(cdb + 10);
                if (data_in == m.write || std::uint64_t(m.count) * 512 > transfer) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
                } else if (!run_media(m, data, transfer)) {
                    write_sense(r, in_size, descriptor_sense, SENSE_DATA_PROTECT, ASC_ACCESS_DENIED, ASCQ_NO_ACCESS_RIGHTS);
                }
                return true;
            } else {
                write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_OPCODE);
                return true;
            }
            if (path_open) {
                if (c.receive != data_in || c.length > transfer) {
                    write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB);
                    return true;
                }
                const bool ran = run_on_tper(tper_, c, data, cdb[0] == 0xA1);
                if (cdb[0] == 0xA1 && sat_reports_ata_status) {
                    // As with CK_COND: RECOVERED ERROR and the registers the
                    // drive returned, whether or not it ran the command.
                    AtaReturn ata = ata_return_of(cdb);
                    if (ran) {
                        ata.status = ATA_STATUS_DRDY | ATA_STATUS_DSC;
                        ata.error = 0;
                    }
                    write_sense(r, in_size, descriptor_sense, SENSE_RECOVERED_ERROR, 0x00, ASCQ_ATA_INFORMATION_AVAILABLE,
                                &ata);
                    return true;
                }
                if (!ran) {
                    if (cdb[0] == 0xA1) {
                        // The ATA device aborted the command: the bridge ends
                        // it with ABORTED COMMAND and the registers it returned.
                        const AtaReturn ata = ata_return_of(cdb);
                        write_sense(r, in_size, descriptor_sense, SENSE_ABORTED_COMMAND, 0, 0, &ata);
                    } else {
                        write_sense(r, in_size, descriptor_sense, SENSE_ILLEGAL_REQUEST,
                                    tper_ ? ASC_INVALID_FIELD_IN_CDB : ASC_INVALID_OPCODE);
                    }
                    return true;
                }
            }
            return true;
        }

        case IOCTL_ATA_PASS_THROUGH_DIRECT: {
            // Stacks without ATA pass-through refuse the control code itself.
            if (!support_.ata_pass_through)
                return fail(identity_.bus_type == 17 ? ERROR_INVALID_FUNCTION : ERROR_NOT_SUPPORTED);
            if (!needs_read_write(handle_access)) return fail(ERROR_ACCESS_DENIED);
            if (in && out && in != out) return pass_through_copy(code, in, in_size, out, out_size, returned, handle_access);
            if (!in || in_size < APTD_SIZE || out_size < APTD_SIZE) return fail(ERROR_INVALID_PARAMETER);
            auto* r = static_cast<std::uint8_t*>(in);
            if (le16(r) != APTD_SIZE) return fail(ERROR_INVALID_PARAMETER);
            std::uint16_t flags = le16(r + 2);
            std::uint32_t transfer = le32(r + 8);
            auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(le64(r + 24)));
            std::uint8_t* tf = r + 40;
            if (transfer && !data) return fail(ERROR_INVALID_PARAMETER);
            *returned = in_size;
            auto finish = [&](bool ok) {
                tf[6] = std::uint8_t(ATA_STATUS_DRDY | ATA_STATUS_DSC | (ok ? 0 : ATA_STATUS_ERR));
                tf[0] = ok ? 0 : ATA_ERROR_ABRT;
                return true;
            };
            std::uint8_t command = tf[6];
            if (command == ATA_READ_DMA || command == ATA_WRITE_DMA || command == ATA_READ_DMA_EXT ||
                command == ATA_WRITE_DMA_EXT) {
                const std::uint8_t* prev = r + 32;  // PreviousTaskFile: the high bytes of a 48-bit command
                MediaCommand m;
                m.write = command == ATA_WRITE_DMA || command == ATA_WRITE_DMA_EXT;
                bool ext = command == ATA_READ_DMA_EXT || command == ATA_WRITE_DMA_EXT;
                m.lba = tf[2] | (std::uint64_t(tf[3]) << 8) | (std::uint64_t(tf[4]) << 16);
                if (ext) {
                    m.lba |= (std::uint64_t(prev[2]) << 24) | (std::uint64_t(prev[3]) << 32) | (std::uint64_t(prev[4]) << 40);
                    m.count = (std::uint32_t(prev[1]) << 8) | tf[1];
                    if (m.count == 0) m.count = 65536;
                } else {
                    m.lba |= std::uint64_t(tf[5] & 0x0F) << 24;
                    m.count = tf[1] ? tf[1] : 256;
                }
                bool direction_ok = m.write ? (flags & ATA_FLAGS_DATA_OUT) : (flags & ATA_FLAGS_DATA_IN);
                return finish(direction_ok && run_media(m, data, transfer));
            }
            if (command != ATA_TRUSTED_RECEIVE && command != ATA_TRUSTED_SEND) return finish(false);
            ++security_command_count_;
            SecurityCommand c;
            c.receive = command == ATA_TRUSTED_RECEIVE;
            c.protocol = tf[0];
            c.length = trusted_length(tf[1], tf[2]);
            c.comid = std::uint16_t((tf[4] << 8) | tf[3]);
            // A transfer that does not fit the buffer is aborted before it moves any data.
            bool direction_ok = c.receive ? (flags & ATA_FLAGS_DATA_IN) : (flags & ATA_FLAGS_DATA_OUT);
            if (!direction_ok || c.length > transfer) return finish(false);
            return finish(run_on_tper(tper_, c, data, true));
        }

        default:
            return fail(ERROR_INVALID_FUNCTION);
    }
}

// Separate input and output buffers: the request is read from the input and
// returned, with its status and sense data, through the output.
bool EmulatedDisk::pass_through_copy(std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                                     std::uint32_t out_size, std::uint32_t* returned, std::uint32_t handle_access) {
    std::vector<std::uint8_t> request(std::max(in_size, out_size), 0);
    if (in_size) std::memcpy(request.data(), in, in_size);
    auto size = std::uint32_t(request.size());
    if (!handle_ioctl(code, request.data(), size, request.data(), size, returned, handle_access)) return false;
    if (out_size) std::memcpy(out, request.data(), out_size);
    *returned = std::min(*returned, out_size);
    return true;
}

void EmulatedDisk::power_cycle() {
    if (tper_) tper_->power_cycle();
}

std::shared_ptr<EmulatedDisk> attach_disk(std::uint32_t number, DiskIdentity identity, PassThroughSupport support,
                                          std::shared_ptr<Tper> tper) {
    auto disk = std::make_shared<EmulatedDisk>(number, std::move(identity), support, std::move(tper));
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    Computer::instance().add_device(std::u16string(path.begin(), path.end()), disk);
    return disk;
}

}  // namespace kv::emu
