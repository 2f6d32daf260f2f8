// The drive transport: one opened physical disk that carries TCG security
// protocol commands over whichever pass-through (SCSI, SAT, ATA) answered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "opal/level0.hpp"
#include "platform/platform.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kv {

enum class TransportKind : std::uint8_t {
    ScsiSecurityProtocol = 0,
    SatAtaPassThrough = 1,
    AtaTrustedSendReceive = 2,
};
// "SCSI Security Protocol", "SAT ATA pass-through", "ATA Trusted Send/Receive"
const char* transport_display_name(TransportKind kind);

// The bus of a disk, from the descriptor's STORAGE_BUS_TYPE.
struct BusKind {
    enum Kind { Usb, Sata, Ata, Nvme, Scsi, Sas, Raid, Other } kind = Other;
    std::uint32_t other = 0;  // the BusType number when kind is Other
    static BusKind from_bus_type(std::uint32_t bus_type);
    friend bool operator==(const BusKind&, const BusKind&) = default;
};
std::string format_bus_kind(BusKind bus);
// TRANSPORT_ORDER: the kinds probe_transport tries for a bus, first to last.
const std::array<TransportKind, 3>& transport_order(BusKind bus);

// A data buffer whose start is aligned to 4096 bytes: zero-filled unless the
// caller fills it in full at once, and wiped on release unless it is known
// never to carry a secret (MBR table data, a ComPacket without a password).
class AlignedBuffer {
public:
    enum class Fill : std::uint8_t { Zeroed, Uninitialized };
    explicit AlignedBuffer(std::size_t size, Fill fill = Fill::Zeroed, bool secret = true);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    ByteView view() const { return {data_, size_}; }
    void wipe();

private:
    std::uint8_t* data_;
    std::size_t size_;
    bool secret_;
};

class DriveTransport {
public:
    virtual ~DriveTransport() = default;
    // A disk sends straight from a payload that is 4096-aligned and a whole
    // number of 512-byte blocks (an AlignedBuffer); any other is copied first.
    virtual Status security_send(std::uint8_t protocol, std::uint16_t comid, ByteView payload) = 0;
    // Always a whole number of 512-byte blocks.
    virtual Result<Bytes> security_receive(std::uint8_t protocol, std::uint16_t comid, std::size_t length) = 0;
    // Receives up to buffer.size() bytes (a whole number of blocks) into the
    // caller's buffer and gives how many came; a disk moves them there at once
    // when it is 4096-aligned. This default copies from security_receive and
    // wipes its copy.
    virtual Result<std::size_t> security_receive_into(std::uint8_t protocol, std::uint16_t comid, std::span<std::uint8_t> buffer);
};

enum class SecurityDirection { Send, Receive };

// Sense key, ASC and ASCQ of SCSI sense data, read by its response code:
// fixed format (0x70, 0x71) keeps the key in byte 2 and the ASC in byte 12,
// descriptor format (0x72, 0x73) the key in byte 1 and the ASC in byte 2.
// Any other response code gives no codes (valid false, all zero).
struct SenseCodes {
    bool valid = false;
    unsigned key = 0;
    unsigned asc = 0;
    unsigned ascq = 0;
};
SenseCodes decode_sense(ByteView sense);

// One open \\.\PhysicalDriveN. Closes its handle when released.
class DiskHandle final : public DriveTransport {
public:
    DiskHandle(platform::Handle handle, std::uint32_t number);
    ~DiskHandle() override;
    DiskHandle(const DiskHandle&) = delete;
    DiskHandle& operator=(const DiskHandle&) = delete;

    platform::Handle handle() const { return handle_; }
    std::uint32_t number() const { return number_; }
    TransportKind kind() const;
    void set_kind(TransportKind kind);

    Status security_send(std::uint8_t protocol, std::uint16_t comid, ByteView payload) override;
    Result<Bytes> security_receive(std::uint8_t protocol, std::uint16_t comid, std::size_t length) override;
    Result<std::size_t> security_receive_into(std::uint8_t protocol, std::uint16_t comid,
                                              std::span<std::uint8_t> buffer) override;

private:
    platform::Handle handle_;
    std::uint32_t number_;
    mutable std::mutex kind_mutex_;
    TransportKind kind_ = TransportKind::ScsiSecurityProtocol;
};

struct TransportProbe {
    Level0Discovery discovery;
    TransportKind kind;
};

// CreateFileW with share read|write, OPEN_EXISTING. "Cannot open {}: {}".
Result<platform::Handle> open_device_path(const std::string& path, std::uint32_t desired_access);
// "\\.\PhysicalDrive{}" for read and write; "{}\n\nKelvaret must run as administrator."
Result<std::unique_ptr<DiskHandle>> open_physical_drive(std::uint32_t number);
// One pass-through command; length is a multiple of 512 and buffer holds it.
Status run_security_command(DiskHandle& disk, SecurityDirection direction, std::uint8_t protocol,
                            std::uint16_t comid, std::uint32_t length, std::uint8_t* buffer);
Result<TransportProbe> probe_transport(DiskHandle& disk, BusKind bus);

}  // namespace kv
