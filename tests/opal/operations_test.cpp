#include <gtest/gtest.h>

#include "disk/fake_device.hpp"
#include "opal/fake_drive.hpp"
#include "opal/mod.hpp"

namespace kv {
namespace {

using test::FakeClock;
using test::FakeDrive;
using test::LogCapture;
using test::status_reply;
using test::sync_session_reply;

Bytes hex(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(parse_hex(text, out)) << text;
    return out;
}

Bytes uid_bytes(const Uid& uid) { return Bytes(uid.begin(), uid.end()); }

// The invoking and method identifiers of a sent method call.
std::pair<Bytes, Bytes> invoked(const test::SentCommand& s) {
    auto t = *decode_tokens(s.payload());
    return {t.at(1).bytes, t.at(2).bytes};
}

const std::string MSID = "MSID-factory-0123456789abcdef";
const DrivePassword PASSWORD = SecretBytes::from(std::string_view("drive-password"));

Bytes msid_reply() {
    Bytes results = hex("F0 F2 03");
    push_bytes_atom(results, as_bytes(MSID));
    results.push_back(0xF3);
    results.push_back(0xF1);
    return status_reply(0, results);
}

struct OpsTest : ::testing::Test {
    FakeClock clock;
    FakeDrive drive;
    OpalDevice device = test::make_opal_device(drive);
    void script(std::initializer_list<Bytes> replies) {
        for (const auto& r : replies) drive.replies.push_back(r);
    }
    Bytes session() { return sync_session_reply(1, 42); }
    std::vector<test::SentCommand> methods() { return drive.method_sends(); }
};

TEST_F(OpsTest, ReadMsidTakesNamedColumnThreeAndHidesItFromTheLog) {
    LogCapture log;
    script({session(), msid_reply()});
    auto msid = read_msid(device);
    ASSERT_TRUE(msid) << msid.error().full();
    EXPECT_EQ(msid->view(), MSID);
    auto m = methods();
    ASSERT_EQ(m.size(), 2u);
    Bytes get;
    begin_method_call(get, UID_C_PIN_MSID, METHOD_GET);
    get.insert(get.end(), {0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1});
    end_method_call(get);
    EXPECT_EQ(m[1].payload(), get);
    EXPECT_EQ(m[1].tsn(), 42u);
    EXPECT_EQ(drive.end_of_sessions(), 1);
    EXPECT_NE(log.text().find("<- [ [ { 3 <29 bytes> } ] ] EOD [ 0 0 0 ] "), std::string::npos) << log.text();
}

TEST_F(OpsTest, ReadMsidFallbacksAndErrors) {
    struct Case {
        Bytes session_reply, get_reply;
        const char* msid;   // expected value, or nullptr
        const char* error;  // expected error
    } cases[] = {
        {sync_session_reply(1, 2), status_reply(0, hex("F0 F2 03 05 F3 A3 61 62 63 F1")), "abc", nullptr},
        {sync_session_reply(1, 2), status_reply(0, hex("F0 F2 A1 03 A2 78 79 F3 F1")), "xy", nullptr},
        {sync_session_reply(1, 2), status_reply(0, hex("F0 F2 04 A1 7A F3 F2 03 A2 61 62 F3 F1")), "ab", nullptr},
        {sync_session_reply(1, 2), status_reply(0, hex("F0 A0 F1")), "", nullptr},
        {sync_session_reply(1, 2), status_reply(0, hex("F0 A1 7A F2 03 05 F3 F2 03 A2 61 62 F3 F1")), "z", nullptr},
        {sync_session_reply(1, 2), status_reply(0, hex("F0 05 F1")), nullptr, "The drive did not return its MSID."},
        {sync_session_reply(1, 2), status_reply(1),
         nullptr, "Reading the factory password (MSID): Drive returned NOT_AUTHORIZED (0x01) \xE2\x80\x94 wrong password or not allowed"},
        {sync_session_reply(1, 2), hex("FA"), nullptr, "Reading the factory password (MSID): The drive closed the session."},
        {test::start_session_status(5), Bytes{}, nullptr, "Opening an anonymous Admin SP session: Drive returned SP_DISABLED (0x05)"},
    };
    for (const auto& c : cases) {
        FakeDrive d;
        auto dev = test::make_opal_device(d);
        d.replies = {c.session_reply, c.get_reply};
        auto msid = read_msid(dev);
        if (c.msid) {
            ASSERT_TRUE(msid) << msid.error().full();
            EXPECT_EQ(msid->view(), c.msid);
        } else {
            ASSERT_FALSE(msid);
            EXPECT_EQ(msid.error().full(), c.error);
        }
    }
}

TEST_F(OpsTest, CheckSidEqualsMsid) {
    struct Case {
        Bytes sid_reply;
        std::optional<bool> result;
        const char* error;
    } cases[] = {
        {sync_session_reply(1, 3), true, nullptr},
        {test::start_session_status(1), false, nullptr},
        {test::start_session_status(0x12), std::nullopt,
         "Checking the owner password (SID = MSID?): Drive returned AUTHORITY_LOCKED_OUT (0x12) \xE2\x80\x94 too many "
         "failed attempts; power-cycle the drive (unplug it) and try again"},
    };
    for (const auto& c : cases) {
        FakeDrive d;
        auto dev = test::make_opal_device(d);
        d.replies = {session(), msid_reply(), c.sid_reply};
        auto r = check_sid_equals_msid(dev);
        if (c.result) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.error);
        }
        // The SID sign-in carries the MSID as its host challenge.
        auto start = *decode_tokens(d.method_sends().back().payload());
        EXPECT_EQ(start.at(9).bytes, Bytes(MSID.begin(), MSID.end()));
    }
}

TEST_F(OpsTest, TakeOwnershipSetsTheOwnerPasswordAndActivates) {
    script({session(), msid_reply(), session(), status_reply(0), status_reply(0)});
    auto msid = take_ownership(device, PASSWORD);
    ASSERT_TRUE(msid) << msid.error().full();
    EXPECT_EQ(msid->view(), MSID);
    auto m = methods();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(invoked(m[3]), std::pair(uid_bytes(UID_C_PIN_SID), uid_bytes(METHOD_SET)));
    EXPECT_EQ(invoked(m[4]), std::pair(uid_bytes(UID_LOCKING_SP), uid_bytes(METHOD_ACTIVATE)));
    Bytes activate;
    begin_method_call(activate, UID_LOCKING_SP, METHOD_ACTIVATE);
    end_method_call(activate);
    EXPECT_EQ(m[4].payload(), activate);
    EXPECT_EQ(drive.end_of_sessions(), 2);
}

TEST_F(OpsTest, TakeOwnershipErrors) {
    struct Case {
        std::vector<Bytes> replies;
        const char* error;
        int end_of_sessions;
    } cases[] = {
        {{sync_session_reply(1, 2), msid_reply(), test::start_session_status(1)}, ALREADY_OWNED_MESSAGE, 1},
        {{sync_session_reply(1, 2), msid_reply(), test::start_session_status(0x3F)},
         "Signing in as the drive owner (SID): Drive returned FAIL (0x3F)", 1},
        {{sync_session_reply(1, 2), msid_reply(), sync_session_reply(1, 3), status_reply(0x3F)},
         "Setting the drive owner password: Drive returned FAIL (0x3F)", 2},
        {{sync_session_reply(1, 2), msid_reply(), sync_session_reply(1, 3), status_reply(0), status_reply(6)},
         "Activating the Locking SP: Drive returned SP_FROZEN (0x06)", 2},
        {{sync_session_reply(1, 2), status_reply(0, hex("F0 F1"))},
         "Reading the factory password (MSID): The drive did not return its MSID.", 1},
    };
    for (const auto& c : cases) {
        FakeDrive d;
        auto dev = test::make_opal_device(d);
        d.replies.assign(c.replies.begin(), c.replies.end());
        auto r = take_ownership(dev, PASSWORD);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), c.error);
        EXPECT_EQ(d.end_of_sessions(), c.end_of_sessions) << c.error;
    }
}

TEST_F(OpsTest, FixAdmin1Password) {
    script({session()});
    ASSERT_TRUE(fix_admin1_password(device, PASSWORD, SecretBytes::from(MSID)));
    EXPECT_EQ(methods().size(), 1u);  // nothing after the first session
    EXPECT_EQ(drive.end_of_sessions(), 1);

    FakeDrive d;
    auto dev = test::make_opal_device(d);
    d.replies = {test::start_session_status(1), sync_session_reply(1, 2), status_reply(0)};
    ASSERT_TRUE(fix_admin1_password(dev, PASSWORD, SecretBytes::from(MSID)));
    auto m = d.method_sends();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(decode_tokens(m[1].payload())->at(9).bytes, Bytes(MSID.begin(), MSID.end()));
    EXPECT_EQ(invoked(m[2]).first, uid_bytes(UID_C_PIN_ADMIN1));

    FakeDrive e;
    auto dev2 = test::make_opal_device(e);
    e.replies = {test::start_session_status(0x12)};
    auto r = fix_admin1_password(dev2, PASSWORD, SecretBytes::from(MSID));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().contexts().empty());
}

TEST_F(OpsTest, EnableLockingToleratesRefusedLockOnResetAndMbrControl) {
    script({session(), status_reply(0), status_reply(0x0C), status_reply(0x3F)});
    ASSERT_TRUE(enable_global_range_locking(device, PASSWORD));
    auto m = methods();
    ASSERT_EQ(m.size(), 4u);
    Bytes lock_on_reset;
    begin_method_call(lock_on_reset, UID_LOCKING_GLOBAL_RANGE, METHOD_SET);
    lock_on_reset.insert(lock_on_reset.end(), {0xF2, 0x01, 0xF0, 0xF2, 0x09, 0xF0, 0x00, 0xF1, 0xF3, 0xF1, 0xF3});
    end_method_call(lock_on_reset);
    EXPECT_EQ(m[2].payload(), lock_on_reset);
    EXPECT_EQ(invoked(m[3]).first, uid_bytes(UID_MBR_CONTROL));
    EXPECT_EQ(drive.end_of_sessions(), 1);

    FakeDrive d;
    auto dev = test::make_opal_device(d);
    d.replies = {sync_session_reply(1, 2), status_reply(0x3F)};
    auto r = enable_global_range_locking(dev, PASSWORD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Turning on locking: Drive returned FAIL (0x3F)");
}

TEST_F(OpsTest, UnlockSetsMbrDoneOnlyWhenShadowingIsOn) {
    for (bool mbr_enabled : {false, true}) {
        FakeDrive d;
        Level0Discovery discovery;
        discovery.mbr_enabled = mbr_enabled;
        auto dev = test::make_opal_device(d, 0x1004, discovery);
        d.replies = {sync_session_reply(1, 2), status_reply(0), status_reply(0x3F)};
        ASSERT_TRUE(unlock_global_range(dev, PASSWORD));
        auto m = d.method_sends();
        ASSERT_EQ(m.size(), mbr_enabled ? 3u : 2u);
        if (mbr_enabled) {
            EXPECT_EQ(invoked(m[2]).first, uid_bytes(UID_MBR_CONTROL));
        }
    }
}

TEST_F(OpsTest, WrongPasswordReachesTheCallerBare) {
    using Op = std::function<Status(OpalDevice&)>;
    std::vector<std::pair<const char*, Op>> ops = {
        {"lock", [](OpalDevice& d) { return lock_global_range(d, PASSWORD); }},
        {"unlock", [](OpalDevice& d) { return unlock_global_range(d, PASSWORD); }},
        {"verify", [](OpalDevice& d) { return verify_admin1_password(d, PASSWORD); }},
        {"mbr", [](OpalDevice& d) { return set_mbr_control(d, PASSWORD, true); }},
        {"enable", [](OpalDevice& d) { return enable_global_range_locking(d, PASSWORD); }},
    };
    for (auto& [name, op] : ops) {
        for (std::uint64_t status : {STATUS_NOT_AUTHORIZED, STATUS_AUTHORITY_LOCKED_OUT}) {
            FakeDrive d;
            auto dev = test::make_opal_device(d);
            d.replies = {test::start_session_status(status)};
            auto r = op(dev);
            ASSERT_FALSE(r) << name;
            if (status == STATUS_NOT_AUTHORIZED) {
                EXPECT_EQ(r.error().full(), format_opal_status(1)) << name;
            } else {
                EXPECT_EQ(r.error().full(), "Signing in to the Locking SP as Admin1: " + format_opal_status(0x12)) << name;
            }
        }
    }
    FakeDrive d;
    auto dev = test::make_opal_device(d);
    d.replies = {session(), msid_reply(), test::start_session_status(1)};
    auto r = reset_sid_to_msid(dev, PASSWORD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), format_opal_status(1));
}

TEST_F(OpsTest, RangeAndMbrSets) {
    struct Case {
        const char* name;
        std::function<Status(OpalDevice&)> op;
        std::vector<ColumnValue> columns;
        Uid row;
        const char* error_context;  // nullptr: bare
    } cases[] = {
        {"lock", [](OpalDevice& d) { return lock_global_range(d, PASSWORD); }, LOCK_COLUMNS, UID_LOCKING_GLOBAL_RANGE, nullptr},
        {"unlock", [](OpalDevice& d) { return unlock_global_range(d, PASSWORD); }, UNLOCK_COLUMNS, UID_LOCKING_GLOBAL_RANGE, nullptr},
        {"mbr on", [](OpalDevice& d) { return set_mbr_control(d, PASSWORD, true); }, {{1, 1}, {2, 1}}, UID_MBR_CONTROL,
         "Changing the shadow MBR settings"},
        {"mbr off", [](OpalDevice& d) { return set_mbr_control(d, PASSWORD, false); }, MBR_OFF_COLUMNS, UID_MBR_CONTROL,
         "Changing the shadow MBR settings"},
    };
    for (const auto& c : cases) {
        for (std::uint64_t status : {0ull, 0x3Full}) {
            FakeDrive d;
            auto dev = test::make_opal_device(d);
            d.replies = {sync_session_reply(1, 2), status_reply(status)};
            auto r = c.op(dev);
            auto m = d.method_sends();
            ASSERT_EQ(m.size(), 2u) << c.name;
            Bytes expected;
            begin_method_call(expected, c.row, METHOD_SET);
            expected.insert(expected.end(), {0xF2, 0x01, 0xF0});
            for (auto cv : c.columns) {
                expected.push_back(0xF2);
                push_uint_atom(expected, cv.column);
                push_uint_atom(expected, cv.value);
                expected.push_back(0xF3);
            }
            expected.insert(expected.end(), {0xF1, 0xF3});
            end_method_call(expected);
            EXPECT_EQ(m[1].payload(), expected) << c.name;
            EXPECT_EQ(d.end_of_sessions(), 1) << c.name;
            if (status == 0) {
                EXPECT_TRUE(r) << c.name;
            } else {
                ASSERT_FALSE(r);
                std::string want = c.error_context ? std::string(c.error_context) + ": " : "";
                EXPECT_EQ(r.error().full(), want + format_opal_status(0x3F)) << c.name;
            }
        }
    }
}

TEST_F(OpsTest, RevertLockingSp) {
    for (std::uint64_t status : {0ull, 1ull}) {
        FakeDrive d;
        auto dev = test::make_opal_device(d);
        d.replies = {sync_session_reply(1, 2), status_reply(status)};
        {
            auto session = open_admin1_session(dev, PASSWORD);
            ASSERT_TRUE(session);
            EXPECT_EQ(revert_locking_sp(*session), status == 0);
            EXPECT_EQ(session->is_open(), status != 0);
        }
        Bytes expected;
        begin_method_call(expected, UID_THIS_SP, METHOD_REVERT_SP);
        expected.insert(expected.end(), {0xF2, 0x83, 0x06, 0x00, 0x00, 0x01, 0xF3});
        end_method_call(expected);
        EXPECT_EQ(d.method_sends()[1].payload(), expected);
        EXPECT_EQ(d.end_of_sessions(), status == 0 ? 0 : 1);
    }
}

TEST_F(OpsTest, DisableLockingAndResetSid) {
    script({session(), status_reply(0), status_reply(0x3F)});
    {
        auto s = open_admin1_session(device, PASSWORD);
        ASSERT_TRUE(s);
        ASSERT_TRUE(disable_global_range_locking(*s));
        drive.replies.push_back(status_reply(0x3F));
        auto r = disable_global_range_locking(*s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Turning off locking: " + format_opal_status(0x3F));
    }
    FakeDrive d;
    auto dev = test::make_opal_device(d);
    d.replies = {session(), msid_reply(), session(), status_reply(0)};
    ASSERT_TRUE(reset_sid_to_msid(dev, PASSWORD));
    auto m = d.method_sends();
    ASSERT_EQ(m.size(), 4u);
    auto set = *decode_tokens(m[3].payload());
    EXPECT_EQ(set.at(1).bytes, uid_bytes(UID_C_PIN_SID));
    EXPECT_EQ(set.at(9).bytes, Bytes(MSID.begin(), MSID.end()));
}

TEST_F(OpsTest, RevertAdminSp) {
    struct Case {
        Uid authority;
        std::uint64_t status;
        const char* error;
        int end_of_sessions;
    } cases[] = {
        {UID_AUTHORITY_PSID, 0, nullptr, 0},
        {UID_AUTHORITY_PSID, 0x3F, "PSID revert: Drive returned FAIL (0x3F)", 1},
        {UID_AUTHORITY_SID, 0, nullptr, 0},
        {UID_AUTHORITY_SID, 1, "Revert: Drive returned NOT_AUTHORIZED (0x01) \xE2\x80\x94 wrong password or not allowed", 1},
    };
    for (const auto& c : cases) {
        FakeDrive d;
        auto dev = test::make_opal_device(d);
        d.replies = {sync_session_reply(1, 2), status_reply(c.status)};
        auto r = revert_admin_sp(dev, c.authority, as_bytes("PSIDPSIDPSIDPSIDPSIDPSIDPSIDPSID"));
        if (!c.error) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.error);
        }
        EXPECT_EQ(invoked(d.method_sends()[1]), std::pair(uid_bytes(UID_ADMIN_SP), uid_bytes(METHOD_REVERT)));
        EXPECT_EQ(d.end_of_sessions(), c.end_of_sessions);
    }
    FakeDrive d;
    auto dev = test::make_opal_device(d);
    d.replies = {test::start_session_status(1)};
    auto r = revert_admin_sp(dev, UID_AUTHORITY_PSID, as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), format_opal_status(1));
}

}  // namespace
}  // namespace kv
