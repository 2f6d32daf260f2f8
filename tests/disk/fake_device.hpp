// A tiny pass-through device for the emulated computer: it records every
// request buffer, answers with the status, sense or ATA registers a test
// sets, and hands the security commands to a DriveTransport stand-in. It is
// not an emulated drive: it knows nothing of TCG beyond the CDB fields.
#pragma once

#include <cstring>
#include <memory>
#include <set>

#include "disk/passthrough_layout.hpp"
#include "disk/transport.hpp"
#include "opal/mod.hpp"
#include "platform/emu/computer.hpp"

namespace kv::test {

namespace pt = passthrough;

class PassThroughDevice final : public emu::Device {
public:
    explicit PassThroughDevice(DriveTransport* target = nullptr) : target(target) {}

    bool allow_open(std::uint32_t access) override {
        opened_with.push_back(access);
        if (refuse_open) {
            platform::set_last_error(platform::ERROR_ACCESS_DENIED);
            return false;
        }
        return true;
    }

    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t, std::uint32_t*,
               std::uint32_t) override {
        auto* req = static_cast<std::uint8_t*>(in);
        requests.push_back(Request{code, Bytes(req, req + in_size), out == in});
        const bool ata = code == pt::ATA_PASS_THROUGH_DIRECT_CODE;
        const bool sat = !ata && req[pt::sptd::CDB] == 0xA1;
        TransportKind kind = ata ? TransportKind::AtaTrustedSendReceive
                                 : sat ? TransportKind::SatAtaPassThrough : TransportKind::ScsiSecurityProtocol;
        if (ioctl_error || !accepted.contains(kind)) {
            platform::set_last_error(ioctl_error ? ioctl_error : platform::ERROR_INVALID_FUNCTION);
            return false;
        }
        std::uint8_t protocol;
        std::uint16_t comid;
        std::uint32_t length;
        bool receive;
        std::uint8_t* data;
        if (ata) {
            const std::uint8_t* tf = req + pt::aptd::CURRENT_TASK_FILE;
            protocol = tf[pt::taskfile::FEATURES];
            comid = std::uint16_t(tf[pt::taskfile::LBA_MID] | (tf[pt::taskfile::LBA_HIGH] << 8));
            length = load_le32(req + pt::aptd::DATA_TRANSFER_LENGTH);
            receive = tf[pt::taskfile::COMMAND] == pt::TRUSTED_RECEIVE;
            data = reinterpret_cast<std::uint8_t*>(load_le64(req + pt::aptd::DATA_BUFFER));
        } else {
            const std::uint8_t* cdb = req + pt::sptd::CDB;
            length = load_le32(req + pt::sptd::DATA_TRANSFER_LENGTH);
            data = reinterpret_cast<std::uint8_t*>(load_le64(req + pt::sptd::DATA_BUFFER));
            if (sat) {
                protocol = cdb[3];
                comid = std::uint16_t(cdb[6] | (cdb[7] << 8));
                receive = cdb[9] == pt::TRUSTED_RECEIVE;
            } else {
                protocol = cdb[1];
                comid = load_be16(cdb + 2);
                receive = cdb[0] == 0xA2;
            }
        }
        buffer_addresses.push_back(reinterpret_cast<std::uintptr_t>(data));
        if (!receive) {
            sent_data.push_back(Bytes(data, data + length));
            if (target) (void)target->security_send(protocol, comid, ByteView(data, length));
        } else if (target) {
            auto answer = target->security_receive(protocol, comid, length);
            if (answer) {
                std::memcpy(data, answer->data(), std::min<std::size_t>(answer->size(), length));
                wipe_bytes(*answer);  // the stand-in keeps no copy of what the drive sent
            }
        } else {
            for (std::uint32_t i = 0; i < length; ++i) data[i] = std::uint8_t(i);
        }
        if (ata) {
            std::uint8_t* tf = req + pt::aptd::CURRENT_TASK_FILE;
            tf[pt::taskfile::COMMAND] = ata_status;
            tf[pt::taskfile::FEATURES] = ata_error;
        } else {
            req[pt::sptd::SCSI_STATUS] = scsi_status;
            std::copy_n(sense.begin(), std::min(sense.size(), pt::sptd::SENSE_SIZE), req + pt::sptd::SENSE_OFFSET);
        }
        return true;
    }

    struct Request {
        std::uint32_t code;
        Bytes bytes;
        bool same_buffer;
    };
    DriveTransport* target;
    std::set<TransportKind> accepted{TransportKind::ScsiSecurityProtocol, TransportKind::SatAtaPassThrough,
                                     TransportKind::AtaTrustedSendReceive};
    std::vector<Request> requests;
    std::vector<Bytes> sent_data;
    std::vector<std::uintptr_t> buffer_addresses;
    std::vector<std::uint32_t> opened_with;
    std::uint32_t ioctl_error = 0;
    bool refuse_open = false;
    std::uint8_t scsi_status = 0, ata_status = 0x50, ata_error = 0;
    Bytes sense;  // copied into the sense area as given
};

inline std::u16string drive_path(std::uint32_t number) {
    std::string s = "\\\\.\\PhysicalDrive" + std::to_string(number);
    return std::u16string(s.begin(), s.end());
}

// Registers the device as \\.\PhysicalDrive{number} on a cleared computer.
inline std::shared_ptr<PassThroughDevice> install_device(std::uint32_t number, DriveTransport* target = nullptr) {
    emu::Computer::instance().clear();
    auto device = std::make_shared<PassThroughDevice>(target);
    emu::Computer::instance().add_device(drive_path(number), device);
    return device;
}

// An OpalDevice whose disk reaches `target` through the pass-through device.
inline OpalDevice make_opal_device(DriveTransport& target, std::uint16_t comid = 0x1004,
                                   Level0Discovery discovery = {}) {
    install_device(9, &target);
    OpalDevice device;
    device.disk = std::move(*open_physical_drive(9));
    device.comid = comid;
    device.discovery = std::move(discovery);
    return device;
}

}  // namespace kv::test
