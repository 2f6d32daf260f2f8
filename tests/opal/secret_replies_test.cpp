// A reply that carries the MSID leaves no copy of it in freed memory, on the
// success path and on every way a malformed or refused reply ends.
#include <gtest/gtest.h>

#include "disk/fake_device.hpp"
#include "opal/fake_drive.hpp"
#include "opal/mod.hpp"
#include "opal/session.hpp"
#include "support/heap_spy.hpp"

namespace kv {
namespace {

using test::com_packet_response;
using test::status_reply;
using test::sync_session_reply;

const std::string MSID = "MSID-the-factory-password-0042";

// Answers each receive with the next whole buffer of its script and keeps
// the script itself intact, so that only the client's copies are freed.
class ScriptedDrive final : public DriveTransport {
public:
    explicit ScriptedDrive(std::vector<Bytes> script) : script_(std::move(script)) {}
    Status security_send(std::uint8_t, std::uint16_t, ByteView) override { return {}; }
    Result<Bytes> security_receive(std::uint8_t, std::uint16_t, std::size_t) override {
        if (next_ >= script_.size()) return com_packet_response(Bytes{});
        return script_[next_++];
    }

private:
    std::vector<Bytes> script_;
    std::size_t next_ = 0;
};

Bytes msid_atom() {
    Bytes out;
    push_bytes_atom(out, as_bytes(MSID));
    return out;
}

// [ { 3 MSID } ] EOD [ status 0 0 ]
Bytes msid_reply(std::uint64_t status) {
    Bytes results{0xF0, 0xF2, 0x03};
    Bytes atom = msid_atom();
    results.insert(results.end(), atom.begin(), atom.end());
    results.insert(results.end(), {0xF3, 0xF1});
    return status_reply(status, results);
}

Bytes get_msid_payload() {
    Bytes payload;
    begin_method_call(payload, UID_C_PIN_MSID, METHOD_GET);
    end_method_call(payload);
    return payload;
}

class SecretReplies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::heap_spy::available()) GTEST_SKIP() << "the heap belongs to the address sanitizer";
    }
    test::FakeClock clock;
};

TEST_F(SecretReplies, TheSpySeesAnUnwipedBuffer) {
    auto* leaked = new Bytes(msid_reply(0));
    test::heap_spy::arm(as_bytes(MSID));
    delete leaked;
    EXPECT_EQ(test::heap_spy::disarm(), 1);
}

TEST_F(SecretReplies, MalformedRepliesOfASecretCallAreWiped) {
    const Bytes good = com_packet_response(msid_reply(0));
    Bytes compacket_cut = good;
    store_be32(&compacket_cut[16], 4000);
    Bytes subpacket_cut = good;
    store_be32(&subpacket_cut[52], 3000);
    Bytes atom = msid_atom();
    Bytes bad_atom = {0xF0};
    bad_atom.insert(bad_atom.end(), atom.begin(), atom.end());
    bad_atom.insert(bad_atom.end(), {0xD0, 0x40, 0x01});  // a 64-byte atom cut after one byte
    Bytes closed = {0xFA};
    closed.insert(closed.end(), atom.begin(), atom.end());
    Bytes no_end_of_data = {0xF0};
    no_end_of_data.insert(no_end_of_data.end(), atom.begin(), atom.end());
    no_end_of_data.push_back(0xF1);

    struct Case {
        const char* what;
        Bytes reply;  // whole receive buffer
        std::string error;
    };
    const Case cases[] = {
        {"ComPacket cut", compacket_cut, "Response truncated (ComPacket length 4000)"},
        {"SubPacket cut", subpacket_cut, "Response truncated (SubPacket length 3000)"},
        {"token stream cut", com_packet_response(bad_atom), "truncated atom (64 bytes at offset 33)"},
        {"session ended by the drive", com_packet_response(closed), "The drive closed the session."},
        {"no end of data", com_packet_response(no_end_of_data), "Malformed response from the drive (no end of data)."},
        {"well formed", good, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDrive drive({c.reply});
        OpalSession session(drive, DEFAULT_RECEIVE_SIZE, 7, 105, 0x1004);
        const Bytes payload = get_msid_payload();
        LogMask mask;
        mask.reply_bytes_secret = true;
        test::heap_spy::arm(as_bytes(MSID));
        {
            auto reply = call_session_method(session, payload, &mask);
            EXPECT_EQ(reply ? std::string() : reply.error().full(), c.error);
            if (reply) wipe_tokens(reply->results);  // the caller's part
        }
        session.mark_closed();
        EXPECT_EQ(test::heap_spy::disarm(), 0);
    }
}

TEST_F(SecretReplies, ReadingTheMsidWipesTheReplyWhateverItsStatus) {
    for (std::uint64_t status : {STATUS_SUCCESS, STATUS_NOT_AUTHORIZED, STATUS_FAIL}) {
        SCOPED_TRACE(status);
        ScriptedDrive drive({com_packet_response(sync_session_reply(105, 7)), com_packet_response(msid_reply(status))});
        OpalDevice device = test::make_opal_device(drive);
        test::heap_spy::arm(as_bytes(MSID));
        {
            auto msid = read_msid(device);
            EXPECT_EQ(msid.has_value(), status == STATUS_SUCCESS);
            if (msid) EXPECT_EQ(msid->view(), MSID);
        }
        EXPECT_EQ(test::heap_spy::disarm(), 0);
    }
}

// Through a disk the ComPacket is built in the transfer buffer itself; the
// ones that carried the password (StartSession's host challenge, a Set of
// C_PIN) are wiped before they are freed.
TEST_F(SecretReplies, PasswordsSentThroughADiskLeaveNoCopy) {
    const std::string password = "the-new-admin-password-0042";
    ScriptedDrive drive({com_packet_response(sync_session_reply(105, 7)), com_packet_response(status_reply(0)),
                         com_packet_response(Bytes{0xFA})});
    OpalDevice device = test::make_opal_device(drive);
    test::heap_spy::arm(as_bytes(password));
    {
        SessionCredentials credentials{UID_AUTHORITY_ADMIN1, SecretBytes::from(password)};
        auto session = start_session(*device.disk, device.comid, UID_LOCKING_SP, &credentials);
        ASSERT_TRUE(session) << session.error().full();
        EXPECT_TRUE(set_pin_column(*session, UID_C_PIN_ADMIN1, as_bytes(password)));
        close_session(*session);
    }
    EXPECT_EQ(test::heap_spy::disarm(), 0);
}

}  // namespace
}  // namespace kv
