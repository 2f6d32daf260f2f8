#include <fmt/format.h>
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

const DrivePassword PASSWORD = SecretBytes::from(std::string_view("drive-password"));

void push_property(Bytes& out, std::string_view name, std::uint64_t value) {
    out.push_back(0xF2);
    push_bytes_atom(out, as_bytes(name));
    push_uint_atom(out, value);
    out.push_back(0xF3);
}

struct Props {
    std::optional<std::uint64_t> max_packet, max_token, host_packet;
};

// The drive's properties, then the host properties it accepted.
Bytes properties_reply(const Props& p, std::uint64_t status = 0) {
    Bytes results{0xF0};
    if (p.max_packet) push_property(results, "MaxComPacketSize", *p.max_packet);
    push_property(results, "MaxPacketSize", 2028);
    if (p.max_token) push_property(results, "MaxIndTokenSize", *p.max_token);
    push_property(results, "MaxPackets", 1);
    results.insert(results.end(), {0xF1, 0xF2, 0x00, 0xF0});
    if (p.host_packet) push_property(results, "MaxComPacketSize", *p.host_packet);
    if (p.max_token) push_property(results, "MaxIndTokenSize", 65480);
    results.insert(results.end(), {0xF1, 0xF3});
    return status_reply(status, results);
}

TEST(TransferSizes, Negotiation) {
    struct Case {
        Bytes reply;
        std::size_t buffer, chunk;
    } cases[] = {
        {properties_reply({2048, 1992, std::nullopt}), 2048, 1024},
        {properties_reply({65536, 65480, 65536}), 65536, 61440},
        {properties_reply({16384, 16328, std::nullopt}), 16384, 15360},
        {properties_reply({131072, std::nullopt, std::nullopt}), 65536, 1536},
        {properties_reply({8192, 8136, 4096}), 4096, 3072},
        {properties_reply({1000, 100, std::nullopt}), 2048, 512},
        {properties_reply({std::nullopt, 65480, std::nullopt}), 2048, 1024},
        {properties_reply({65536, 65480, 65536}, 0x3F), 2048, 1024},
        {status_reply(0, Bytes{0xF0, 0xF1}), 2048, 1024},
        {Bytes{0xFA}, 2048, 1024},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        LogCapture log;
        FakeDrive drive;
        auto device = test::make_opal_device(drive);
        drive.replies.push_back(c.reply);
        TransferSizes sizes = negotiate_transfer_sizes(device);
        EXPECT_EQ(sizes.buffer_size, c.buffer);
        EXPECT_EQ(sizes.chunk_size, c.chunk);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fmt::format("properties: buf {} chunk {}", c.buffer, c.chunk));
        ASSERT_EQ(drive.sent.size(), 1u);
        EXPECT_EQ(drive.sent[0].tsn(), 0u);
        EXPECT_EQ(drive.sent[0].hsn(), 0u);
    }
}

TEST(TransferSizes, PropertiesCallBytes) {
    FakeClock clock;
    FakeDrive drive;
    auto device = test::make_opal_device(drive);
    drive.replies.push_back(properties_reply({2048, 1992, std::nullopt}));
    negotiate_transfer_sizes(device);
    Bytes expected;
    begin_method_call(expected, UID_SESSION_MANAGER, METHOD_PROPERTIES);
    expected.insert(expected.end(), {0xF2, 0x00, 0xF0});
    for (auto [name, value] : std::initializer_list<std::pair<std::string_view, std::uint64_t>>{
             {"MaxComPacketSize", 65536}, {"MaxResponseComPacketSize", 65536}, {"MaxPacketSize", 65516},
             {"MaxIndTokenSize", 65480}, {"MaxPackets", 1}, {"MaxSubpackets", 1}, {"MaxMethods", 1}})
        push_property(expected, name, value);
    expected.insert(expected.end(), {0xF1, 0xF3});
    end_method_call(expected);
    EXPECT_EQ(drive.sent[0].payload(), expected);
}

struct SetCall {
    std::uint64_t offset;
    std::size_t length;
};
std::vector<SetCall> table_sets(const FakeDrive& drive) {
    std::vector<SetCall> out;
    for (const auto& s : drive.method_sends()) {
        auto t = *decode_tokens(s.payload());
        if (t.at(1).bytes != Bytes(UID_MBR_TABLE.begin(), UID_MBR_TABLE.end())) continue;
        out.push_back({t.at(6).uint_value, t.at(10).bytes.size()});
    }
    return out;
}

TEST(MbrTable, WriteInChunksWithProgress) {
    FakeClock clock;
    FakeDrive drive;
    auto device = test::make_opal_device(drive);
    drive.replies = {sync_session_reply(1, 2), status_reply(0), status_reply(0), status_reply(0)};
    Bytes data(2500);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    ASSERT_TRUE(write_mbr_table(device, PASSWORD, 0, data, 4096, 1024,
                                [&](std::uint64_t w, std::uint64_t t) { progress.emplace_back(w, t); }));
    auto sets = table_sets(drive);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].offset, 0u);
    EXPECT_EQ(sets[1].offset, 1024u);
    EXPECT_EQ(sets[2].offset, 2048u);
    EXPECT_EQ(sets[2].length, 452u);
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1024, 2500}, {2048, 2500}, {2500, 2500}}));
    Bytes first;
    begin_method_call(first, UID_MBR_TABLE, METHOD_SET);
    first.insert(first.end(), {0xF2, 0x00, 0x00, 0xF3, 0xF2, 0x01});
    push_bytes_atom(first, ByteView(data).first(1024));
    first.push_back(0xF3);
    end_method_call(first);
    EXPECT_EQ(drive.method_sends()[1].payload(), first);
    EXPECT_EQ(drive.end_of_sessions(), 1);
    // The session moves the data with the receive size it was given.
    EXPECT_EQ(drive.receive_lengths.at(2), 4096u);
}

TEST(MbrTable, WriteFailures) {
    FakeClock clock;
    {
        FakeDrive drive;
        auto device = test::make_opal_device(drive);
        drive.replies = {sync_session_reply(1, 2), status_reply(0), status_reply(0x3F)};
        int calls = 0;
        auto r = write_mbr_table(device, PASSWORD, 0x4000000, Bytes(4096, 1), 2048, 1024,
                                 [&](std::uint64_t, std::uint64_t) { ++calls; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Writing the MBR table at offset 67109888: Drive returned FAIL (0x3F)");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(table_sets(drive).size(), 2u);
        EXPECT_EQ(drive.end_of_sessions(), 1);
    }
    {
        FakeDrive drive;
        auto device = test::make_opal_device(drive);
        drive.replies = {test::start_session_status(0x12)};
        auto r = write_mbr_table(device, PASSWORD, 0, Bytes(10, 1), 2048, 1024, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), format_opal_status(0x12));
    }
    {
        FakeDrive drive;
        auto device = test::make_opal_device(drive);
        drive.replies = {sync_session_reply(1, 2)};
        ASSERT_TRUE(write_mbr_table(device, PASSWORD, 0, {}, 2048, 1024, {}));
        EXPECT_EQ(drive.method_sends().size(), 1u);
        EXPECT_EQ(drive.end_of_sessions(), 1);
    }
}

// Answers MBR table Gets from `table`, at most `per_read` bytes each.
void serve_table(FakeDrive& drive, const Bytes& table, std::size_t per_read, std::vector<std::uint64_t>* offsets = nullptr) {
    drive.responder = [&table, per_read, offsets](const test::SentCommand& s) {
        auto t = *decode_tokens(s.payload());
        std::uint64_t start = t.at(7).uint_value, end = t.at(11).uint_value;
        if (offsets) offsets->push_back(start);
        Bytes data;
        for (std::uint64_t i = start; i <= end && i < table.size() && data.size() < per_read; ++i) data.push_back(table[i]);
        Bytes results;
        push_bytes_atom(results, data);
        return status_reply(0, results);
    };
}

OpalSession session_on(FakeDrive& drive) { return OpalSession(drive, 2048, 5, 6, 0x1004); }

TEST(MbrTable, ReadReturnsWhatTheDriveGave) {
    FakeClock clock;
    FakeDrive drive;
    Bytes table(4096);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = std::uint8_t(i);
    serve_table(drive, table, 512);
    auto session = session_on(drive);
    auto got = read_mbr_table(session, 100, 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes(table.begin() + 100, table.begin() + 612));
    Bytes expected;
    begin_method_call(expected, UID_MBR_TABLE, METHOD_GET);
    expected.insert(expected.end(), {0xF0, 0xF2, 0x01, 0x81, 0x64, 0xF3, 0xF2, 0x02, 0x82, 0x04, 0x63, 0xF3, 0xF1});
    end_method_call(expected);
    EXPECT_EQ(drive.sent[0].payload(), expected);

    drive.responder = nullptr;
    drive.replies = {status_reply(0, Bytes{0x05}), status_reply(1)};
    auto none = read_mbr_table(session, 0, 1024);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "The drive returned no data for the MBR table");
    auto refused = read_mbr_table(session, 0, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), format_opal_status(1));
}

// ---- Binding block ----

TEST(BindingBlock, WriteLayoutAndSizes) {
    struct Case {
        std::size_t json;
        std::size_t block;
    } cases[] = {{1012, 1024}, {1013, 2048}, {1, 1024}, {BINDING_JSON_MAX, 263168}};
    for (const auto& c : cases) {
        FakeClock clock;
        FakeDrive drive;
        auto device = test::make_opal_device(drive);
        drive.responder = [](const test::SentCommand& s) {
            return decode_tokens(s.payload())->at(4).kind == Token::Kind::Uint ? sync_session_reply(1, 2) : status_reply(0);
        };
        Bytes json(c.json, '{');
        ASSERT_TRUE(write_binding_block(device, PASSWORD, json));
        Bytes written;
        std::uint64_t expected_offset = BINDING_BLOCK_OFFSET;
        for (const auto& s : drive.method_sends()) {
            auto t = *decode_tokens(s.payload());
            if (t.at(1).bytes != Bytes(UID_MBR_TABLE.begin(), UID_MBR_TABLE.end())) continue;
            EXPECT_EQ(t.at(6).uint_value, expected_offset);
            expected_offset += t.at(10).bytes.size();
            written.insert(written.end(), t.at(10).bytes.begin(), t.at(10).bytes.end());
        }
        ASSERT_EQ(written.size(), c.block) << c.json;
        EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "KELVARET");
        EXPECT_EQ(load_be32(&written[8]), c.json);
        EXPECT_EQ(Bytes(written.begin() + 12, written.begin() + 12 + c.json), json);
        EXPECT_TRUE(std::all_of(written.begin() + 12 + c.json, written.end(), [](auto b) { return b == 0; }));
    }
}

TEST(BindingBlock, WriteRefusals) {
    FakeClock clock;
    FakeDrive drive;
    auto device = test::make_opal_device(drive);
    auto big = write_binding_block(device, PASSWORD, Bytes(BINDING_JSON_MAX + 1, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().full(), "Binding too large");
    EXPECT_TRUE(drive.sent.empty());

    drive.replies = {sync_session_reply(1, 2), status_reply(0x3F)};
    auto refused = write_binding_block(device, PASSWORD, Bytes(10, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(),
              "Writing the binding to the drive: Writing the MBR table at offset 67108864: Drive returned FAIL (0x3F)");
}

Bytes block_of(std::size_t length, std::string magic = "KELVARET") {
    Bytes b(magic.begin(), magic.end());
    b.resize(12 + length, 'j');
    store_be32(&b[8], std::uint32_t(length));
    b.resize((b.size() + 1023) / 1024 * 1024 + 1024, 0);
    return b;
}

TEST(BindingBlock, ReadCases) {
    struct Case {
        const char* what;
        Bytes table;
        std::size_t per_read;
        std::optional<std::size_t> json;  // nullopt: no block
        std::vector<std::uint64_t> offsets;
    } cases[] = {
        {"L = 3000 in 1024-byte reads", block_of(3000), 1024, 3000, {0, 1024, 2048}},
        {"512 bytes per read", block_of(3000), 512, 3000, {0, 512, 1024, 1536, 2048, 2560}},
        {"one read is enough", block_of(1012), 1024, 1012, {0}},
        {"length 0", block_of(0), 1024, std::nullopt, {0}},
        {"magic differs in one byte", block_of(100, "KELVARES"), 1024, std::nullopt, {0}},
        {"length past the maximum", block_of(BINDING_JSON_MAX + 1), 1024, std::nullopt, {0}},
        {"length 0xFFFFFFFF", [] { Bytes b = block_of(10); store_be32(&b[8], 0xFFFFFFFF); return b; }(), 1024,
         std::nullopt, {0}},
        {"fewer than 12 bytes", Bytes{'K', 'E', 'L', 'V', 'A', 'R', 'E', 'T', 0, 0, 0}, 1024, std::nullopt, {0}},
        {"empty table", Bytes{}, 1024, std::nullopt, {0}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        FakeDrive drive;
        std::vector<std::uint64_t> offsets;
        serve_table(drive, c.table, c.per_read, &offsets);
        auto session = session_on(drive);
        auto got = read_binding_block(session, 0);
        ASSERT_TRUE(got) << c.what << ": " << got.error().full();
        if (c.json) {
            ASSERT_TRUE(got->has_value()) << c.what;
            EXPECT_EQ(**got, Bytes(*c.json, 'j')) << c.what;
        } else {
            EXPECT_FALSE(got->has_value()) << c.what;
        }
        EXPECT_EQ(offsets, c.offsets) << c.what;
    }
}

TEST(BindingBlock, ReadFailures) {
    FakeClock clock;
    {
        FakeDrive drive;
        Bytes table = block_of(3000);
        table.resize(2048);  // the rest of the block is missing
        serve_table(drive, table, 1024);
        auto session = session_on(drive);
        auto got = read_binding_block(session, 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full(), "The binding on the drive is truncated");
    }
    {
        FakeDrive drive;
        drive.replies = {status_reply(0x3F)};
        auto session = session_on(drive);
        auto got = read_binding_block(session, BINDING_BLOCK_OFFSET);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full(), format_opal_status(0x3F));
    }
}

}  // namespace
}  // namespace kv
