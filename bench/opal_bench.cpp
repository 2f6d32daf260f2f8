// Throughput of the token stream and of the session layer, and the number of
// commands a 32 MiB shadow MBR write to the emulated drive takes for a given
// chunk size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>

#include "opal/mod.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv {
namespace {

Bytes reply_packet(ByteView tokens) {
    Bytes out(2048, 0);
    std::size_t q = (tokens.size() + 3) / 4 * 4;
    store_be32(&out[16], std::uint32_t(q + 36));
    store_be32(&out[52], std::uint32_t(tokens.size()));
    std::memcpy(&out[56], tokens.data(), tokens.size());
    return out;
}

Bytes ok_reply() { return reply_packet(Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}); }

Bytes sync_reply() {
    Bytes t{0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0, 0x81, 0x69, 0x05, 0xF1,
            0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    return reply_packet(t);
}

// Answers every ComPacket at once: SyncSession for a StartSession, success otherwise.
class InstantDrive final : public DriveTransport {
public:
    Status security_send(std::uint8_t, std::uint16_t, ByteView data) override {
        ++commands;
        bool start = data.size() > 75 && data[73] == 0xFF && data[74] == 0x02;
        pending = start ? sync_reply() : ok_reply();
        return {};
    }
    Result<Bytes> security_receive(std::uint8_t, std::uint16_t, std::size_t) override { return pending; }
    Bytes pending;
    std::uint64_t commands = 0;
};

void BM_EncodeMethodCall(benchmark::State& state) {
    Bytes data(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        Bytes out;
        begin_method_call(out, UID_MBR_TABLE, METHOD_SET);
        out.insert(out.end(), {0xF2, 0x00});
        push_uint_atom(out, 0x4000000);
        out.insert(out.end(), {0xF3, 0xF2, 0x01});
        push_bytes_atom(out, data);
        out.push_back(0xF3);
        end_method_call(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeMethodCall)->Arg(1024)->Arg(61440);

void BM_DecodeTokens(benchmark::State& state) {
    Bytes stream{0xF0};
    for (int i = 0; i < state.range(0); ++i) {
        stream.push_back(0xF2);
        push_uint_atom(stream, std::uint64_t(i) * 977);
        push_bytes_atom(stream, Bytes(std::size_t(i % 40), 0x11));
        stream.push_back(0xF3);
    }
    stream.insert(stream.end(), {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
    for (auto _ : state) {
        auto tokens = decode_tokens(stream);
        benchmark::DoNotOptimize(tokens->data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(stream.size()));
}
BENCHMARK(BM_DecodeTokens)->Arg(16)->Arg(512);

void BM_MethodRoundTrip(benchmark::State& state) {
    InstantDrive drive;
    OpalSession session(drive, 2048, 1, 105, 0x1004);
    Bytes payload;
    begin_method_call(payload, UID_LOCKING_GLOBAL_RANGE, METHOD_SET);
    payload.insert(payload.end(), {0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x01, 0xF3, 0xF1, 0xF3});
    end_method_call(payload);
    for (auto _ : state) {
        auto reply = call_session_method(session, payload);
        benchmark::DoNotOptimize(reply->status);
    }
    session.mark_closed();
}
BENCHMARK(BM_MethodRoundTrip);

// The emulated Opal drive, owned with a known password, behind SCSI pass-through.
struct OwnedEmulatedDrive {
    OwnedEmulatedDrive() {
        emu::Computer::instance().clear();
        const std::string msid = "BENCH-MSID-0000000000000000000000";
        tper = emu::Tper::factory_opal2({msid.begin(), msid.end()}, std::vector<std::uint8_t>(32, 'P'));
        emu::DiskIdentity identity;
        identity.bus_type = 17;
        identity.size = 1ull << 30;
        disk = emu::attach_disk(0, identity, emu::PassThroughSupport{}, tper);
        device.disk = std::move(*open_physical_drive(0));
        device.comid = 0x1004;
        auto taken = take_ownership(device, password);
        if (taken) (void)fix_admin1_password(device, password, *taken);
    }
    std::shared_ptr<emu::Tper> tper;
    std::shared_ptr<emu::EmulatedDisk> disk;
    OpalDevice device;
    const DrivePassword password = SecretBytes::from(std::string_view("bench-password"));
};

void BM_WriteMbrTable32MiB(benchmark::State& state) {
    OwnedEmulatedDrive drive;
    const Bytes image(32u << 20, 0xA5);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::uint64_t commands = 0;
    for (auto _ : state) {
        const std::uint64_t before = drive.disk->security_command_count();
        auto r = write_mbr_table(drive.device, drive.password, 0, image, 65536, chunk, {});
        if (!r) state.SkipWithError(r.error().full().c_str());
        commands = drive.disk->security_command_count() - before;
    }
    // Both directions: one IF-SEND and at least one IF-RECV per ComPacket.
    state.counters["commands"] = double(commands);
    state.SetBytesProcessed(state.iterations() * std::int64_t(image.size()));
}
BENCHMARK(BM_WriteMbrTable32MiB)->Arg(1024)->Arg(15360)->Arg(61440)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
