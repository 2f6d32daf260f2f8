// The whole client stack against the emulated Opal drive, over each of the
// three pass-through kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>

#include "disk/transport.hpp"
#include "log/debug_log.hpp"
#include "opal/level0.hpp"
#include "opal/mod.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv {
namespace {

const std::string MSID_TEXT = "FACTORY-MSID-0123456789ABCDEF012";
const std::string PSID_TEXT = "PSIDPSIDPSIDPSIDPSIDPSIDPSIDPSID";
const std::string PASSWORD_TEXT = "e2e-pass";  // 8 bytes, the size of an identifier

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct Kind {
    TransportKind kind;
    std::uint32_t bus_type;
    emu::PassThroughSupport support;
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param.kind) {
        case TransportKind::ScsiSecurityProtocol: return "Scsi";
        case TransportKind::SatAtaPassThrough: return "Sat";
        default: return "Ata";
    }
}

class OpalE2e : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        tper_ = emu::Tper::factory_opal2(bytes_of(MSID_TEXT), bytes_of(PSID_TEXT));
        emu::DiskIdentity identity;
        identity.vendor = "EMU";
        identity.product = "Opal Disk";
        identity.serial = "E2E0001";
        identity.bus_type = GetParam().bus_type;
        identity.size = 1ull << 30;
        disk_ = emu::attach_disk(1, identity, GetParam().support, tper_);
        log_path_ = std::filesystem::temp_directory_path() /
                    ("kv-opal-e2e-" + std::to_string(std::random_device{}()) + ".log");
        std::filesystem::remove(log_path_);
        set_debug_log_path(log_path_);
    }
    void TearDown() override { std::filesystem::remove(log_path_); }

    OpalDevice open_device() {
        auto disk = open_physical_drive(1);
        EXPECT_TRUE(disk) << disk.error().full();
        auto probe = probe_transport(**disk, BusKind::from_bus_type(GetParam().bus_type));
        EXPECT_TRUE(probe) << probe.error().full();
        EXPECT_EQ(probe->kind, GetParam().kind);
        OpalDevice device;
        device.discovery = probe->discovery;
        device.comid = probe->discovery.base_comid;
        device.disk = std::move(*disk);
        return device;
    }

    Level0Discovery discover(OpalDevice& device) {
        auto d = run_level0_discovery(*device.disk);
        EXPECT_TRUE(d) << d.error().full();
        return *d;
    }

    std::string log_text() const {
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<emu::Tper> tper_;
    std::shared_ptr<emu::EmulatedDisk> disk_;
    std::filesystem::path log_path_;
};

TEST_P(OpalE2e, FullLifecycle) {
    const DrivePassword password = SecretBytes::from(PASSWORD_TEXT);
    OpalDevice device = open_device();
    EXPECT_EQ(device.discovery.security_class, "Opal 2");
    EXPECT_FALSE(device.discovery.locking_enabled);

    // Take ownership and turn locking on.
    auto sid_is_msid = check_sid_equals_msid(device);
    ASSERT_TRUE(sid_is_msid) << sid_is_msid.error().full();
    EXPECT_TRUE(*sid_is_msid);
    auto msid = take_ownership(device, password);
    ASSERT_TRUE(msid) << msid.error().full();
    EXPECT_EQ(msid->view(), MSID_TEXT);
    ASSERT_TRUE(fix_admin1_password(device, password, *msid));
    ASSERT_TRUE(verify_admin1_password(device, password));
    EXPECT_FALSE(*check_sid_equals_msid(device));
    auto enabled = enable_global_range_locking(device, password);
    ASSERT_TRUE(enabled) << enabled.error().full();
    EXPECT_TRUE(discover(device).locking_enabled);
    EXPECT_EQ(tper_->state().lock_on_reset, std::vector<std::uint64_t>{0});

    // Lock, power cycle, unlock with the Admin1 password.
    ASSERT_TRUE(lock_global_range(device, password));
    EXPECT_TRUE(discover(device).locked);
    disk_->power_cycle();
    device = open_device();
    EXPECT_TRUE(device.discovery.locked);
    const DrivePassword wrong = SecretBytes::from(std::string_view("wrong-pw"));
    auto refused = unlock_global_range(device, wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_not_authorized(refused.error()));
    EXPECT_TRUE(refused.error().contexts().empty());
    auto unlocked = unlock_global_range(device, password);
    ASSERT_TRUE(unlocked) << unlocked.error().full();
    EXPECT_FALSE(discover(device).locked);

    // Shadow MBR table with negotiated sizes.
    TransferSizes sizes = negotiate_transfer_sizes(device);
    EXPECT_EQ(sizes.buffer_size, 65536u);
    EXPECT_EQ(sizes.chunk_size, 61440u);
    Bytes image(3u << 20);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t((i * 31) ^ (i >> 9));
    std::uint64_t last_progress = 0;
    auto written = write_mbr_table(device, password, 0, image, sizes.buffer_size, sizes.chunk_size,
                                   [&](std::uint64_t w, std::uint64_t) { last_progress = w; });
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(last_progress, image.size());
    {
        auto session = open_admin1_session(device, password, sizes.buffer_size);
        ASSERT_TRUE(session) << session.error().full();
        Bytes back;
        while (back.size() < image.size()) {
            auto part = read_mbr_table(*session, back.size(), std::min(sizes.chunk_size, image.size() - back.size()));
            ASSERT_TRUE(part) << part.error().full();
            ASSERT_FALSE(part->empty());
            back.insert(back.end(), part->begin(), part->end());
        }
        EXPECT_TRUE(back == image);
    }

    // The binding block, read back in an anonymous Locking SP session.
    const std::string json = R"({"version":1,"drive_id":"0123456789abcdef0123456789abcdef","keys":[]})";
    auto block = write_binding_block(device, password, as_bytes(json));
    ASSERT_TRUE(block) << block.error().full();
    {
        auto session = start_session(*device.disk, device.comid, UID_LOCKING_SP, nullptr);
        ASSERT_TRUE(session) << session.error().full();
        auto read = read_binding_block(*session, BINDING_BLOCK_OFFSET);
        ASSERT_TRUE(read) << read.error().full();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), json);
        auto nothing = read_binding_block(*session, 0x100000);
        ASSERT_TRUE(nothing);
        EXPECT_FALSE(nothing->has_value());
    }

    // Remove protection keeping the data: locking off, RevertSP, SID back to the MSID.
    {
        auto session = open_admin1_session(device, password);
        ASSERT_TRUE(session) << session.error().full();
        ASSERT_TRUE(disable_global_range_locking(*session));
        EXPECT_TRUE(revert_locking_sp(*session));
        EXPECT_FALSE(session->is_open());
    }
    auto reset = reset_sid_to_msid(device, password);
    ASSERT_TRUE(reset) << reset.error().full();
    EXPECT_TRUE(*check_sid_equals_msid(device));
    EXPECT_FALSE(discover(device).locking_enabled);

    // Own it again, then erase with the PSID.
    ASSERT_TRUE(take_ownership(device, password));
    ASSERT_TRUE(fix_admin1_password(device, password, *msid));
    auto psid_revert = revert_admin_sp(device, UID_AUTHORITY_PSID, as_bytes(PSID_TEXT));
    ASSERT_TRUE(psid_revert) << psid_revert.error().full();
    EXPECT_TRUE(*check_sid_equals_msid(device));
    EXPECT_FALSE(tper_->state().locking_sp_active);

    // The password and the PSID never reached the log.
    const std::string log = log_text();
    EXPECT_NE(log.find("-> comid"), std::string::npos);
    EXPECT_EQ(log.find(to_hex_upper(as_bytes(PASSWORD_TEXT))), std::string::npos);
    EXPECT_EQ(log.find(to_hex_upper(as_bytes("wrong-pw"))), std::string::npos);
    EXPECT_EQ(log.find(to_hex_upper(as_bytes(PSID_TEXT).first(8))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, OpalE2e,
    ::testing::Values(Kind{TransportKind::ScsiSecurityProtocol, 17, {true, false, false}},
                      Kind{TransportKind::SatAtaPassThrough, 7, {false, true, false}},
                      Kind{TransportKind::AtaTrustedSendReceive, 11, {false, false, true}}),
    kind_name);


// ---- The drive's fault knobs, over SCSI ----

class FakeClockE2e final : public platform::Clock {
public:
    FakeClockE2e() { platform::set_clock(this); }
    ~FakeClockE2e() override { platform::set_clock(nullptr); }
    time_point now() override { return t; }
    void sleep_for(std::chrono::milliseconds d) override { t += d; }
    void yield() override { t += std::chrono::microseconds(250); }
    time_point t{};
};

class OpalFaultsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        tper_ = emu::Tper::factory_opal2(bytes_of(MSID_TEXT), bytes_of(PSID_TEXT));
        emu::DiskIdentity identity;
        identity.bus_type = 17;
        identity.size = 1ull << 30;
        disk_ = emu::attach_disk(2, identity, emu::PassThroughSupport{}, tper_);
        log_path_ = std::filesystem::temp_directory_path() /
                    ("kv-opal-faults-" + std::to_string(std::random_device{}()) + ".log");
        std::filesystem::remove(log_path_);
        set_debug_log_path(log_path_);
        device_.disk = std::move(*open_physical_drive(2));
        auto probe = probe_transport(*device_.disk, BusKind::from_bus_type(17));
        ASSERT_TRUE(probe) << probe.error().full();
        device_.discovery = probe->discovery;
        device_.comid = probe->discovery.base_comid;
        auto msid = take_ownership(device_, password_);
        ASSERT_TRUE(msid) << msid.error().full();
        ASSERT_TRUE(fix_admin1_password(device_, password_, *msid));
    }
    void TearDown() override { std::filesystem::remove(log_path_); }

    void faults(const std::function<void(emu::TperFaults&)>& f) {
        tper_->configure([&](emu::TperState&, emu::TperFaults& x, std::vector<emu::Level0Entry>&, emu::TperProperties&) { f(x); });
    }
    std::vector<std::string> log_lines() const {
        std::ifstream in(log_path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    long count_lines(const std::string& line) const {
        auto lines = log_lines();
        return std::count(lines.begin(), lines.end(), line);
    }

    FakeClockE2e clock_;
    std::shared_ptr<emu::Tper> tper_;
    std::shared_ptr<emu::EmulatedDisk> disk_;
    std::filesystem::path log_path_;
    OpalDevice device_;
    const DrivePassword password_ = SecretBytes::from(PASSWORD_TEXT);
};

TEST_F(OpalFaultsE2e, SpBusyIsWaitedOut) {
    faults([](emu::TperFaults& f) { f.sp_busy_start_sessions = 3; });
    const auto before = clock_.t;
    ASSERT_TRUE(verify_admin1_password(device_, password_));
    EXPECT_EQ(count_lines("   SP_BUSY: waiting for the drive's other session to end"), 3);
    EXPECT_GE(clock_.t - before, std::chrono::seconds(3));
}

TEST_F(OpalFaultsE2e, InvalidParameterResetsTheStackOnce) {
    faults([](emu::TperFaults& f) { f.invalid_parameter_sign_ins = 1; });
    ASSERT_TRUE(verify_admin1_password(device_, password_));
    EXPECT_EQ(tper_->counters().stack_resets, 1u);
    EXPECT_EQ(count_lines("   STACK_RESET done, starting the session again"), 1);

    faults([](emu::TperFaults& f) {
        f.invalid_parameter_sign_ins = 2;
        f.ignore_stack_reset = true;
    });
    auto r = verify_admin1_password(device_, password_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Signing in to the Locking SP as Admin1: " + format_opal_status(12));
    EXPECT_EQ(count_lines("   STACK_RESET failed: no answer to STACK_RESET"), 1);
}

TEST_F(OpalFaultsE2e, SessionClosedByTheDriveIsNotUsedAgain) {
    auto session = open_admin1_session(device_, password_);
    ASSERT_TRUE(session);
    faults([](emu::TperFaults& f) { f.close_session_on_method = 1; });
    const auto eos_before = tper_->counters().end_of_session_received;
    auto r = set_uint_columns(*session, UID_LOCKING_GLOBAL_RANGE, LOCK_COLUMNS);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "The drive closed the session.");
    auto again = set_uint_columns(*session, UID_LOCKING_GLOBAL_RANGE, LOCK_COLUMNS);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "The drive closed the session.");
    close_session(*session);
    EXPECT_EQ(tper_->counters().end_of_session_received, eos_before);
    // The drive is free for the next session.
    EXPECT_TRUE(verify_admin1_password(device_, password_));
}

TEST_F(OpalFaultsE2e, RefusedLockOnResetAndMbrControlStillEnableLocking) {
    faults([](emu::TperFaults& f) {
        f.refuse_lock_on_reset_set = 0x3F;
        f.refuse_mbr_control_set = 0x3F;
    });
    ASSERT_TRUE(enable_global_range_locking(device_, password_));
    auto d = run_level0_discovery(*device_.disk);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->locking_enabled);
}

TEST_F(OpalFaultsE2e, ShortMbrReadsStillGiveTheWholeBinding) {
    std::string json(3000, 'b');
    ASSERT_TRUE(write_binding_block(device_, password_, as_bytes(json)));
    faults([](emu::TperFaults& f) { f.mbr_read_limit = 512; });
    auto session = start_session(*device_.disk, device_.comid, UID_LOCKING_SP, nullptr);
    ASSERT_TRUE(session);
    auto read = read_binding_block(*session, BINDING_BLOCK_OFFSET);
    ASSERT_TRUE(read) << read.error().full();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->size(), 3000u);
}

TEST_F(OpalFaultsE2e, AcceptedHostPacketSizeBoundsTheBuffer) {
    tper_->configure([](emu::TperState&, emu::TperFaults&, std::vector<emu::Level0Entry>&, emu::TperProperties& p) {
        p.max_com_packet_size = 8192;
        p.max_ind_token_size = 8136;
        p.accepted_host_max_com_packet_size = 4096;
    });
    TransferSizes sizes = negotiate_transfer_sizes(device_);
    EXPECT_EQ(sizes.buffer_size, 4096u);
    EXPECT_EQ(sizes.chunk_size, 3072u);
    EXPECT_EQ(log_lines().back(), "properties: buf 4096 chunk 3072");
    Bytes data(10000, 0x3C);
    ASSERT_TRUE(write_mbr_table(device_, password_, 0, data, sizes.buffer_size, sizes.chunk_size, {}));
}

TEST_F(OpalFaultsE2e, SlowAnswersArePolled) {
    faults([](emu::TperFaults& f) { f.late_by = std::chrono::milliseconds(700); });
    ASSERT_TRUE(verify_admin1_password(device_, password_));
}

TEST_F(OpalFaultsE2e, WrongPasswordsEndInLockOut) {
    const DrivePassword wrong = SecretBytes::from(std::string_view("not-it"));
    std::vector<std::string> results;
    for (int i = 0; i < 6; ++i) {
        auto r = lock_global_range(device_, wrong);
        ASSERT_FALSE(r);
        results.push_back(r.error().full());
    }
    EXPECT_EQ(results.front(), format_opal_status(1));
    EXPECT_EQ(results.back(), "Signing in to the Locking SP as Admin1: " + format_opal_status(0x12));
}

}  // namespace
}  // namespace kv
