// Refusals of the emulated drive reach the transport's result check in both
// sense-data formats: fixed, and the descriptor format that SAT bridges
// commonly return for ATA PASS-THROUGH.
#include <gtest/gtest.h>

#include "disk/transport.hpp"
#include "util/bytes.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv {
namespace {

std::unique_ptr<DiskHandle> emulated_disk(TransportKind kind, bool descriptor_sense, bool reports_ata_status = false) {
    emu::Computer::instance().clear();
    emu::DiskIdentity identity;
    identity.size = 1ull << 30;
    auto emulated = emu::attach_disk(0, identity, {true, true, false},
                                     emu::Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'}));
    emulated->descriptor_sense = descriptor_sense;
    emulated->sat_reports_ata_status = reports_ata_status;
    auto disk = open_physical_drive(0);
    EXPECT_TRUE(disk) << disk.error().full();
    (*disk)->set_kind(kind);
    return std::move(*disk);
}

TEST(SenseFormats, RefusedTrustedCommandsFailInBothFormats) {
    struct Case {
        TransportKind kind;
        const char* error;
    } cases[] = {
        {TransportKind::SatAtaPassThrough, "SAT command rejected (sense key 0xB)"},
        {TransportKind::ScsiSecurityProtocol, "SCSI status 0x02 (sense key 0x5, ASC 0x24)"},
    };
    for (const auto& c : cases) {
        for (bool descriptor : {false, true}) {
            const std::string name = std::string(transport_display_name(c.kind)) + (descriptor ? ", descriptor" : ", fixed");
            auto disk = emulated_disk(c.kind, descriptor);
            // Level 0 discovery is answered; ComID 0x2000 is no ComID of this drive.
            ASSERT_TRUE(disk->security_receive(1, 0x0001, 512)) << name;
            auto received = disk->security_receive(1, 0x2000, 512);
            ASSERT_FALSE(received) << name;
            EXPECT_EQ(received.error().full(), c.error) << name;
            auto sent = disk->security_send(1, 0x2000, Bytes(512, 0));
            ASSERT_FALSE(sent) << name;
            EXPECT_EQ(sent.error().full(), c.error) << name;
        }
    }
    emu::Computer::instance().clear();
}

// A bridge that ends every command as with CK_COND reports a command that the
// drive aborted as a RECOVERED ERROR too: only the ATA status tells.
TEST(SenseFormats, RecoveredErrorsFailByTheirAtaStatus) {
    for (bool descriptor : {false, true}) {
        SCOPED_TRACE(descriptor ? "descriptor" : "fixed");
        auto disk = emulated_disk(TransportKind::SatAtaPassThrough, descriptor, true);
        // Status 0x50: Level 0 discovery with its header's length.
        auto level0 = disk->security_receive(1, 0x0001, 512);
        ASSERT_TRUE(level0) << level0.error().full();
        EXPECT_NE(load_be32(level0->data()), 0u);
        // Status 0x51: ComID 0x2000 is no ComID of this drive.
        auto received = disk->security_receive(1, 0x2000, 512);
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error().full(), "SAT command failed (ATA status 0x51, error 0x04)");
        auto sent = disk->security_send(1, 0x2000, Bytes(512, 0));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().full(), "SAT command failed (ATA status 0x51, error 0x04)");
    }
    emu::Computer::instance().clear();
}

}  // namespace
}  // namespace kv
