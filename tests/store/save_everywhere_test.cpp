#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "disk/drive_list.hpp"
#include "disk/inventory.hpp"
#include "opal/mod.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "platform/emu/tper/tper.hpp"
#include "store/bindings_folder.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

const emu::DiskIdentity SSD{"ATA", "Example SSD 870", "SVT02B6Q", "S6PNNS0T123456", 11, false, 500'107'862'016ULL};
const std::string PASSWORD = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

class SaveEverywhere : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kv_save_everywhere_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        auto& c = emu::Computer::instance();
        c.clear();
        c.set_state_folder(root_ / "state");
        emu::install_icacls(c);
        // A drive this program has set up: Locking SP active, Admin1 holds the password.
        tper_ = emu::Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'});
        tper_->configure([](emu::TperState& s, emu::TperFaults&, auto&, auto&) {
            s.sid_pin.assign(PASSWORD.begin(), PASSWORD.end());
            s.admin1_pin.assign(PASSWORD.begin(), PASSWORD.end());
            s.locking_sp_active = true;
        });
        emu::attach_disk(1, SSD, {}, tper_);
    }
    void TearDown() override {
        emu::Computer::instance().clear();
        fs::remove_all(root_);
    }
    OpalDevice open() {
        auto handle = open_device_path("\\\\.\\PhysicalDrive1", platform::GENERIC_READ);
        EXPECT_TRUE(handle);
        DriveEntry entry;
        static_cast<DriveIdentity&>(entry) = *query_drive_identity(*handle, 1);
        platform::close_handle(*handle);
        auto device = open_listed_drive(entry);
        EXPECT_TRUE(device) << device.error().full();
        return std::move(*device);
    }
    static Binding sample() {
        Binding b;
        b.format = BINDING_FORMAT;
        b.driveId = "00112233445566778899aabbccddeeff";
        b.model = "ATA Example SSD 870";
        b.serial = SSD.serial;
        b.size = SSD.size;
        b.created = "2026-01-01T00:00:00";
        b.rpId = RELYING_PARTY_ID;
        b.keys = {KeyEntry{"k", "2026-01-01T00:00:01", "Yw==", "cw==", "bg==", "dA==", "dw=="}};
        return b;
    }
    fs::path file() const { return root_ / "state" / "C" / "ProgramData" / "Kelvaret" / (sample().driveId + ".json"); }

    fs::path root_;
    std::shared_ptr<emu::Tper> tper_;
};

TEST_F(SaveEverywhere, WritesTheFileAndTheDriveCopy) {
    OpalDevice device = open();
    auto r = save_binding_everywhere(device, sample(), DrivePassword::from(PASSWORD));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(*load_binding_file(file()), sample());

    auto session = open_admin1_session(device, DrivePassword::from(PASSWORD));
    ASSERT_TRUE(session) << session.error().full();
    auto block = read_binding_block(*session, BINDING_BLOCK_OFFSET);
    ASSERT_TRUE(block && block->has_value());
    std::string json = serialize_binding_compact(sample());
    EXPECT_EQ(std::string((*block)->begin(), (*block)->end()), json);
}

TEST_F(SaveEverywhere, ARefusedDriveCopyIsAWarning) {
    OpalDevice device = open();
    const auto wrong = DrivePassword::from("WRONGWRONGWRONGWRONGWRONGWRONGWR");
    auto r = save_binding_everywhere(device, sample(), wrong);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE(fs::exists(file()));

    std::string json = serialize_binding_compact(sample());
    auto refusal = write_binding_block(device, wrong, as_bytes(json));
    ASSERT_FALSE(refusal);
    EXPECT_EQ(**r, "The binding was saved on this computer only — the drive did not accept a copy (" +
                       refusal.error().full() +
                       "). Export it to a file to unlock the drive on other computers.");
}

TEST_F(SaveEverywhere, AFailedComputerCopyStopsBeforeTheDrive) {
    OpalDevice device = open();
    Binding b = sample();
    b.driveId = "..\\elsewhere";
    auto before = tper_->counters().sessions_started;
    auto r = save_binding_everywhere(device, b, DrivePassword::from(PASSWORD));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "The binding is damaged");
    EXPECT_EQ(tper_->counters().sessions_started, before);
}

}  // namespace
}  // namespace kv
