// Trusted transfers of 64 KiB and more through both ATA forms reach the
// emulated drive with their whole length (Count and LBA(7:0) in blocks).
#include <gtest/gtest.h>

#include "disk/transport.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv {
namespace {

struct Path {
    TransportKind kind;
    emu::PassThroughSupport support;
};
const Path ATA_PATHS[] = {
    {TransportKind::SatAtaPassThrough, {false, true, false}},
    {TransportKind::AtaTrustedSendReceive, {false, false, true}},
};

std::unique_ptr<DiskHandle> emulated_disk(const Path& path) {
    emu::Computer::instance().clear();
    emu::DiskIdentity identity;
    identity.size = 1ull << 30;
    emu::attach_disk(0, identity, path.support, emu::Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'}));
    auto disk = open_physical_drive(0);
    EXPECT_TRUE(disk) << disk.error().full();
    (*disk)->set_kind(path.kind);
    return std::move(*disk);
}

TEST(LongTrustedTransfers, ReceiveCarriesLevel0AtEveryLength) {
    for (const auto& path : ATA_PATHS) {
        auto disk = emulated_disk(path);
        for (std::size_t length : {std::size_t(2048), std::size_t(128) << 10, std::size_t(200) << 10}) {
            auto data = disk->security_receive(1, 0x0001, length);
            ASSERT_TRUE(data) << data.error().full();
            ASSERT_EQ(data->size(), length);
            // The Level 0 header gives the length of what follows it; an ATA
            // receive moves every block, padded with zeros.
            const std::uint32_t level0 = load_be32(data->data());
            EXPECT_GE(level0, 48u) << transport_display_name(path.kind) << " " << length;
            EXPECT_EQ(data->back(), 0) << length;
        }
    }
}

// The drive takes 64 KiB ComPackets at most, so a longer IF-SEND is refused:
// it can only be refused if the drive saw its whole length.
TEST(LongTrustedTransfers, SendLongerThanTheDriveTakesIsRefused) {
    for (const auto& path : ATA_PATHS) {
        auto disk = emulated_disk(path);
        Bytes packet(64u << 10, 0);
        store_be16(&packet[4], 0x1004);
        EXPECT_TRUE(disk->security_send(1, 0x1004, packet)) << transport_display_name(path.kind);
        packet.resize(128u << 10);
        EXPECT_FALSE(disk->security_send(1, 0x1004, packet)) << transport_display_name(path.kind);
    }
}

}  // namespace
}  // namespace kv
