#include <gtest/gtest.h>

#include "disk/fake_device.hpp"
#include "disk/transport.hpp"

namespace kv {
namespace {

using test::install_device;
namespace pt = passthrough;

Bytes hex(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(parse_hex(text, out)) << text;
    return out;
}

std::unique_ptr<DiskHandle> open_disk(std::uint32_t number) {
    auto disk = open_physical_drive(number);
    EXPECT_TRUE(disk) << disk.error().full();
    return std::move(*disk);
}

// The request with the data pointer blanked, so it can be compared as bytes.
Bytes without_pointer(Bytes request, std::size_t pointer_at) {
    std::fill_n(request.begin() + pointer_at, 8, 0);
    return request;
}

TEST(Transport, PassThroughRequestsByteForByte) {
    const char* sptd_head = "3800 00 00 00 00 0C 20 %s 000000 00040000 14000000 00000000 0000000000000000 3C000000";
    auto sptd = [&](const char* data_in, const char* cdb) {
        char head[200];
        std::snprintf(head, sizeof head, sptd_head, data_in);
        Bytes out = hex(head);
        Bytes c = hex(cdb);
        out.insert(out.end(), c.begin(), c.end());
        out.resize(96, 0);  // CDB rest, alignment, sense area
        return out;
    };
    auto aptd = [&](const char* flags, const char* task_file) {
        Bytes out = hex(std::string("3000 ") + flags + " 00 00 00 00 00040000 14000000 00000000 00000000 0000000000000000 0000000000000000 " + task_file);
        return out;
    };
    struct Case {
        TransportKind kind;
        SecurityDirection direction;
        std::uint32_t code;
        Bytes request;
    } cases[] = {
        {TransportKind::ScsiSecurityProtocol, SecurityDirection::Receive, pt::SCSI_PASS_THROUGH_DIRECT_CODE,
         sptd("01", "A2 01 07FE 00 00 00000400 0000")},
        {TransportKind::ScsiSecurityProtocol, SecurityDirection::Send, pt::SCSI_PASS_THROUGH_DIRECT_CODE,
         sptd("00", "B5 01 07FE 00 00 00000400 0000")},
        {TransportKind::SatAtaPassThrough, SecurityDirection::Receive, pt::SCSI_PASS_THROUGH_DIRECT_CODE,
         sptd("01", "A1 08 0E 01 02 00 FE 07 00 5C 00 00")},
        {TransportKind::SatAtaPassThrough, SecurityDirection::Send, pt::SCSI_PASS_THROUGH_DIRECT_CODE,
         sptd("00", "A1 0A 06 01 02 00 FE 07 00 5E 00 00")},
        {TransportKind::AtaTrustedSendReceive, SecurityDirection::Receive, pt::ATA_PASS_THROUGH_DIRECT_CODE,
         aptd("0300", "01 02 00 FE 07 00 5C 00")},
        {TransportKind::AtaTrustedSendReceive, SecurityDirection::Send, pt::ATA_PASS_THROUGH_DIRECT_CODE,
         aptd("0500", "01 02 00 FE 07 00 5E 00")},
    };
    for (const auto& c : cases) {
        auto device = install_device(4);
        auto disk = open_disk(4);
        disk->set_kind(c.kind);
        AlignedBuffer buffer(1024);
        ASSERT_TRUE(run_security_command(*disk, c.direction, 1, 0x07FE, 1024, buffer.data()));
        ASSERT_EQ(device->requests.size(), 1u);
        const auto& r = device->requests[0];
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.same_buffer);
        const std::size_t pointer_at = c.code == pt::ATA_PASS_THROUGH_DIRECT_CODE ? pt::aptd::DATA_BUFFER : pt::sptd::DATA_BUFFER;
        EXPECT_EQ(load_le64(&r.bytes[pointer_at]), reinterpret_cast<std::uintptr_t>(buffer.data()));
        Bytes expected = c.request;
        if (c.code == pt::ATA_PASS_THROUGH_DIRECT_CODE) {
            // The task file comes back with the device's status register.
            expected[pt::aptd::CURRENT_TASK_FILE + pt::taskfile::COMMAND] = r.bytes[pt::aptd::CURRENT_TASK_FILE + 6];
        }
        EXPECT_EQ(without_pointer(r.bytes, pointer_at), expected) << transport_display_name(c.kind);
    }
}

TEST(Transport, DataIsPaddedToBlocksAndAligned) {
    auto device = install_device(4);
    auto disk = open_disk(4);
    struct Case {
        std::size_t asked, got;
    } receives[] = {{0, 512}, {1, 512}, {512, 512}, {513, 1024}, {2048, 2048}};
    for (const auto& c : receives) {
        auto data = disk->security_receive(1, 1, c.asked);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->size(), c.got) << c.asked;
        EXPECT_EQ((*data)[300], std::uint8_t(300));
        EXPECT_EQ(load_le32(&device->requests.back().bytes[pt::sptd::DATA_TRANSFER_LENGTH]), c.got);
        EXPECT_EQ(device->buffer_addresses.back() % 4096, 0u);
    }
    ASSERT_TRUE(disk->security_send(1, 1, Bytes{0x7E}));
    Bytes expected(512, 0);
    expected[0] = 0x7E;
    EXPECT_EQ(device->sent_data.back(), expected);
    ASSERT_TRUE(disk->security_send(1, 1, Bytes{}));
    EXPECT_EQ(device->sent_data.back(), Bytes(512, 0));
}

TEST(Transport, ResultChecks) {
    // Sense data in both formats: fixed (key in byte 2, ASC in byte 12) and
    // descriptor (key in byte 1, ASC in byte 2).
    const char* FIXED_ILLEGAL = "70 00 05 00000000 0A 00000000 24 00";
    const char* DESCRIPTOR_ILLEGAL = "72 05 24 00 000000 00";
    const char* FIXED_RECOVERED = "70 00 01 00000000 0A 00000000 00 1D";
    const char* DESCRIPTOR_RECOVERED = "72 01 00 1D 000000 0E 09 0C 00 00 00 02 00 00 00 FE 00 07 00 50";
    const char* FIXED_ABORTED = "F0 00 0B 04 51 00 02 0A 00 00 FE 07 00 00";
    const char* DESCRIPTOR_ABORTED = "72 0B 00 00 000000 0E 09 0C 00 04 00 02 00 00 00 FE 00 07 00 51";
    // RECOVERED ERROR or NO SENSE with the ATA registers of a command that the
    // drive failed: ERR (0x01) or DF (0x20) in the status.
    const char* FIXED_RECOVERED_ERR = "70 00 01 04 51 00 02 0A 00000000 00 1D";
    const char* DESCRIPTOR_RECOVERED_ERR = "72 01 00 1D 000000 0E 09 0C 00 04 00 02 00 00 00 FE 00 07 00 51";
    const char* FAILED_ERR = "SAT command failed (ATA status 0x51, error 0x04)";
    struct Case {
        TransportKind kind;
        std::uint8_t status;
        const char* sense;
        std::uint8_t ata_status, ata_error;
        std::uint32_t ioctl_error;
        const char* error;  // nullptr: success
    } cases[] = {
        {TransportKind::ScsiSecurityProtocol, 0, FIXED_ILLEGAL, 0, 0, 0, nullptr},
        {TransportKind::ScsiSecurityProtocol, 2, "70 00 F5 00000000 0A 00000000 24 00", 0, 0, 0,
         "SCSI status 0x02 (sense key 0x5, ASC 0x24)"},
        {TransportKind::ScsiSecurityProtocol, 2, DESCRIPTOR_ILLEGAL, 0, 0, 0, "SCSI status 0x02 (sense key 0x5, ASC 0x24)"},
        {TransportKind::ScsiSecurityProtocol, 2, "73 05 24 00 000000 00", 0, 0, 0,
         "SCSI status 0x02 (sense key 0x5, ASC 0x24)"},
        {TransportKind::ScsiSecurityProtocol, 0x18, "71 00 0B 00000000 0A 00000000 00 00", 0, 0, 0,
         "SCSI status 0x18 (sense key 0xB, ASC 0x00)"},
        {TransportKind::ScsiSecurityProtocol, 2, "", 0, 0, 0, "SCSI status 0x02 (sense key 0x0, ASC 0x00)"},
        {TransportKind::ScsiSecurityProtocol, 0, "", 0, 0, 1, "SCSI pass-through failed: Incorrect function. (os error 1)"},
        {TransportKind::SatAtaPassThrough, 2, FIXED_RECOVERED, 0, 0, 0, nullptr},
        {TransportKind::SatAtaPassThrough, 2, DESCRIPTOR_RECOVERED, 0, 0, 0, nullptr},
        {TransportKind::SatAtaPassThrough, 2, "70 00 00 00000000 0A 00000000 00 00", 0, 0, 0, nullptr},
        {TransportKind::SatAtaPassThrough, 2, FIXED_RECOVERED_ERR, 0, 0, 0, FAILED_ERR},
        {TransportKind::SatAtaPassThrough, 2, DESCRIPTOR_RECOVERED_ERR, 0, 0, 0, FAILED_ERR},
        {TransportKind::SatAtaPassThrough, 2, "70 00 01 00 50 00 02 0A 00000000 00 1D", 0, 0, 0, nullptr},
        {TransportKind::SatAtaPassThrough, 2, "70 00 00 00 60 00 00 0A 00000000 00 1D", 0, 0, 0,
         "SAT command failed (ATA status 0x60, error 0x00)"},
        // The ATA Status Return descriptor after another descriptor.
        {TransportKind::SatAtaPassThrough, 2, "72 01 00 1D 000000 16 02 06 00 00 80 00 00 00 09 0C 00 04 00 02 00 00 00 FE 00 07 00 51", 0, 0,
         0, FAILED_ERR},
        // Without 00/1D the INFORMATION field carries no ATA registers.
        {TransportKind::SatAtaPassThrough, 2, "70 00 01 04 51 00 02 0A 00000000 00 00", 0, 0, 0, nullptr},
        {TransportKind::SatAtaPassThrough, 2, FIXED_ILLEGAL, 0, 0, 0, "SAT command rejected (sense key 0x5)"},
        {TransportKind::SatAtaPassThrough, 2, DESCRIPTOR_ILLEGAL, 0, 0, 0, "SAT command rejected (sense key 0x5)"},
        {TransportKind::SatAtaPassThrough, 2, FIXED_ABORTED, 0, 0, 0, "SAT command rejected (sense key 0xB)"},
        // Byte 2 of this one is the ASC 0x00: read as fixed format it would pass.
        {TransportKind::SatAtaPassThrough, 2, DESCRIPTOR_ABORTED, 0, 0, 0, "SAT command rejected (sense key 0xB)"},
        {TransportKind::SatAtaPassThrough, 2, "70 00 72 00000000 0A 00000000 00 00", 0, 0, 0,
         "SAT command rejected (sense key 0x2)"},
        // No sense data that can be read: the CHECK CONDITION is not success.
        {TransportKind::SatAtaPassThrough, 2, "", 0, 0, 0, "SAT status 0x02"},
        {TransportKind::SatAtaPassThrough, 2, "7F 00 00 00000000 0A 00000000 00 00", 0, 0, 0, "SAT status 0x02"},
        {TransportKind::SatAtaPassThrough, 8, "", 0, 0, 0, "SAT status 0x08"},
        {TransportKind::SatAtaPassThrough, 0, "", 0, 0, 5, "SAT pass-through failed: Access is denied. (os error 5)"},
        {TransportKind::AtaTrustedSendReceive, 0, "", 0x50, 0x04, 0, nullptr},
        {TransportKind::AtaTrustedSendReceive, 0, "", 0x51, 0x04, 0, "ATA error 0x04"},
        {TransportKind::AtaTrustedSendReceive, 0, "", 0x41, 0xAB, 0, "ATA error 0xAB"},
        {TransportKind::AtaTrustedSendReceive, 0, "", 0, 0, 1, "ATA pass-through failed: Incorrect function. (os error 1)"},
    };
    for (const auto& c : cases) {
        auto device = install_device(4);
        device->scsi_status = c.status;
        device->sense = hex(c.sense);
        device->ata_status = c.ata_status;
        device->ata_error = c.ata_error;
        device->ioctl_error = c.ioctl_error;
        auto disk = open_disk(4);
        disk->set_kind(c.kind);
        auto r = disk->security_receive(1, 1, 512);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().full() << " / " << c.sense;
        } else {
            ASSERT_FALSE(r) << c.error << " / " << c.sense;
            EXPECT_EQ(r.error().full(), c.error) << c.sense;
        }
    }
}

TEST(Transport, SenseCodesByResponseCode) {
    struct Case {
        const char* sense;
        SenseCodes want;
    } cases[] = {
        {"70 00 05 00000000 0A 00000000 24 01", {true, 5, 0x24, 0x01}},
        {"F1 00 0B 00000000 0A 00000000 44 00", {true, 0xB, 0x44, 0}},  // VALID bit, deferred
        {"72 0B 00 1D 000000 00 00000000 00 00", {true, 0xB, 0x00, 0x1D}},
        {"73 05 20 00 000000 00 00000000 00 00", {true, 5, 0x20, 0}},
        {"7F 05 20 00 000000 00 00000000 00 00", {}},
        {"00 00 00 00 000000 00 00000000 00 00", {}},
        {"70 00 05", {}},  // too short to hold the ASC
    };
    for (const auto& c : cases) {
        const SenseCodes got = decode_sense(hex(c.sense));
        EXPECT_EQ(got.valid, c.want.valid) << c.sense;
        EXPECT_EQ(got.key, c.want.key) << c.sense;
        EXPECT_EQ(got.asc, c.want.asc) << c.sense;
        EXPECT_EQ(got.ascq, c.want.ascq) << c.sense;
    }
}

TEST(Transport, OpeningDrives) {
    auto device = install_device(2);
    auto disk = open_physical_drive(2);
    ASSERT_TRUE(disk);
    EXPECT_EQ((*disk)->number(), 2u);
    EXPECT_EQ((*disk)->kind(), TransportKind::ScsiSecurityProtocol);
    EXPECT_EQ(device->opened_with, std::vector<std::uint32_t>{0xC0000000});

    auto missing = open_physical_drive(3);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(),
              "Cannot open \\\\.\\PhysicalDrive3: The system cannot find the file specified. (os error 2)\n\n"
              "Kelvaret must run as administrator.");
    device->refuse_open = true;
    auto refused = open_device_path("\\\\.\\PhysicalDrive2", platform::GENERIC_READ);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Cannot open \\\\.\\PhysicalDrive2: Access is denied. (os error 5)");
}

// Answers Level 0 discovery with a minimal Opal 2 response.
class Level0Target final : public DriveTransport {
public:
    Status security_send(std::uint8_t, std::uint16_t, ByteView) override { return {}; }
    Result<Bytes> security_receive(std::uint8_t protocol, std::uint16_t comid, std::size_t length) override {
        Bytes b(length, 0);
        if (protocol == 1 && comid == 1) {
            Bytes body = hex("0203 10 10 07FE 0001 0000000000000000000000000000 0002 10 0C 01 0000000000000000000000");
            store_be32(b.data(), std::uint32_t(44 + body.size()));
            std::copy(body.begin(), body.end(), b.begin() + 48);
        }
        return b;
    }
};

TEST(Transport, ProbeKeepsTheFirstKindThatAnswers) {
    Level0Target target;
    auto device = install_device(5, &target);
    device->accepted = {TransportKind::SatAtaPassThrough, TransportKind::ScsiSecurityProtocol};
    auto disk = open_disk(5);
    auto probe = probe_transport(*disk, BusKind::from_bus_type(11));
    ASSERT_TRUE(probe) << probe.error().full();
    EXPECT_EQ(probe->kind, TransportKind::SatAtaPassThrough);
    EXPECT_EQ(probe->discovery.security_class, "Opal 2");
    EXPECT_EQ(probe->discovery.base_comid, 0x07FE);
    EXPECT_EQ(disk->kind(), TransportKind::SatAtaPassThrough);
    EXPECT_EQ(device->requests[0].code, pt::ATA_PASS_THROUGH_DIRECT_CODE);  // tried first, refused
    ASSERT_TRUE(disk->security_receive(1, 1, 512));
    EXPECT_EQ(device->requests.back().bytes[pt::sptd::CDB], 0xA1);  // later commands use SAT
}

TEST(Transport, ProbeFailingEverywhereReturnsTheLastError) {
    Level0Target target;
    auto device = install_device(5, &target);
    device->accepted = {TransportKind::AtaTrustedSendReceive};
    device->ata_status = 0x51;
    device->ata_error = 0x04;
    auto disk = open_disk(5);
    auto probe = probe_transport(*disk, BusKind::from_bus_type(17));  // NVMe: SCSI, ATA, SAT
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().full(), "SAT pass-through failed: Incorrect function. (os error 1)");
    EXPECT_EQ(disk->kind(), TransportKind::SatAtaPassThrough);
    EXPECT_EQ(device->requests.size(), 3u);
}

class ZeroTarget final : public DriveTransport {
public:
    Status security_send(std::uint8_t, std::uint16_t, ByteView) override { return {}; }
    Result<Bytes> security_receive(std::uint8_t, std::uint16_t, std::size_t length) override {
        return Bytes(length, 0);
    }
};

TEST(Transport, ProbeOfADriveWithoutTcgFeatures) {
    ZeroTarget target;
    auto device = install_device(5, &target);
    auto disk = open_disk(5);
    auto probe = probe_transport(*disk, BusKind::from_bus_type(7));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().full(), "The drive does not report any TCG features (not a self-encrypting drive).");
    EXPECT_EQ(disk->kind(), TransportKind::AtaTrustedSendReceive);
}

TEST(Transport, BusKindsAndOrders) {
    using TK = TransportKind;
    struct Case {
        std::uint32_t bus_type;
        const char* text;
        std::array<TK, 3> order;
    } cases[] = {
        {7, "USB", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {11, "SATA", {TK::AtaTrustedSendReceive, TK::SatAtaPassThrough, TK::ScsiSecurityProtocol}},
        {3, "ATA", {TK::AtaTrustedSendReceive, TK::SatAtaPassThrough, TK::ScsiSecurityProtocol}},
        {17, "NVMe", {TK::ScsiSecurityProtocol, TK::AtaTrustedSendReceive, TK::SatAtaPassThrough}},
        {1, "SCSI", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {10, "SAS", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {8, "RAID", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {0, "bus 0", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {2, "bus 2", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {18, "bus 18", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
        {4294967295u, "bus 4294967295", {TK::ScsiSecurityProtocol, TK::SatAtaPassThrough, TK::AtaTrustedSendReceive}},
    };
    for (const auto& c : cases) {
        BusKind bus = BusKind::from_bus_type(c.bus_type);
        EXPECT_EQ(format_bus_kind(bus), c.text);
        EXPECT_EQ(transport_order(bus), c.order) << c.text;
    }
    EXPECT_STREQ(transport_display_name(TK::ScsiSecurityProtocol), "SCSI Security Protocol");
    EXPECT_STREQ(transport_display_name(TK::SatAtaPassThrough), "SAT ATA pass-through");
    EXPECT_STREQ(transport_display_name(TK::AtaTrustedSendReceive), "ATA Trusted Send/Receive");
}

}  // namespace
}  // namespace kv
