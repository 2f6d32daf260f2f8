#include <gtest/gtest.h>

#include "opal/fake_drive.hpp"
#include "opal/session.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeDrive;
using test::LogCapture;

Bytes hex(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(parse_hex(text, out)) << text;
    return out;
}

Bytes stack_reset_answer(std::uint16_t available, std::uint32_t result) {
    Bytes b(512, 0);
    store_be16(&b[10], available);
    store_be32(&b[12], result);
    return b;
}

TEST(ComPacket, HeadersPaddingAndBlocks) {
    struct Case {
        std::size_t payload;
        std::uint32_t compacket, packet;
        std::size_t sent;
    } cases[] = {{27, 64, 40, 512}, {28, 64, 40, 512}, {457, 496, 472, 1024}, {0, 36, 12, 512}};
    for (const auto& c : cases) {
        FakeClock clock;
        FakeDrive drive;
        drive.replies.push_back(test::status_reply(0));
        Bytes payload(c.payload, 0x01);
        ASSERT_TRUE(exchange_com_packet(drive, 0x07FE, 7, 9, payload, 2048));
        ASSERT_EQ(drive.sent.size(), 1u);
        const Bytes& d = drive.sent[0].data;
        EXPECT_EQ(drive.sent[0].protocol, 1);
        EXPECT_EQ(drive.sent[0].comid, 0x07FE);
        ASSERT_EQ(d.size(), c.sent) << c.payload;
        EXPECT_EQ(load_be16(&d[4]), 0x07FE);
        EXPECT_EQ(load_be32(&d[16]), c.compacket);
        EXPECT_EQ(load_be32(&d[20]), 7u);
        EXPECT_EQ(load_be32(&d[24]), 9u);
        EXPECT_EQ(load_be32(&d[40]), c.packet);
        EXPECT_EQ(load_be32(&d[52]), c.payload);
        EXPECT_EQ(drive.sent[0].payload(), payload);
        for (std::size_t i = 56 + c.payload; i < d.size(); ++i) ASSERT_EQ(d[i], 0) << i;
        for (std::size_t i : {0, 1, 2, 3, 6, 7, 8, 12, 28, 32, 34, 36, 44, 50}) ASSERT_EQ(d[i], 0) << i;
        EXPECT_EQ(drive.receive_lengths, std::vector<std::size_t>{2048});
    }
}

TEST(ComPacket, LogsBothDirections) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    drive.replies.push_back(hex("F0 81 40 F1 F9 F0 00 00 00 F1"));
    Bytes payload;
    begin_method_call(payload, UID_THIS_SP, METHOD_REVERT_SP);
    end_method_call(payload);
    auto tokens = exchange_com_packet(drive, 0x1004, 1, 105, payload, 2048);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "-> comid 0x1004 tsn 1 hsn 105: CALL #0000000000000001 #0000000600000011 [ ] EOD [ 0 0 0 ] ",
                               "<- [ 64 ] EOD [ 0 0 0 ] ",
                           }));
}

TEST(ComPacket, UndecodablePayloadIsSentWithoutLogLine) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    drive.replies.push_back(hex("F9 F0 00 F1"));
    ASSERT_TRUE(exchange_com_packet(drive, 1, 0, 0, hex("D0"), 2048));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<- EOD [ 0 ] "});
}

TEST(ComPacket, SendFailureIsLoggedAndReturned) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    drive.fail_send = true;
    auto r = exchange_com_packet(drive, 1, 0, 0, hex("F0 F1"), 2048);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "send refused");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"-> comid 0x0001 tsn 0 hsn 0: [ ] ", "!! send failed: send refused"}));
    EXPECT_EQ(drive.receives, 0);
}

Bytes response(std::uint32_t compacket, std::uint32_t subpacket, std::size_t size, ByteView tokens = {}) {
    Bytes b(size, 0);
    if (size >= 20) store_be32(&b[16], compacket);
    if (size >= 56) store_be32(&b[52], subpacket);
    for (std::size_t i = 0; i < tokens.size() && 56 + i < size; ++i) b[56 + i] = tokens[i];
    return b;
}

TEST(ComPacket, BadResponsesGiveTheirTexts) {
    struct Case {
        Bytes buffer;
        const char* error;
    } cases[] = {
        {Bytes(19, 0), "Response too short"},
        {Bytes{}, "Response too short"},
        {response(36, 0, 40), "Response truncated (ComPacket length 36)"},
        {response(600, 0, 512), "Response truncated (ComPacket length 600)"},
        {response(0xFFFFFFFF, 0, 512), "Response truncated (ComPacket length 4294967295)"},
        {response(0xFFFFFFF0, 0, 512), "Response truncated (ComPacket length 4294967280)"},
        {response(100, 457, 512), "Response truncated (SubPacket length 457)"},
        {response(100, 0xFFFFFFFF, 512), "Response truncated (SubPacket length 4294967295)"},
        {response(100, 0xFFFFFFD0, 512), "Response truncated (SubPacket length 4294967248)"},
        {response(100, 2, 512, hex("D0 10")), "truncated atom (16 bytes at offset 0)"},
        {response(100, 1, 512, hex("E2")), "truncated long atom"},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        FakeDrive drive;
        drive.raw.push_back(c.buffer);
        auto r = exchange_com_packet(drive, 1, 0, 0, hex("F0 F1"), 2048);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().full(), c.error);
    }
}

TEST(ComPacket, PollsUntilTheDriveAnswersWithWidenedWaits) {
    FakeClock clock;
    FakeDrive drive;
    drive.replies.push_back(test::status_reply(0));
    drive.not_ready_polls = 600;
    ASSERT_TRUE(exchange_com_packet(drive, 1, 0, 0, hex("F0 F1"), 2048));
    EXPECT_EQ(drive.sent.size(), 1u);
    EXPECT_EQ(clock.yields, 80);  // 20 ms of 250 µs yields
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.front(), 1ms);
    EXPECT_EQ(clock.sleeps.back(), 20ms);
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 1ms), 480);
}

TEST(ComPacket, GivesUpAfterThirtySeconds) {
    FakeClock clock;
    FakeDrive drive;
    drive.never_answer = true;
    auto r = exchange_com_packet(drive, 1, 0, 0, hex("F0 F1"), 2048);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "The drive did not answer in time.");
    EXPECT_GE(clock.elapsed(), 30s);
    EXPECT_LT(clock.elapsed(), 30s + 40ms);
    EXPECT_EQ(drive.sent.size(), 1u);  // not retried
}

// ---- start_session ----

SessionCredentials admin1(std::string_view password) {
    return SessionCredentials{UID_AUTHORITY_ADMIN1, SecretBytes::from(password)};
}

TEST(StartSession, PayloadAndSyncSession) {
    FakeClock clock;
    FakeDrive drive;
    const std::uint32_t hsn = peek_next_host_session_number();
    drive.replies.push_back(test::sync_session_reply(hsn, 0x10000007));
    auto credentials = admin1("pw");
    auto session = start_session(drive, 0x07FE, UID_LOCKING_SP, &credentials, 4096);
    ASSERT_TRUE(session) << session.error().full();
    EXPECT_EQ(session->tsn(), 0x10000007u);
    EXPECT_EQ(session->hsn(), hsn);
    EXPECT_EQ(session->comid(), 0x07FE);
    EXPECT_EQ(session->receive_size(), 4096u);
    EXPECT_TRUE(session->is_open());
    Bytes expected;
    begin_method_call(expected, UID_SESSION_MANAGER, METHOD_START_SESSION);
    push_uint_atom(expected, hsn);
    expected.insert(expected.end(), {0xA8, 0, 0, 2, 5, 0, 0, 0, 2, 0x01, 0xF2, 0x00, 0xA2, 'p', 'w', 0xF3, 0xF2, 0x03,
                                     0xA8, 0, 0, 0, 9, 0, 1, 0, 1, 0xF3});
    end_method_call(expected);
    EXPECT_EQ(drive.sent[0].payload(), expected);
    EXPECT_EQ(drive.sent[0].tsn(), 0u);
    EXPECT_EQ(drive.sent[0].hsn(), 0u);
    EXPECT_EQ(drive.receive_lengths, std::vector<std::size_t>{2048});  // StartSession itself uses 2048
}

TEST(StartSession, AnonymousPayloadHasNoNamedParameters) {
    FakeClock clock;
    FakeDrive drive;
    const std::uint32_t hsn = peek_next_host_session_number();
    drive.replies.push_back(test::sync_session_reply(hsn, 1));
    ASSERT_TRUE(start_session(drive, 1, UID_ADMIN_SP, nullptr));
    Bytes expected;
    begin_method_call(expected, UID_SESSION_MANAGER, METHOD_START_SESSION);
    push_uint_atom(expected, hsn);
    expected.insert(expected.end(), {0xA8, 0, 0, 2, 5, 0, 0, 0, 1, 0x01});
    end_method_call(expected);
    EXPECT_EQ(drive.sent[0].payload(), expected);
}

TEST(StartSession, FirstSessionsOfTheProcessSend105And106) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            FakeClock clock;
            FakeDrive drive;
            drive.replies.push_back(test::start_session_status(STATUS_NOT_AUTHORIZED));
            drive.replies.push_back(test::sync_session_reply(106, 1));
            bool first_failed = !start_session(drive, 1, UID_ADMIN_SP, nullptr);
            bool second_ok = start_session(drive, 1, UID_ADMIN_SP, nullptr).has_value();
            auto hsn_of = [&](int i) { return decode_tokens(drive.method_sends()[i].payload())->at(4).uint_value; };
            std::exit(first_failed && second_ok && hsn_of(0) == 105 && hsn_of(1) == 106 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StartSession, SpBusyIsRetriedEverySecondWithTheSamePayload) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    for (int i = 0; i < 3; ++i) drive.replies.push_back(test::start_session_status(STATUS_SP_BUSY));
    drive.replies.push_back(test::sync_session_reply(5, 6));
    auto session = start_session(drive, 1, UID_ADMIN_SP, nullptr);
    ASSERT_TRUE(session);
    auto sends = drive.method_sends();
    ASSERT_EQ(sends.size(), 4u);
    for (const auto& s : sends) EXPECT_EQ(s.payload(), sends[0].payload());
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 1000ms), 3);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   SP_BUSY: waiting for the drive's other session to end"), 3);
}

TEST(StartSession, LongSpBusyResetsTheStackOnce) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    for (int i = 0; i < 21; ++i) drive.replies.push_back(test::start_session_status(STATUS_SP_BUSY));
    drive.replies.push_back(test::sync_session_reply(5, 6));
    drive.reset_answers.push_back(stack_reset_answer(0, 0));
    drive.reset_answers.push_back(stack_reset_answer(4, 0));
    auto session = start_session(drive, 0x07FE, UID_ADMIN_SP, nullptr);
    ASSERT_TRUE(session) << session.error().full();
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   SP_BUSY: waiting for the drive's other session to end"), 20);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "   STACK_RESET done, starting the session again"), 1);
    // The reset request: ComID, extension 0, request code 2.
    auto reset = std::find_if(drive.sent.begin(), drive.sent.end(), [](auto& s) { return s.protocol == 2; });
    ASSERT_NE(reset, drive.sent.end());
    EXPECT_EQ(reset->comid, 0x07FE);
    Bytes expected(512, 0);
    expected[0] = 0x07;
    expected[1] = 0xFE;
    expected[7] = 2;
    EXPECT_EQ(reset->data, expected);
}

TEST(StartSession, InvalidParameterResetsAtOnceAndOnlyOnce) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    drive.replies.push_back(test::start_session_status(STATUS_INVALID_PARAMETER));
    drive.replies.push_back(test::start_session_status(STATUS_INVALID_PARAMETER));
    drive.reset_answers.push_back(stack_reset_answer(4, 0));
    auto session = start_session(drive, 1, UID_ADMIN_SP, nullptr);
    ASSERT_FALSE(session);
    ASSERT_NE(session.error().find<OpalStatus>(), nullptr);
    EXPECT_EQ(session.error().find<OpalStatus>()->code(), 12u);
    EXPECT_TRUE(session.error().contexts().empty());
    EXPECT_EQ(std::count_if(drive.sent.begin(), drive.sent.end(), [](auto& s) { return s.protocol == 2; }), 1);
    EXPECT_EQ(drive.method_sends().size(), 2u);
}

TEST(StartSession, FailedStackResetIsLoggedAndTheStatusReturned) {
    struct Case {
        std::deque<Bytes> answers;
        const char* line;
    } cases[] = {
        {{}, "   STACK_RESET failed: no answer to STACK_RESET"},
        {{stack_reset_answer(4, 7)}, "   STACK_RESET failed: the drive refused STACK_RESET (7)"},
        {{stack_reset_answer(3, 0)}, "   STACK_RESET failed: no answer to STACK_RESET"},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        LogCapture log;
        FakeDrive drive;
        drive.replies.push_back(test::start_session_status(STATUS_INVALID_PARAMETER));
        drive.reset_answers = c.answers;
        auto session = start_session(drive, 1, UID_ADMIN_SP, nullptr);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().full(), format_opal_status(12));
        auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.line;
        EXPECT_EQ(drive.method_sends().size(), 1u);
    }
}

TEST(StartSession, StackResetWaitsFiveSecondsPollingEvery20ms) {
    FakeClock clock;
    FakeDrive drive;
    drive.replies.push_back(test::start_session_status(STATUS_INVALID_PARAMETER));
    ASSERT_FALSE(start_session(drive, 1, UID_ADMIN_SP, nullptr));
    auto polls = std::count(clock.sleeps.begin(), clock.sleeps.end(), 20ms);
    EXPECT_GE(polls, 250);
    EXPECT_LE(polls, 251);
}

TEST(StartSession, MalformedSyncSession) {
    struct Case {
        const char* results;
    } cases[] = {{"F8 A8 00000000000000FF A8 000000000000FF03 F0 81 69 F1"}, {"05 06"}, {"F0 A1 00 05 F1"}};
    for (const auto& c : cases) {
        FakeClock clock;
        FakeDrive drive;
        Bytes reply = hex(c.results);
        reply.insert(reply.end(), {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
        drive.replies.push_back(reply);
        auto session = start_session(drive, 1, UID_ADMIN_SP, nullptr);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().full(), "Malformed SyncSession from the drive");
    }
}

// ---- Sessions in use ----

OpalSession open_session(FakeDrive& drive) {
    drive.replies.push_back(test::sync_session_reply(1, 77));
    return std::move(*start_session(drive, 0x1004, UID_LOCKING_SP, nullptr));
}

TEST(Session, EndOfSessionOnReleaseAndOnlyOnce) {
    FakeClock clock;
    FakeDrive drive;
    {
        auto session = open_session(drive);
        close_session(session);
        EXPECT_FALSE(session.is_open());
        close_session(session);
    }
    EXPECT_EQ(drive.end_of_sessions(), 1);
    const auto& eos = drive.sent.back();
    EXPECT_EQ(eos.tsn(), 77u);
    EXPECT_EQ(eos.hsn(), 1u);
    EXPECT_EQ(eos.data.size(), 512u);
    { auto released = open_session(drive); }
    EXPECT_EQ(drive.end_of_sessions(), 2);
}

TEST(Session, MovedFromSessionSendsNothing) {
    FakeClock clock;
    FakeDrive drive;
    {
        auto a = open_session(drive);
        OpalSession b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_TRUE(b.is_open());
    }
    EXPECT_EQ(drive.end_of_sessions(), 1);
}

TEST(Session, DriveClosedSessionIsNeverUsedAgain) {
    FakeClock clock;
    FakeDrive drive;
    auto session = open_session(drive);
    drive.replies.push_back(hex("FA"));
    auto r = set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, {{7, 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "The drive closed the session.");
    EXPECT_FALSE(session.is_open());
    const auto sends = drive.sent.size();
    auto again = set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, {{7, 1}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "The drive closed the session.");
    close_session(session);
    EXPECT_EQ(drive.sent.size(), sends);
}

TEST(Session, SetUintColumnsBytes) {
    FakeClock clock;
    FakeDrive drive;
    auto session = open_session(drive);
    drive.replies.push_back(test::status_reply(0));
    ASSERT_TRUE(set_uint_columns(session, UID_LOCKING_GLOBAL_RANGE, {{7, 0}, {8, 0}}));
    Bytes expected;
    begin_method_call(expected, UID_LOCKING_GLOBAL_RANGE, METHOD_SET);
    expected.pop_back();  // the F0 of begin_method_call is the first byte below
    Bytes params = hex("F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1");
    expected.insert(expected.end(), params.begin(), params.end());
    EXPECT_EQ(drive.sent.back().payload(), expected);
    EXPECT_EQ(drive.sent.back().tsn(), 77u);
}

TEST(Session, SetStatusBecomesOpalStatus) {
    FakeClock clock;
    FakeDrive drive;
    auto session = open_session(drive);
    drive.replies.push_back(test::status_reply(1));
    auto r = set_pin_column(session, UID_C_PIN_SID, as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_not_authorized(r.error()));
    EXPECT_TRUE(r.error().contexts().empty());
}

TEST(Session, PasswordsNeverReachTheLog) {
    FakeClock clock;
    LogCapture log;
    FakeDrive drive;
    const std::string password = "hunter22";  // 8 bytes, the size of an identifier
    drive.replies.push_back(test::sync_session_reply(1, 2));
    auto credentials = SessionCredentials{UID_AUTHORITY_SID, SecretBytes::from(password)};
    auto session = start_session(drive, 1, UID_ADMIN_SP, &credentials);
    ASSERT_TRUE(session);
    drive.replies.push_back(test::status_reply(0));
    ASSERT_TRUE(set_pin_column(*session, UID_C_PIN_SID, as_bytes(password)));
    const std::string text = log.text();
    EXPECT_EQ(text.find(to_hex_upper(as_bytes(password))), std::string::npos) << text;
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find("{ 0 <8 bytes> } { 3 #0000000900000006 }"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("[ { 1 [ { 3 <8 bytes> } ] } ]"), std::string::npos) << lines[2];
    // An 8-byte identifier elsewhere still shows in full.
    EXPECT_NE(lines[2].find("#0000000B00000001"), std::string::npos);
}

}  // namespace
}  // namespace kv
