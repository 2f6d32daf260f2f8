// PSID erase and the key details task on the emulated computer.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "store/bindings_folder.hpp"
#include "tasks/bodies.hpp"
#include "tasks/tasks_support.hpp"

namespace kv {
namespace {

using namespace test;
using ::testing::StartsWith;

Result<TaskMessage> psid_erase(const DriveEntry& drive, const std::string& typed) {
    ProgressText progress;
    return run_psid_erase(drive, SecretString::from(typed), DRIVE_NAME, progress);
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string grouped(const std::string& psid, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < psid.size(); i += 4) out += (i ? separator : "") + psid.substr(i, 4);
    return out;
}

TEST(PsidErase, TypedFormsThatReachTheDriveAsPrinted) {
    const std::string forms[] = {
        TEST_PSID,
        grouped(TEST_PSID, " "),
        grouped(TEST_PSID, "-"),
        TEST_PSID + "\r\n",
        grouped(TEST_PSID, "\u00A0") + "\u3000",
    };
    for (const auto& typed : forms) {
        SCOPED_TRACE(typed);
        EmulatedComputer pc;
        auto tper = pc.attach(1, factory_tper())->tper();
        auto volume = pc.add_volume(1, u"E:\\");
        set_up_drive(pc, 1);
        auto entry = pc.listed(1);
        auto r = psid_erase(entry, typed);
        const auto& done = finished(r);
        EXPECT_EQ(done.status_text, "ATA Example SSD 870 erased.");
        EXPECT_TRUE(done.rescan);
        EXPECT_EQ(message_of(done).title, "Drive erased");
        EXPECT_EQ(message_of(done).text,
                  "The drive is back in its factory state. Windows will ask to initialize it before use; after that "
                  "you can set up Kelvaret.");
        EXPECT_FALSE(tper->state().locking_sp_active);
        EXPECT_EQ(tper->state().sid_pin, bytes_of(TEST_MSID));
        EXPECT_TRUE(pc.binding_files().empty());
        EXPECT_FALSE(is_cached(entry));
        EXPECT_GE(volume->lock_attempts(), 1u);
        EXPECT_EQ(volume->open_handles(), 0u);
        EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
    }
}

TEST(PsidErase, AWrongPsidChangesNothing) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, factory_tper())->tper();
    auto volume = pc.add_volume(1, u"E:\\");
    set_up_drive(pc, 1);
    auto entry = pc.listed(1);
    const auto before = tper->state().sid_pin;
    const std::string wrong = "Wrong PSID. Check the 32 characters on the drive label.";
    for (const std::string& typed : {lower(TEST_PSID), TEST_PSID.substr(1), std::string("X")}) {
        SCOPED_TRACE(typed);
        tper->power_cycle();  // a fresh try counter
        EXPECT_EQ(failure(psid_erase(entry, typed)), wrong);
        EXPECT_EQ(tper->state().sid_pin, before);
        EXPECT_EQ(pc.binding_files().size(), 1u);
        EXPECT_EQ(volume->open_handles(), 0u);
    }
    // Past the try limit the drive's own refusal is shown as it comes.
    tper->power_cycle();
    std::uint32_t limit = 0;
    tper->configure([&](auto&, auto&, auto&, emu::TperProperties& p) { limit = p.try_limit; });
    ASSERT_GT(limit, 0u);
    for (std::uint32_t i = 0; i < limit; ++i) EXPECT_EQ(failure(psid_erase(entry, "X")), wrong);
    EXPECT_THAT(failure(psid_erase(entry, TEST_PSID)), ::testing::HasSubstr("AUTHORITY_LOCKED_OUT"));
}

TEST(PsidErase, ADriveOwnedByAnotherToolAndWithoutABinding) {
    EmulatedComputer pc;
    auto tper = pc.attach(1, emu::Tper::owned_by_other_tool(bytes_of(TEST_MSID), bytes_of(TEST_PSID),
                                                            bytes_of("UNKNOWN OWNER PASSWORD")))
                    ->tper();
    auto entry = pc.listed(1);
    EXPECT_EQ(entry.state.kind, DriveState::OtherTool);
    auto r = psid_erase(entry, grouped(TEST_PSID, " "));
    EXPECT_EQ(finished(r).status_text, "ATA Example SSD 870 erased.");
    EXPECT_FALSE(std::filesystem::exists(pc.bindings_folder()));
    EXPECT_EQ(pc.listed(1).state.kind, DriveState::ReadyToSetUp);
}

// ---- Key details -------------------------------------------------------------

TEST(KeyDetails, WhatTheKeyReports) {
    struct Case {
        const char* what;
        std::optional<std::string> pin;
        std::function<void(emu::ctap::KeyProfile&)> profile;
        std::function<void(emu::ctap::SecurityKey&)> knobs;
        bool hmac_secret;
        std::optional<bool> client_pin;
        std::optional<std::int32_t> retries;
        std::optional<bool> fingerprint;
        std::optional<std::string> firmware;
    };
    const Case cases[] = {
        {"a key with a PIN", TEST_PIN, [](auto&) {}, [](auto&) {}, true, true, 8, std::nullopt, std::nullopt},
        {"no PIN, no hmac-secret", std::nullopt,
         [](emu::ctap::KeyProfile& p) { p.extensions = {"credProtect", "hmac-secret-v2"}; }, [](auto&) {}, false,
         false, std::nullopt, std::nullopt, std::nullopt},
        {"a fingerprint and firmware", TEST_PIN,
         [](emu::ctap::KeyProfile& p) {
             p.builtin_uv = true;
             p.options = {{"rk", true}, {"up", true}, {"uv", true}, {"clientPin", true}, {"pinUvAuthToken", true}};
             p.extensions = {"credProtect", "hmac-secret"};
             p.firmware_version = 0x050102;
         },
         [](auto&) {}, true, true, 8, true, "5.1.2  (0x50102)"},
        {"the retry counter refused", TEST_PIN, [](auto&) {},
         [](emu::ctap::SecurityKey& k) {
             k.knobs().next_status_command = 0x06;  // authenticatorClientPIN
             k.knobs().next_status = 0x01;
         },
         true, true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedComputer pc;
        emu::ctap::KeyProfile profile;
        c.profile(profile);
        auto key = pc.plug_key(c.pin, profile);
        c.knobs(*key);
        ProgressText progress;
        progress.set("Reading the key\u2026");
        auto r = run_key_details(progress);
        const auto& done = finished(r);
        EXPECT_EQ(done.status_text, "Key: Emulated FIDO2 Key");
        EXPECT_FALSE(done.rescan);
        EXPECT_EQ(progress.get(), "Reading the key\u2026");
        ASSERT_TRUE(done.next_dialog);
        const auto& info = std::get<DialogState::KeyDetails>(done.next_dialog->value).info;
        EXPECT_EQ(info.product, "Emulated FIDO2 Key");
        EXPECT_EQ(info.versions, (std::vector<std::string>{"FIDO_2_0", "FIDO_2_1"}));
        EXPECT_EQ(info.hmac_secret, c.hmac_secret);
        EXPECT_EQ(info.client_pin, c.client_pin);
        EXPECT_EQ(info.pin_retries, c.retries);
        EXPECT_EQ(info.fingerprint, c.fingerprint);
        EXPECT_EQ(info.firmware, c.firmware);
    }
}

TEST(KeyDetails, NoKeyPluggedIn) {
    EmulatedComputer pc;
    pc.unplug_key();
    ProgressText progress;
    EXPECT_THAT(failure(run_key_details(progress)), StartsWith("No security key found."));
}

}  // namespace
}  // namespace kv
