#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bootimg/bootimg_support.hpp"
#include "bootimg/boot_loader.hpp"
#include "bootimg/preboot_image.hpp"
#include "disk/drive_list.hpp"
#include "drive/preboot_install.hpp"
#include "log/debug_log.hpp"
#include "opal/mod.hpp"
#include "opal/session.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "tasks/bodies.hpp"
#include "tasks/runner.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using emu::Tper;
using emu::TperFaults;
using emu::TperState;

constexpr std::uint64_t MIB = 1024 * 1024;

// A clock that moves only when told to (or when the code under test sleeps).
class FakeClock final : public platform::Clock {
public:
    time_point now() override { return t; }
    void sleep_for(std::chrono::milliseconds d) override { t += d; }
    void yield() override {}
    time_point t{std::chrono::hours(1000)};
};

class ClockScope {
public:
    ClockScope() { platform::set_clock(&clock); }
    ~ClockScope() { platform::set_clock(nullptr); }
    FakeClock clock;
};

// ---- The progress line --------------------------------------------------------

struct ProgressCase {
    const char* name;
    const char* label;
    std::chrono::milliseconds elapsed;
    std::uint64_t done, total;
    std::size_t chunk;
    const char* line;
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ImageProgressLine : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ImageProgressLine, ShowsPhasePercentSizesSpeedTimeLeftAndCommandSize) {
    const ProgressCase& c = GetParam();
    ClockScope scope;
    ProgressText text;
    ImageProgress state(text);
    update_image_progress(state, c.label, 0, c.total, c.chunk);  // the phase starts
    scope.clock.t += c.elapsed;
    update_image_progress(state, c.label, c.done, c.total, c.chunk);
    EXPECT_EQ(text.get(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImageProgressLine,
    ::testing::Values(
        ProgressCase{"HalfwayAt2_5MBs", "Writing", 3200ms, 8 * MIB, 16 * MIB, 61440,
                     "Writing the pre-boot image\u2026 50% \u00B7 8.0 of 16.0 MB \u00B7 2.5 MB/s \u00B7 about 3 s left "
                     "\u00B7 60 KB per command"},
        ProgressCase{"YoungClockHasNoSpeed", "Checking", 1900ms, 2 * MIB, 16 * MIB, 61440,
                     "Checking the pre-boot image\u2026 12% \u00B7 2.0 of 16.0 MB \u00B7 60 KB per command"},
        ProgressCase{"TotalZero512ByteChunk", "Writing", 5s, 0, 0, 512,
                     "Writing the pre-boot image\u2026 0% \u00B7 0.0 of 0.0 MB \u00B7 512 bytes per command"},
        // 900,000 bytes per second with half a second left.
        ProgressCase{"Rate879KBsHalfSecondLeft", "Writing", 10s, 9'000'000, 9'450'000, 1024,
                     "Writing the pre-boot image\u2026 95% \u00B7 8.6 of 9.0 MB \u00B7 879 KB/s \u00B7 1 KB per command"},
        // 1 MiB per second with 89.4 s left.
        ProgressCase{"Rate1MBs89SecondsLeft", "Writing", 4s, 4 * MIB, 4 * MIB + 93'742'694, 61440,
                     "Writing the pre-boot image\u2026 4% \u00B7 4.0 of 93.4 MB \u00B7 1.0 MB/s \u00B7 about 89 s left "
                     "\u00B7 60 KB per command"},
        // Exactly 90 s left, after exactly 2 s.
        ProgressCase{"Exactly90SecondsLeft", "Writing", 2s, 2 * MIB, 92 * MIB, 61440,
                     "Writing the pre-boot image\u2026 2% \u00B7 2.0 of 92.0 MB \u00B7 1.0 MB/s \u00B7 about 2 min left "
                     "\u00B7 60 KB per command"}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

TEST(ImageProgressClock, RestartsWithEachPhaseAndNeverRunsBackwards) {
    ClockScope scope;
    ProgressText text;
    ImageProgress state(text);
    EXPECT_EQ(state.label, "");
    EXPECT_EQ(state.started, scope.clock.t);
    update_image_progress(state, "Writing", 1 * MIB, 16 * MIB, 61440);
    scope.clock.t += 10s;
    update_image_progress(state, "Writing", 16 * MIB, 16 * MIB, 61440);
    EXPECT_EQ(text.get(), "Writing the pre-boot image\u2026 100% \u00B7 16.0 of 16.0 MB \u00B7 1.6 MB/s \u00B7 60 KB per command");
    // The first reading of the next phase starts its clock: no speed yet.
    update_image_progress(state, "Checking", 1 * MIB, 16 * MIB, 61440);
    EXPECT_EQ(text.get(), "Checking the pre-boot image\u2026 6% \u00B7 1.0 of 16.0 MB \u00B7 60 KB per command");
    // A clock that reads earlier than the start counts as no time at all.
    scope.clock.t -= 1h;
    update_image_progress(state, "Checking", 2 * MIB, 16 * MIB, 61440);
    EXPECT_EQ(text.get(), "Checking the pre-boot image\u2026 12% \u00B7 2.0 of 16.0 MB \u00B7 60 KB per command");
}

TEST(ImageProgressClock, WriteReportUsesTheWritingLabelAndTheChunk) {
    ClockScope scope;
    ProgressText text;
    ImageProgress state(text);
    report_write_progress(state, 1024, 512 * 1024, 16 * MIB);
    EXPECT_EQ(state.label, "Writing");
    EXPECT_EQ(text.get(), "Writing the pre-boot image\u2026 3% \u00B7 0.5 of 16.0 MB \u00B7 1 KB per command");
}

// ---- Installation on the emulated computer -----------------------------------

const std::string PASSWORD = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const std::vector<std::uint8_t> MSID = {'M', 'S', 'I', 'D', '-', '0', '0', '1'};
const std::vector<std::uint8_t> PSID = {'P', 'S', 'I', 'D', '-', '0', '0', '1'};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

Binding test_binding() {
    Binding b;
    b.format = BINDING_FORMAT;
    b.driveId = "0123456789abcdef0123456789abcdef";
    b.model = "Emulated System SSD";
    b.serial = "SYS0001";
    b.size = 256ull << 30;
    b.created = "2026-12-21T05:00:00";
    b.rpId = RELYING_PARTY_ID;
    b.keys.push_back(KeyEntry{"Key 1", "2026-12-21T05:00:00", "Y3JlZA==", "c2FsdA==", "bm9uY2U=", "dGFn",
                              "d3JhcHBlZA=="});
    return b;
}

// Stands in front of the emulated disk and runs a hook after every request,
// outside the TPer's lock, so a test can act at a chosen moment.
class WatchedDisk final : public emu::Device {
public:
    explicit WatchedDisk(std::shared_ptr<emu::EmulatedDisk> disk) : disk_(std::move(disk)) {}
    bool allow_open(std::uint32_t access) override { return disk_->allow_open(access); }
    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
               std::uint32_t* returned, std::uint32_t access) override {
        bool ok = disk_->ioctl(code, in, in_size, out, out_size, returned, access);
        if (after_request) after_request();
        return ok;
    }
    void on_close(std::uint64_t id) override { disk_->on_close(id); }
    std::function<void()> after_request;

private:
    std::shared_ptr<emu::EmulatedDisk> disk_;
};

class PrebootInstall : public ::testing::Test {
protected:
    void SetUp() override {
        emu::Computer::instance().clear();
        tper = Tper::factory_opal2(MSID, PSID);
        // Owned and locking on, as set-up leaves the Windows drive.
        tper->configure([&](TperState& s, TperFaults&, auto&, auto&) {
            s.sid_pin = bytes_of(PASSWORD);
            s.admin1_pin = bytes_of(PASSWORD);
            s.locking_sp_active = true;
            s.read_lock_enabled = s.write_lock_enabled = true;
        });
        attach_system_disk(512);
        password = DrivePassword::from(PASSWORD);
    }

    void attach_system_disk(std::uint32_t sector_size) {
        emu::DiskIdentity id{"NVMe", "Emulated System SSD", "1.0", "SYS0001", 17, false, 256ull << 30};
        id.logical_sector_size = sector_size;
        disk = emu::attach_disk(0, id, emu::PassThroughSupport{}, tper);
        watched = std::make_shared<WatchedDisk>(disk);
        emu::Computer::instance().add_device(u"\\\\.\\PhysicalDrive0", watched);
        entry = listed_entry();
    }

    DriveEntry listed_entry() {
        DriveEntry e;
        auto handle = open_device_path("\\\\.\\PhysicalDrive0", platform::GENERIC_READ);
        EXPECT_TRUE(handle.has_value());
        if (!handle) return e;
        auto identity = query_drive_identity(*handle, 0);
        platform::close_handle(*handle);
        EXPECT_TRUE(identity.has_value());
        if (identity) static_cast<DriveIdentity&>(e) = *identity;
        e.system_drive = true;
        Level0Discovery d;
        d.security_class = "Opal 2";
        d.base_comid = 0x1004;
        d.locking_supported = d.locking_enabled = true;
        e.discovery = d;
        e.state = DriveState{DriveState::Unlocked, {}};
        return e;
    }

    void configure(const std::function<void(TperState&, TperFaults&)>& f) {
        tper->configure([&](TperState& s, TperFaults& faults, auto&, auto&) { f(s, faults); });
    }

    // The installation with the stand-in loader that the build places beside
    // the test program.
    Result<TaskMessage> install() { return install_preboot(entry, password, progress); }

    // Bytes of the MBR table, read as any host could (anonymous session).
    Bytes read_table(std::uint64_t offset, std::size_t length) {
        auto device = open_listed_drive(entry);
        EXPECT_TRUE(device.has_value()) << device.error().full();
        auto session = start_session(*device->disk, device->comid, UID_LOCKING_SP, nullptr, 65536);
        EXPECT_TRUE(session.has_value()) << session.error().full();
        Bytes out;
        while (out.size() < length) {
            auto r = read_mbr_table(*session, offset + out.size(), std::min<std::size_t>(length - out.size(), 61440));
            EXPECT_TRUE(r.has_value());
            if (!r || r->empty()) break;
            out.insert(out.end(), r->begin(), r->end());
        }
        return out;
    }

    std::shared_ptr<Tper> tper;
    std::shared_ptr<emu::EmulatedDisk> disk;
    std::shared_ptr<WatchedDisk> watched;
    DriveEntry entry;
    DrivePassword password;
    ProgressText progress;
    ClockScope clock;
};

const TaskMessage::Finished& finished_of(const TaskMessage& m) { return std::get<TaskMessage::Finished>(m.value); }

TEST_F(PrebootInstall, WritesChecksAndTurnsOnShadowingThenTheLockedDriveShowsTheImage) {
    auto result = install();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    const auto& f = finished_of(*result);
    EXPECT_EQ(f.status_text, "Pre-boot installed.");
    EXPECT_TRUE(f.rescan);
    ASSERT_TRUE(f.next_dialog.has_value());
    const auto& popup = std::get<DialogState::Message>(f.next_dialog->value);
    EXPECT_EQ(popup.title, "Pre-boot installed");
    EXPECT_FALSE(popup.is_error);
    EXPECT_EQ(popup.text,
              "Pre-boot is installed (16 MB). From the next power-on the computer shows Kelvaret Boot before Windows. "
              "Keep the boot USB stick as a spare.");
    EXPECT_EQ(progress.get(), "Turning on pre-boot\u2026");
    TperState s = tper->state();
    EXPECT_TRUE(s.mbr_enable);
    EXPECT_TRUE(s.mbr_done);
    EXPECT_EQ(debug_log_suppress_count(), 0u);

    // Power off and on: the drive locks itself and shows the image at LBA 0.
    tper->power_cycle();
    std::vector<std::uint8_t> shown;
    ASSERT_TRUE(disk->read_sectors(0, std::uint32_t(16 * MIB / 512), shown));
    EXPECT_EQ(shown[510], 0x55);
    EXPECT_EQ(shown[511], 0xAA);
    EXPECT_EQ(std::string(shown.begin() + 512, shown.begin() + 520), "EFI PART");
    EXPECT_EQ(Bytes(shown.begin(), shown.end()), read_table(0, 16 * MIB));
    std::vector<std::uint8_t> past_table;
    EXPECT_FALSE(disk->read_sectors((128 * MIB) / 512, 1, past_table));  // the user data stays locked

    if (!test::have_tool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
    test::TempFolder folder;
    test::write_file(folder / "shown.img", shown);
    auto check = test::run_command("sgdisk -v " + test::quoted(folder / "shown.img"));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_NE(check.output.find("No problems found."), std::string::npos) << check.output;
}

TEST_F(PrebootInstall, RunsAsTheInstallOperationWithTheRecoveryKey) {
    entry.binding = test_binding();
    DriveOperationRequest request;
    request.source.kind = PasswordSource::FromRecoveryKey;
    request.source.text = SecretString::from("abcd-efgh-jklm-npqr-stuv-wxyz-2345-6789");
    request.drive = clone_drive_entry(entry);
    request.operation.kind = DriveOperation::InstallPreboot;
    auto result = perform_drive_operation(std::move(request), progress);
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_EQ(finished_of(*result).status_text, "Pre-boot installed.");
    EXPECT_TRUE(tper->state().mbr_enable);
}

TEST_F(PrebootInstall, ThePopupOfTheLargestImageNames48MB) {
    auto result = install_preboot_with(entry, password, progress, [] {
        return Result<BootLoader>(BootLoader{{}, test::loader_of_length(49'145'856)});
    });
    ASSERT_TRUE(result.has_value()) << result.error().full();
    const auto& popup = std::get<DialogState::Message>(finished_of(*result).next_dialog->value);
    EXPECT_EQ(popup.text,
              "Pre-boot is installed (48 MB). From the next power-on the computer shows Kelvaret Boot before Windows. "
              "Keep the boot USB stick as a spare.");
}

TEST_F(PrebootInstall, RefusesADataDriveBeforeReadingTheLoader) {
    entry.system_drive = false;
    int reads = 0;
    auto result = install_preboot_with(entry, password, progress, [&]() -> Result<BootLoader> {
        ++reads;
        return read_boot_loader();
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(), "Pre-boot is for the drive Windows starts from.");
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(disk->security_command_count(), 0u);
}

TEST_F(PrebootInstall, AMissingLoaderIsReportedBeforeTheDriveIsOpened) {
    test::TempFolder folder;
    auto result = install_preboot_with(entry, password, progress,
                                       [&] { return read_boot_loader_beside(folder / "Kelvaret.exe"); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(),
              "Kelvaret Boot (boot\\BOOTX64.EFI) was not found next to Kelvaret.exe.\n\n"
              "Build it with build.cmd or reinstall Kelvaret.");
    EXPECT_EQ(disk->security_command_count(), 0u);
}

TEST_F(PrebootInstall, AWrongPasswordIsRejectedAndNothingIsWritten) {
    password = DrivePassword::from("ZZZZEFGHJKLMNPQRSTUVWXYZ23456789");
    auto result = install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(), REJECTED_PASSWORD_MESSAGE);
    EXPECT_TRUE(tper->state().mbr.empty());
}

// The image is laid out for 512-byte sectors: on a drive with other logical
// sectors the firmware would not start it, so nothing is sent to the drive.
TEST_F(PrebootInstall, ADriveWithOtherThan512ByteSectorsIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::uint32_t disk_sectors;              // what Windows reports
        std::optional<std::uint32_t> level0;     // what the drive's Geometry reports (none: no Geometry)
        bool fail_geometry_query;
        std::string error;
    };
    const std::string refused_4096 =
        "This drive uses logical sectors of 4096 bytes. The pre-boot image works only with 512-byte sectors, so "
        "the pre-boot cannot be installed on this drive. Nothing on the drive was changed.";
    const Case cases[] = {
        {"a 4096-byte-sector drive", 4096, 4096, false, refused_4096},
        {"only the drive's Level 0 says 4096", 512, 4096, false, refused_4096},
        {"only Windows says 4096", 4096, 512, false, refused_4096},
        {"the size cannot be read at all", 512, std::nullopt, true,
         "Reading the drive's logical sector size (the pre-boot cannot be installed without it): The request "
         "could not be performed because of an I/O device error. (os error 1117)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        attach_system_disk(c.disk_sectors);
        disk->faults.fail_geometry_query = c.fail_geometry_query;
        tper->configure([&](TperState&, TperFaults&, std::vector<emu::Level0Entry>& level0, auto&) {
            std::erase_if(level0, [](const emu::Level0Entry& e) { return e.code == emu::feature::GEOMETRY; });
            if (c.level0) level0.insert(level0.begin() + 2, emu::Level0Entry{emu::feature::GEOMETRY});
        });
        if (c.level0) tper->set_logical_block_size(*c.level0);
        const auto before = tper->counters();

        auto result = install();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().full(), c.error);
        EXPECT_EQ(tper->counters().sessions_started, before.sessions_started);
        EXPECT_EQ(tper->counters().method_calls, before.method_calls);
        TperState s = tper->state();
        EXPECT_TRUE(s.mbr.empty());
        EXPECT_FALSE(s.mbr_enable);
    }
}

TEST_F(PrebootInstall, ADriveOf512ByteSectorsKnownByItsLevel0AloneIsAccepted) {
    // Windows cannot say, the drive can.
    disk->faults.fail_geometry_query = true;
    auto result = install();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    EXPECT_TRUE(tper->state().mbr_enable);
}

// Each text the installation showed, with whether shadowing was on after the
// first request to the drive made under it.
struct Moment {
    std::string text;
    bool mbr_enable;
};

struct SwitchOffCase {
    bool listed_on, actually_on, switched_off;
};

TEST_F(PrebootInstall, SwitchesTheOldPrebootOffBeforeWritingWhenItIsOn) {
    // A drive whose list entry is older than its shadowing state is treated
    // by what the drive says now.
    for (auto c : {SwitchOffCase{true, true, true}, SwitchOffCase{false, false, false},
                   SwitchOffCase{false, true, true}}) {
        SCOPED_TRACE(::testing::Message() << c.listed_on << c.actually_on);
        configure([&](TperState& s, TperFaults&) { s.mbr_enable = c.actually_on, s.mbr_done = true; });
        entry.discovery->mbr_enabled = c.listed_on;
        std::vector<Moment> moments;
        watched->after_request = [&] {
            std::string text = progress.get();
            text = text.substr(0, text.find("\u2026") + 3);  // the phase, not its numbers
            if (moments.empty() || moments.back().text != text)
                moments.push_back({std::move(text), tper->state().mbr_enable});
        };
        ASSERT_TRUE(install().has_value());
        watched->after_request = nullptr;
        bool saw_switch_off = std::any_of(moments.begin(), moments.end(), [](const Moment& m) {
            return m.text == "Turning off the old pre-boot while writing\u2026";
        });
        EXPECT_EQ(saw_switch_off, c.switched_off);
        // Shadowing was off when the first chunk had been written.
        auto writing = std::find_if(moments.begin(), moments.end(),
                                    [](const Moment& m) { return m.text == "Writing the pre-boot image\u2026"; });
        ASSERT_NE(writing, moments.end());
        EXPECT_FALSE(writing->mbr_enable);
        EXPECT_TRUE(tper->state().mbr_enable);
    }
}

TEST_F(PrebootInstall, AChangedByteFailsTheReadBackAtItsPieceAndLeavesShadowingOff) {
    configure([](TperState& s, TperFaults&) { s.mbr_enable = true; });
    entry.discovery->mbr_enabled = true;
    constexpr std::uint64_t CHUNK = 61440;  // what the emulated drive negotiates
    constexpr std::uint64_t CHANGED = 5 * CHUNK + 1234;
    bool changed = false;
    // The image is on the drive once the writing line shows 100%.
    watched->after_request = [&] {
        if (changed || progress.get().rfind("Writing the pre-boot image\u2026 100%", 0) != 0) return;
        changed = true;
        configure([](TperState& s, TperFaults&) { s.mbr[CHANGED / 4096][CHANGED % 4096] ^= 0xFF; });
    };
    auto result = install();
    ASSERT_TRUE(changed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(),
              fmt::format("The pre-boot image read back from the drive differs at offset {}. Nothing was enabled.",
                          5 * CHUNK));
    EXPECT_FALSE(tper->state().mbr_enable);
    EXPECT_EQ(debug_log_suppress_count(), 0u);
}

TEST_F(PrebootInstall, AFailedReadNamesThePieceBeingReadBack) {
    bool armed = false;
    // Armed once the first piece is checked, while the second piece's Get is
    // already on its way: the drive ends the session at the third piece.
    watched->after_request = [&] {
        if (armed || progress.get().rfind("Checking the pre-boot image\u2026", 0) != 0) return;
        armed = true;
        configure([](TperState&, TperFaults& f) { f.close_session_on_method = 1; });
    };
    auto result = install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().contexts().back(), "Reading back at offset 122880") << result.error().full();
    EXPECT_FALSE(tper->state().mbr_enable);
    EXPECT_EQ(debug_log_suppress_count(), 0u);
}

TEST_F(PrebootInstall, ShortAnswersOfTheReadBackAreContinuedWhereTheyEnded) {
    for (std::size_t limit : {std::size_t(61439), std::size_t(1000)}) {
        SCOPED_TRACE(limit);
        configure([&](TperState& s, TperFaults& f) {
            s.mbr.clear();
            s.mbr_enable = false;
            f.mbr_read_limit = limit;
        });
        const auto gets_before = tper->counters().method_calls[emu::tper_uid::GET];
        auto result = install();
        ASSERT_TRUE(result.has_value()) << result.error().full();
        EXPECT_TRUE(tper->state().mbr_enable);
        // Each 61,440-byte piece takes as many Gets as the limit makes it.
        const std::uint64_t pieces = (16 * MIB + 61439) / 61440;
        const std::uint64_t last = 16 * MIB - (pieces - 1) * 61440;
        const std::uint64_t per_piece = (61440 + limit - 1) / limit;
        const std::uint64_t expected = (pieces - 1) * per_piece + (last + limit - 1) / limit;
        EXPECT_EQ(tper->counters().method_calls[emu::tper_uid::GET] - gets_before, expected);
    }
}

TEST_F(PrebootInstall, AnEmptyAnswerBeforeTheEndIsAMismatch) {
    configure([](TperState&, TperFaults& f) { f.mbr_read_limit = 0; });
    auto result = install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(),
              "The pre-boot image read back from the drive differs at offset 0. Nothing was enabled.");
    EXPECT_FALSE(tper->state().mbr_enable);
}

TEST_F(PrebootInstall, TheDebugLogKeepsThePropertiesLineButNoTransferCommand) {
    test::TempFolder folder;
    const auto log = folder / "opal-debug.log";
    set_debug_log_path(log);
    auto result = install();
    ASSERT_TRUE(result.has_value()) << result.error().full();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    EXPECT_NE(lines.find("properties: buf 65536 chunk 61440\n"), std::string::npos) << lines;
    // The image travels in 61,440-byte strings; none of them, nor the last
    // shorter one, nor the anonymous read-back session, reached the log.
    EXPECT_EQ(lines.find("<61440 bytes>"), std::string::npos);
    EXPECT_EQ(lines.find(fmt::format("<{} bytes>", (16 * MIB) % 61440)), std::string::npos);
    std::size_t sends = 0;
    for (std::size_t p = lines.find("-> comid"); p != std::string::npos; p = lines.find("-> comid", p + 1)) ++sends;
    EXPECT_LT(sends, 20u) << lines;  // the sign-ins and MBRControl, not 2 × 274 chunks
    EXPECT_EQ(debug_log_suppress_count(), 0u);
}

TEST_F(PrebootInstall, RewritesTheBindingBlockWhenTheDriveHasABinding) {
    entry.binding = test_binding();
    ASSERT_TRUE(install().has_value());
    auto device = open_listed_drive(entry);
    ASSERT_TRUE(device.has_value());
    auto session = start_session(*device->disk, device->comid, UID_LOCKING_SP, nullptr);
    ASSERT_TRUE(session.has_value());
    auto block = read_binding_block(*session, BINDING_BLOCK_OFFSET);
    ASSERT_TRUE(block.has_value()) << block.error().full();
    ASSERT_TRUE(block->has_value());
    EXPECT_EQ(std::string(block->value().begin(), block->value().end()), serialize_binding_compact(test_binding()));
}

TEST_F(PrebootInstall, ADriveWithoutABindingSkipsTheRewriteAndARefusedRewriteIsIgnored) {
    configure([](TperState&, TperFaults& f) { f.refuse_mbr_write_from = BINDING_BLOCK_OFFSET; });
    for (bool with_binding : {false, true}) {
        SCOPED_TRACE(with_binding);
        if (with_binding) entry.binding = test_binding();
        auto result = install();
        ASSERT_TRUE(result.has_value()) << result.error().full();
        EXPECT_TRUE(tper->state().mbr_enable);
        EXPECT_EQ(tper->state().mbr.count(BINDING_BLOCK_OFFSET / 4096), 0u);
    }
}

}  // namespace
}  // namespace kv
