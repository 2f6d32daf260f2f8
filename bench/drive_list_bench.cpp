// The cost of one drive-list scan, which the window repeats every 5 s:
// the default emulated computer, and one with 64 disks of which 8 are Opal
// drives. The emulated drives answer at once, so the time is our own code's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "disk/drive_list.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/default_computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "platform/emu/volume.hpp"

namespace kv {
namespace {

std::filesystem::path fresh_state_folder(const char* name) {
    auto folder = std::filesystem::temp_directory_path() / (std::string("kelvaret-bench-") + name);
    std::filesystem::remove_all(folder);
    auto& c = emu::Computer::instance();
    c.clear();
    c.set_state_folder(folder);
    return folder;
}

std::vector<std::uint8_t> ascii(const std::string& s) { return {s.begin(), s.end()}; }

std::chrono::nanoseconds drive_time(const std::vector<std::shared_ptr<emu::EmulatedDisk>>& disks) {
    std::chrono::nanoseconds t{0};
    for (const auto& d : disks) t += d->busy_time();
    return t;
}

// Scans as often as the benchmark asks; the emulated drives' own share of the time in drive_pct.
void run_scans(benchmark::State& state, const std::vector<std::shared_ptr<emu::EmulatedDisk>>& disks) {
    const auto drive_before = drive_time(disks);
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(scan_drives());
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    state.counters["drive_pct"] = 100.0 * double((drive_time(disks) - drive_before).count()) / double(wall.count());
}

std::uint64_t security_commands(const std::vector<std::shared_ptr<emu::EmulatedDisk>>& disks) {
    std::uint64_t n = 0;
    for (const auto& d : disks) n += d->security_command_count();
    return n;
}

void report(benchmark::State& state, const std::vector<std::shared_ptr<emu::EmulatedDisk>>& disks,
            std::uint64_t commands_before) {
    double scans = double(state.iterations());
    state.counters["disks"] = double(disks.size());
    state.counters["commands_per_disk"] = double(security_commands(disks) - commands_before) / scans / double(disks.size());
    state.counters["time_per_disk"] =
        benchmark::Counter(double(disks.size()) * scans, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ScanDefaultComputer(benchmark::State& state) {
    fresh_state_folder("default");
    auto pc = emu::power_on_default_computer();
    std::uint64_t before = security_commands(pc.disks);
    run_scans(state, pc.disks);
    report(state, pc.disks, before);
}
BENCHMARK(BM_ScanDefaultComputer)->Unit(benchmark::kMillisecond);

// range(0) disks, every range(1)-th of them an Opal drive.
void BM_ScanComputer(benchmark::State& state) {
    fresh_state_folder("many");
    std::vector<std::shared_ptr<emu::EmulatedDisk>> disks;
    auto count = std::uint32_t(state.range(0)), opal_every = std::uint32_t(state.range(1));
    for (std::uint32_t n = 0; n < count; ++n) {
        std::string id = std::to_string(n);
        emu::DiskIdentity identity{"ATA", "Bench SSD " + id, "1.0", "BENCH" + id, 11, false, 500'107'862'016ull};
        std::shared_ptr<emu::Tper> tper;
        if (n % opal_every == 0) tper = emu::Tper::factory_opal2(ascii("MSID" + id), ascii("PSID" + id));
        disks.push_back(emu::attach_disk(n, identity, {false, true, true}, tper));
        emu::add_emulated_volume({{n, 1u << 20, 1u << 30}}, {});
    }
    std::uint64_t before = security_commands(disks);
    run_scans(state, disks);
    report(state, disks, before);
}
// Eight Opal drives alone, and 64 disks of which 8 are Opal drives.
BENCHMARK(BM_ScanComputer)->Args({8, 1})->Args({64, 8})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kv
