// Building the largest pre-boot image (48 MiB) from the largest loader that
// fits. Counters: the image size and the process's peak resident memory,
// which should stay near one image plus the loader.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bootimg/preboot_image.hpp"
#include "bootimg/test_loader.hpp"

namespace {

// VmHWM of /proc/self/status in bytes; 0 where there is no such file.
double peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

void BM_BuildLargestPrebootImage(benchmark::State& state) {
    kv::Bytes loader = kv::make_test_boot_loader();
    loader.resize(49'145'856, 0x5A);
    std::uint64_t sectors = 0;
    for (auto _ : state) {
        auto image = kv::build_preboot_image(loader);
        if (!image) {
            state.SkipWithError(image.error().full().c_str());
            return;
        }
        sectors = image->sectors;
        benchmark::DoNotOptimize(image->bytes.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * sectors * kv::SECTOR_SIZE));
    state.counters["image_MiB"] = double(sectors) / 2048;
    state.counters["peak_rss_MiB"] = peak_resident_bytes() / 1'048'576;
}
BENCHMARK(BM_BuildLargestPrebootImage)->Unit(benchmark::kMillisecond);

}  // namespace
