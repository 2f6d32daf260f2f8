// Installing a 16 MiB pre-boot image onto the emulated Windows drive: write,
// read-back and switch-on. Counters: chunks, security commands and Set/Get
// calls per chunk, and the peak of our own heap bytes during the installation
// above what was live before it (the emulated drive's allocations are left
// out). It should stay near the image plus one chunk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "disk/drive_list.hpp"
#include "drive/preboot_install.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"
#include "tasks/bodies.hpp"

namespace {

// Heap bytes of our own code: every block carries a header that says whether
// it was allocated while the emulated drive was handling a request (the
// emulator's, not ours) and how large it is.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
thread_local bool t_in_emulator = false;

struct alignas(16) BlockHeader {
    std::size_t size;
    bool ours;
};

void* allocate(std::size_t n) {
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
    if (!h) throw std::bad_alloc();
    h->size = n;
    h->ours = !t_in_emulator;
    if (h->ours) {
        long long now = g_live += (long long)n;
        long long peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
    }
    return h + 1;
}

void release(void* p) noexcept {
    if (!p) return;
    auto* h = static_cast<BlockHeader*>(p) - 1;
    if (h->ours) g_live -= (long long)h->size;
    std::free(h);
}

}  // namespace

// Over-aligned allocations keep the library's own functions and are not counted.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

const std::string PASSWORD = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Marks the emulated drive's work so that its allocations are not counted.
class EmulatorBoundary final : public kv::emu::Device {
public:
    explicit EmulatorBoundary(std::shared_ptr<kv::emu::EmulatedDisk> disk) : disk_(std::move(disk)) {}
    bool allow_open(std::uint32_t access) override { return inside([&] { return disk_->allow_open(access); }); }
    bool ioctl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
               std::uint32_t* returned, std::uint32_t access) override {
        return inside([&] { return disk_->ioctl(code, in, in_size, out, out_size, returned, access); });
    }
    void on_close(std::uint64_t id) override {
        inside([&] {
            disk_->on_close(id);
            return true;
        });
    }

private:
    template <class F>
    bool inside(F f) {
        t_in_emulator = true;
        bool ok = f();
        t_in_emulator = false;
        return ok;
    }
    std::shared_ptr<kv::emu::EmulatedDisk> disk_;
};

struct Rig {
    std::shared_ptr<kv::emu::Tper> tper;
    std::shared_ptr<kv::emu::EmulatedDisk> disk;
    kv::DriveEntry entry;
};

Rig make_rig() {
    Rig rig;
    kv::emu::Computer::instance().clear();
    rig.tper = kv::emu::Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P', 'S', 'I', 'D'});
    rig.tper->configure([](kv::emu::TperState& s, auto&, auto&, auto&) {
        s.sid_pin = s.admin1_pin = std::vector<std::uint8_t>(PASSWORD.begin(), PASSWORD.end());
        s.locking_sp_active = true;
        s.read_lock_enabled = s.write_lock_enabled = true;
    });
    kv::emu::DiskIdentity id{"NVMe", "Emulated System SSD", "1.0", "SYS0001", 17, false, 256ull << 30};
    rig.disk = kv::emu::attach_disk(0, id, kv::emu::PassThroughSupport{}, rig.tper);
    kv::emu::Computer::instance().add_device(u"\\\\.\\PhysicalDrive0", std::make_shared<EmulatorBoundary>(rig.disk));
    auto handle = kv::open_device_path("\\\\.\\PhysicalDrive0", kv::platform::GENERIC_READ);
    if (handle) {
        if (auto identity = kv::query_drive_identity(*handle, 0))
            static_cast<kv::DriveIdentity&>(rig.entry) = *identity;
        kv::platform::close_handle(*handle);
    }
    rig.entry.system_drive = true;
    return rig;
}

void BM_InstallPreboot16MiB(benchmark::State& state) {
    Rig rig = make_rig();
    kv::DrivePassword password = kv::DrivePassword::from(PASSWORD);
    kv::ProgressText progress;
    std::uint64_t commands = 0, sets = 0, gets = 0;
    long long peak_extra = 0;
    std::chrono::nanoseconds drive{0}, wall{0};
    for (auto _ : state) {
        const auto drive_before = rig.disk->busy_time();
        const auto wall_before = std::chrono::steady_clock::now();
        const auto commands_before = rig.disk->security_command_count();
        auto calls_before = rig.tper->counters().method_calls;
        const long long live_before = g_live.load();
        g_peak = live_before;
        auto result = kv::install_preboot(rig.entry, password, progress);
        wall += std::chrono::steady_clock::now() - wall_before;
        drive += rig.disk->busy_time() - drive_before;
        peak_extra = std::max(peak_extra, g_peak.load() - live_before);
        if (!result) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        auto calls = rig.tper->counters().method_calls;
        commands = rig.disk->security_command_count() - commands_before;
        sets = calls[kv::emu::tper_uid::SET] - calls_before[kv::emu::tper_uid::SET];
        gets = calls[kv::emu::tper_uid::GET] - calls_before[kv::emu::tper_uid::GET];
    }
    const double chunks = double((16u << 20) + 61439) / 61440;  // 61,440 bytes per command on this drive
    state.SetBytesProcessed(std::int64_t(state.iterations()) * (16 << 20));
    state.counters["chunks"] = chunks;
    state.counters["security_commands_per_chunk"] = double(commands) / (2 * chunks);
    state.counters["sets_per_chunk"] = double(sets) / chunks;
    state.counters["gets_per_chunk"] = double(gets) / chunks;
    state.counters["peak_heap_MiB"] = double(peak_extra) / (1 << 20);
    // The emulated drive's own share of the time (inside the disk and its TPer).
    state.counters["drive_pct"] = wall.count() ? 100.0 * double(drive.count()) / double(wall.count()) : 0.0;
}
BENCHMARK(BM_InstallPreboot16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
