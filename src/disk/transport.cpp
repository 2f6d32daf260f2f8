#include "disk/transport.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "disk/passthrough_layout.hpp"
#include "util/text.hpp"

namespace kv {

namespace pt = passthrough;

namespace {

constexpr std::size_t BLOCK = 512;

std::size_t padded_length(std::size_t length) {
    std::size_t blocks = (length + BLOCK - 1) / BLOCK;
    return (blocks == 0 ? 1 : blocks) * BLOCK;
}

struct BusName {
    std::uint32_t bus_type;
    BusKind::Kind kind;
    const char* text;
};
constexpr BusName BUS_NAMES[] = {
    {7, BusKind::Usb, "USB"},   {11, BusKind::Sata, "SATA"}, {3, BusKind::Ata, "ATA"},
    {17, BusKind::Nvme, "NVMe"}, {1, BusKind::Scsi, "SCSI"},  {10, BusKind::Sas, "SAS"},
    {8, BusKind::Raid, "RAID"},
};

using Order = std::array<TransportKind, 3>;
constexpr Order ATA_FIRST{TransportKind::AtaTrustedSendReceive, TransportKind::SatAtaPassThrough,
                          TransportKind::ScsiSecurityProtocol};
constexpr Order NVME_ORDER{TransportKind::ScsiSecurityProtocol, TransportKind::AtaTrustedSendReceive,
                           TransportKind::SatAtaPassThrough};
constexpr Order SCSI_FIRST{TransportKind::ScsiSecurityProtocol, TransportKind::SatAtaPassThrough,
                           TransportKind::AtaTrustedSendReceive};

void store_pointer(std::uint8_t* p, const void* pointer) {
    store_le64(p, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
}

// SCSI_PASS_THROUGH_DIRECT with its sense area; the CDB is filled by the caller.
void build_sptd(std::uint8_t* req, SecurityDirection dir, std::uint32_t length, std::uint8_t* buffer) {
    std::memset(req, 0, pt::sptd::REQUEST_SIZE);
    store_le16(req + pt::sptd::LENGTH, pt::sptd::STRUCT_SIZE);
    req[pt::sptd::CDB_LENGTH] = 12;
    req[pt::sptd::SENSE_INFO_LENGTH] = pt::sptd::SENSE_SIZE;
    req[pt::sptd::DATA_IN] = dir == SecurityDirection::Receive ? pt::sptd::DATA_IN_VALUE : pt::sptd::DATA_OUT;
    store_le32(req + pt::sptd::DATA_TRANSFER_LENGTH, length);
    store_le32(req + pt::sptd::TIME_OUT_VALUE, pt::TIME_OUT_SECONDS);
    store_pointer(req + pt::sptd::DATA_BUFFER, buffer);
    store_le32(req + pt::sptd::SENSE_INFO_OFFSET, pt::sptd::SENSE_OFFSET);
}

// The ATA status and error registers that a SAT bridge returns in its sense
// data: the ATA Status Return descriptor (0x09) of descriptor format, or, in
// fixed format with "ATA pass-through information available" (00/1D), the
// INFORMATION field (error, status, device, count).
struct AtaRegisters {
    std::uint8_t status = 0, error = 0;
};
std::optional<AtaRegisters> ata_status_return(ByteView sense) {
    if (sense.size() < 14) return std::nullopt;
    switch (sense[0] & 0x7F) {
        case 0x70:
        case 0x71:
            if (sense[12] != 0x00 || sense[13] != 0x1D) return std::nullopt;
            return AtaRegisters{sense[4], sense[3]};
        case 0x72:
        case 0x73: {
            const std::size_t end = std::min<std::size_t>(sense.size(), 8 + std::size_t(sense[7]));
            for (std::size_t at = 8; at + 2 <= end; at += 2 + std::size_t(sense[at + 1]))
                if (sense[at] == 0x09 && sense[at + 1] >= 0x0C && at + 14 <= end)
                    return AtaRegisters{sense[at + 13], sense[at + 3]};
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

constexpr std::uint8_t ATA_STATUS_ERR = 0x01;
constexpr std::uint8_t ATA_STATUS_DF = 0x20;

ErrorChain ioctl_failure(const char* what) {
    auto os = ErrorChain::last_os_error();
    return ErrorChain::text(fmt::format("{} pass-through failed: {}", what, os.full()));
}

Status run_scsi_kind(platform::Handle h, bool sat, SecurityDirection dir, std::uint8_t protocol,
                     std::uint16_t comid, std::uint32_t length, std::uint8_t* buffer) {
    alignas(8) std::uint8_t req[pt::sptd::REQUEST_SIZE];
    build_sptd(req, dir, length, buffer);
    std::uint8_t* cdb = req + pt::sptd::CDB;
    const bool receive = dir == SecurityDirection::Receive;
    if (!sat) {
        cdb[0] = receive ? 0xA2 : 0xB5;
        cdb[1] = protocol;
        store_be16(cdb + 2, comid);
        store_be32(cdb + 6, length);
    } else {
        cdb[0] = 0xA1;
        cdb[1] = receive ? 0x08 : 0x0A;
        cdb[2] = receive ? 0x0E : 0x06;
        cdb[3] = protocol;
        cdb[4] = static_cast<std::uint8_t>(length / BLOCK);         // Count: blocks 7:0
        cdb[5] = static_cast<std::uint8_t>((length / BLOCK) >> 8);  // LBA(7:0): blocks 15:8
        cdb[6] = static_cast<std::uint8_t>(comid & 0xFF);
        cdb[7] = static_cast<std::uint8_t>(comid >> 8);
        cdb[9] = receive ? pt::TRUSTED_RECEIVE : pt::TRUSTED_SEND;
    }
    std::uint32_t returned = 0;
    if (!platform::device_io_control(h, pt::SCSI_PASS_THROUGH_DIRECT_CODE, req, sizeof req, req, sizeof req,
                                     &returned))
        return fail(ioctl_failure(sat ? "SAT" : "SCSI"));
    const std::uint8_t status = req[pt::sptd::SCSI_STATUS];
    const ByteView sense_data(req + pt::sptd::SENSE_OFFSET, pt::sptd::SENSE_SIZE);
    const SenseCodes sense = decode_sense(sense_data);
    if (!sat) {
        if (status == 0) return {};
        return fail(fmt::format("SCSI status 0x{:02X} (sense key 0x{:X}, ASC 0x{:02X})", status, sense.key, sense.asc));
    }
    if (status == 0) return {};
    // A CHECK CONDITION without sense data that can be read is not known to
    // have succeeded.
    if (status == 2 && sense.valid) {
        if (sense.key > 1) return fail(fmt::format("SAT command rejected (sense key 0x{:X})", sense.key));
        // NO SENSE or RECOVERED ERROR: a bridge that returns the ATA registers
        // says so even for a command that the drive failed.
        if (auto ata = ata_status_return(sense_data); ata && (ata->status & (ATA_STATUS_ERR | ATA_STATUS_DF)))
            return fail(fmt::format("SAT command failed (ATA status 0x{:02X}, error 0x{:02X})", ata->status, ata->error));
        return {};
    }
    return fail(fmt::format("SAT status 0x{:02X}", status));
}

Status run_ata_kind(platform::Handle h, SecurityDirection dir, std::uint8_t protocol, std::uint16_t comid,
                    std::uint32_t length, std::uint8_t* buffer) {
    alignas(8) std::uint8_t req[pt::aptd::STRUCT_SIZE] = {};
    const bool receive = dir == SecurityDirection::Receive;
    store_le16(req + pt::aptd::LENGTH, pt::aptd::STRUCT_SIZE);
    store_le16(req + pt::aptd::ATA_FLAGS,
               pt::aptd::FLAG_DRDY_REQUIRED | (receive ? pt::aptd::FLAG_DATA_IN : pt::aptd::FLAG_DATA_OUT));
    store_le32(req + pt::aptd::DATA_TRANSFER_LENGTH, length);
    store_le32(req + pt::aptd::TIME_OUT_VALUE, pt::TIME_OUT_SECONDS);
    store_pointer(req + pt::aptd::DATA_BUFFER, buffer);
    std::uint8_t* tf = req + pt::aptd::CURRENT_TASK_FILE;
    tf[pt::taskfile::FEATURES] = protocol;
    tf[pt::taskfile::SECTOR_COUNT] = static_cast<std::uint8_t>(length / BLOCK);
    tf[pt::taskfile::LBA_LOW] = static_cast<std::uint8_t>((length / BLOCK) >> 8);
    tf[pt::taskfile::LBA_MID] = static_cast<std::uint8_t>(comid & 0xFF);
    tf[pt::taskfile::LBA_HIGH] = static_cast<std::uint8_t>(comid >> 8);
    tf[pt::taskfile::COMMAND] = receive ? pt::TRUSTED_RECEIVE : pt::TRUSTED_SEND;
    std::uint32_t returned = 0;
    if (!platform::device_io_control(h, pt::ATA_PASS_THROUGH_DIRECT_CODE, req, sizeof req, req, sizeof req,
                                     &returned))
        return fail(ioctl_failure("ATA"));
    if (tf[pt::taskfile::COMMAND] & 0x01) return fail(fmt::format("ATA error 0x{:02X}", tf[pt::taskfile::FEATURES]));
    return {};
}

}  // namespace

// ---- Sense data ----

SenseCodes decode_sense(ByteView sense) {
    if (sense.size() < 14) return {};
    switch (sense[0] & 0x7F) {
        case 0x70:  // fixed format, current or deferred
        case 0x71: return {true, unsigned(sense[2] & 0x0F), sense[12], sense[13]};
        case 0x72:  // descriptor format, current or deferred
        case 0x73: return {true, unsigned(sense[1] & 0x0F), sense[2], sense[3]};
        default: return {};
    }
}

// ---- AlignedBuffer ----

AlignedBuffer::AlignedBuffer(std::size_t size, Fill fill, bool secret)
    : data_(static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t(4096)))),
      size_(size),
      secret_(secret) {
    if (fill == Fill::Zeroed || size == 0) std::memset(data_, 0, size == 0 ? 1 : size);
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), secret_(other.secret_) {}

AlignedBuffer::~AlignedBuffer() {
    if (!data_) return;
    // The buffer may have carried a password.
    if (secret_) wipe();
    ::operator delete(data_, std::align_val_t(4096));
}

void AlignedBuffer::wipe() {
    // A wipe the compiler keeps, at memset speed: a volatile byte loop cost
    // most of a 32 MiB image write.
    OPENSSL_cleanse(data_, size_);
}

// ---- DriveTransport ----

Result<std::size_t> DriveTransport::security_receive_into(std::uint8_t protocol, std::uint16_t comid,
                                                          std::span<std::uint8_t> buffer) {
    Bytes data = TRY(security_receive(protocol, comid, buffer.size()));
    const std::size_t n = std::min(data.size(), buffer.size());
    if (n) std::memcpy(buffer.data(), data.data(), n);
    if (n < buffer.size()) std::memset(buffer.data() + n, 0, buffer.size() - n);
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());  // it may be the MSID
    return n;
}

// ---- Names ----

const char* transport_display_name(TransportKind kind) {
    switch (kind) {
        case TransportKind::ScsiSecurityProtocol: return "SCSI Security Protocol";
        case TransportKind::SatAtaPassThrough: return "SAT ATA pass-through";
        default: return "ATA Trusted Send/Receive";
    }
}

BusKind BusKind::from_bus_type(std::uint32_t bus_type) {
    for (const auto& b : BUS_NAMES)
        if (b.bus_type == bus_type) return BusKind{b.kind, 0};
    return BusKind{Other, bus_type};
}

std::string format_bus_kind(BusKind bus) {
    for (const auto& b : BUS_NAMES)
        if (b.kind == bus.kind) return b.text;
    return fmt::format("bus {}", bus.other);
}

const std::array<TransportKind, 3>& transport_order(BusKind bus) {
    switch (bus.kind) {
        case BusKind::Sata:
        case BusKind::Ata: return ATA_FIRST;
        case BusKind::Nvme: return NVME_ORDER;
        default: return SCSI_FIRST;
    }
}

// ---- DiskHandle ----

DiskHandle::DiskHandle(platform::Handle handle, std::uint32_t number) : handle_(handle), number_(number) {}

DiskHandle::~DiskHandle() {
    if (platform::handle_ok(handle_)) platform::close_handle(handle_);
}

TransportKind DiskHandle::kind() const {
    std::lock_guard lock(kind_mutex_);
    return kind_;
}

void DiskHandle::set_kind(TransportKind kind) {
    std::lock_guard lock(kind_mutex_);
    kind_ = kind;
}

namespace {
bool direct_buffer(const std::uint8_t* data, std::size_t size) {
    return size != 0 && size % BLOCK == 0 && reinterpret_cast<std::uintptr_t>(data) % 4096 == 0;
}
}  // namespace

Status DiskHandle::security_send(std::uint8_t protocol, std::uint16_t comid, ByteView payload) {
    if (direct_buffer(payload.data(), payload.size())) {
        // The driver only reads a data-out buffer.
        return run_security_command(*this, SecurityDirection::Send, protocol, comid,
                                    static_cast<std::uint32_t>(payload.size()),
                                    const_cast<std::uint8_t*>(payload.data()));
    }
    AlignedBuffer buffer(padded_length(payload.size()));
    if (!payload.empty()) std::memcpy(buffer.data(), payload.data(), payload.size());
    return run_security_command(*this, SecurityDirection::Send, protocol, comid,
                                static_cast<std::uint32_t>(buffer.size()), buffer.data());
}

Result<Bytes> DiskHandle::security_receive(std::uint8_t protocol, std::uint16_t comid, std::size_t length) {
    AlignedBuffer buffer(padded_length(length));
    TRY(run_security_command(*this, SecurityDirection::Receive, protocol, comid,
                             static_cast<std::uint32_t>(buffer.size()), buffer.data()));
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

Result<std::size_t> DiskHandle::security_receive_into(std::uint8_t protocol, std::uint16_t comid,
                                                      std::span<std::uint8_t> buffer) {
    if (!direct_buffer(buffer.data(), buffer.size())) return DriveTransport::security_receive_into(protocol, comid, buffer);
    TRY(run_security_command(*this, SecurityDirection::Receive, protocol, comid,
                             static_cast<std::uint32_t>(buffer.size()), buffer.data()));
    return buffer.size();
}

// ---- Opening ----

Result<platform::Handle> open_device_path(const std::string& path, std::uint32_t desired_access) {
    platform::Handle h = platform::create_file(utf8_to_utf16(path), desired_access,
                                               platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                               platform::OPEN_EXISTING, 0);
    if (!platform::handle_ok(h)) {
        auto os = ErrorChain::last_os_error();
        return fail(fmt::format("Cannot open {}: {}", path, os.full()));
    }
    return h;
}

Result<std::unique_ptr<DiskHandle>> open_physical_drive(std::uint32_t number) {
    auto path = fmt::format("\\\\.\\PhysicalDrive{}", number);
    auto h = open_device_path(path, platform::GENERIC_READ | platform::GENERIC_WRITE);
    if (!h) return fail(fmt::format("{}\n\nKelvaret must run as administrator.", h.error().full()));
    return std::make_unique<DiskHandle>(*h, number);
}

Status run_security_command(DiskHandle& disk, SecurityDirection direction, std::uint8_t protocol,
                            std::uint16_t comid, std::uint32_t length, std::uint8_t* buffer) {
    switch (disk.kind()) {
        case TransportKind::ScsiSecurityProtocol:
            return run_scsi_kind(disk.handle(), false, direction, protocol, comid, length, buffer);
        case TransportKind::SatAtaPassThrough:
            return run_scsi_kind(disk.handle(), true, direction, protocol, comid, length, buffer);
        default: return run_ata_kind(disk.handle(), direction, protocol, comid, length, buffer);
    }
}

Result<TransportProbe> probe_transport(DiskHandle& disk, BusKind bus) {
    std::optional<ErrorChain> last;
    for (TransportKind kind : transport_order(bus)) {
        disk.set_kind(kind);
        auto discovery = run_level0_discovery(disk);
        if (discovery) return TransportProbe{std::move(*discovery), kind};
        last = std::move(discovery).error();
    }
    return fail(std::move(*last));
}

}  // namespace kv
