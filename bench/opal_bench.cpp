// Throughput of the token stream and of the session layer, the number of
// commands a 32 MiB shadow MBR write to the emulated drive takes for a given
// chunk size, and for every drive benchmark the emulated drive's own time
// (inside the TPer) apart from the client's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>

#include "opal/mod.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "util/bytes.hpp"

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

// Splits each iteration's time into the emulated drive's (inside the disk and
// its TPer) and the client's, and reports the drive's speed over the bytes it moved.
class DriveTime {
public:
    explicit DriveTime(const emu::EmulatedDisk& disk) : drive_(disk) {}
    void start() {
        tper_before_ = drive_.busy_time();
        wall_before_ = std::chrono::steady_clock::now();
    }
    void stop() {
        wall_ += std::chrono::steady_clock::now() - wall_before_;
        tper_ += drive_.busy_time() - tper_before_;
    }
    // Leaves the benchmark's own checks out of both shares.
    void pause() { stop(); }
    void resume() { start(); }
    void report(benchmark::State& state, double bytes_per_iteration) const {
        const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        const double wall_ms = std::chrono::duration<double, std::milli>(wall_).count() / n;
        const double tper_ms = std::chrono::duration<double, std::milli>(tper_).count() / n;
        state.counters["drive_ms"] = tper_ms;
        state.counters["client_ms"] = wall_ms - tper_ms;
        state.counters["drive_pct"] = wall_ms > 0 ? 100.0 * tper_ms / wall_ms : 0.0;
        state.counters["drive_GBps"] = tper_ms > 0 ? bytes_per_iteration / (tper_ms * 1e6) : 0.0;
    }

private:
    const emu::EmulatedDisk& drive_;
    std::chrono::nanoseconds tper_before_{0}, tper_{0}, wall_{0};
    std::chrono::steady_clock::time_point wall_before_{};
};

void BM_WriteMbrTable32MiB(benchmark::State& state) {
    OwnedEmulatedDrive drive;
    const Bytes image(32u << 20, 0xA5);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::uint64_t commands = 0;
    DriveTime time(*drive.disk);
    for (auto _ : state) {
        const std::uint64_t before = drive.disk->security_command_count();
        time.start();
        auto r = write_mbr_table(drive.device, drive.password, 0, image, 65536, chunk, {});
        time.stop();
        if (!r) state.SkipWithError(r.error().full().c_str());
        commands = drive.disk->security_command_count() - before;
    }
    // Both directions: one IF-SEND and at least one IF-RECV per ComPacket.
    state.counters["commands"] = double(commands);
    time.report(state, double(image.size()));
    state.SetBytesProcessed(state.iterations() * std::int64_t(image.size()));
}

// Writing 32 MiB and reading it back, as the pre-boot installation does. The
// client's own share should stay within a tenth of what a 600 MB/s SATA link
// needs for the same 64 MiB (client_budget_ms). The benchmark's comparison of
// what came back is timed in neither share.
void BM_WriteAndReadBackMbrTable32MiB(benchmark::State& state) {
    OwnedEmulatedDrive drive;
    const Bytes image(32u << 20, 0x5A);
    DriveTime time(*drive.disk);
    for (auto _ : state) {
        time.start();
        const TransferSizes sizes = negotiate_transfer_sizes(drive.device);
        auto written = write_mbr_table(drive.device, drive.password, 0, image, sizes.buffer_size, sizes.chunk_size, {});
        auto session = open_admin1_session(drive.device, drive.password, sizes.buffer_size);
        bool same = written && session;
        for (std::size_t at = 0; same && at < image.size();) {
            auto back = read_mbr_table(*session, at, std::min(sizes.chunk_size, image.size() - at));
            time.pause();
            same = back && !back->empty() && std::memcmp(back->data(), image.data() + at, back->size()) == 0;
            time.resume();
            if (same) at += back->size();
        }
        if (session) close_session(*session);
        time.stop();
        if (!same) state.SkipWithError("the MBR table did not read back");
    }
    time.report(state, 2.0 * double(image.size()));
    state.counters["client_budget_ms"] = 0.1 * 2.0 * double(image.size()) / 600e6 * 1e3;
    state.SetBytesProcessed(state.iterations() * 2 * std::int64_t(image.size()));
}
BENCHMARK(BM_WriteAndReadBackMbrTable32MiB)->Unit(benchmark::kMillisecond);

// The binding block at 64 MiB: one write and one read of a 4 KiB JSON.
void BM_BindingBlockWriteAndRead(benchmark::State& state) {
    OwnedEmulatedDrive drive;
    const std::string json = "{\"keys\":[" + std::string(4000, ' ') + "]}";
    DriveTime time(*drive.disk);
    for (auto _ : state) {
        time.start();
        auto written = write_binding_block(drive.device, drive.password, as_bytes(json));
        auto session = open_admin1_session(drive.device, drive.password);
        bool ok = written && session;
        if (ok) {
            auto back = read_binding_block(*session, BINDING_BLOCK_OFFSET);
            ok = back && *back && (*back)->size() == json.size();
            close_session(*session);
        }
        time.stop();
        if (!ok) state.SkipWithError("the binding block did not read back");
    }
    time.report(state, 2.0 * double(json.size()));
}
BENCHMARK(BM_BindingBlockWriteAndRead)->Unit(benchmark::kMillisecond);

// The disk's user data: 32 MiB written and read back in 1 MiB commands.
void BM_DiskData32MiB(benchmark::State& state) {
    OwnedEmulatedDrive drive;
    std::vector<std::uint8_t> chunk(1u << 20, 0x3C), out;
    constexpr std::uint64_t SECTORS = (1u << 20) / 512;
    DriveTime time(*drive.disk);
    for (auto _ : state) {
        time.start();
        bool ok = true;
        for (std::uint64_t k = 0; ok && k < 32; ++k) ok = drive.disk->write_sectors(4096 + k * SECTORS, chunk);
        for (std::uint64_t k = 0; ok && k < 32; ++k) ok = drive.disk->read_sectors(4096 + k * SECTORS, SECTORS, out);
        time.stop();
        if (!ok || out != chunk) state.SkipWithError("the data did not read back");
    }
    time.report(state, 64.0 * double(chunk.size()));
    state.SetBytesProcessed(state.iterations() * 64 * std::int64_t(chunk.size()));
}
BENCHMARK(BM_DiskData32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMbrTable32MiB)->Arg(1024)->Arg(15360)->Arg(61440)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
