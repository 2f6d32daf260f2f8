#include "platform/emu/default_computer.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tools/diskpart.hpp"
#include "platform/emu/tools/icacls.hpp"
#include "platform/emu/tools/powercfg.hpp"
#include "platform/emu/tools/reg.hpp"
#include "platform/emu/tper/tper.hpp"
#include "platform/emu/volume.hpp"

namespace kv::emu {

namespace {

std::vector<std::uint8_t> ascii(const char* text) {
    std::string s(text);
    return {s.begin(), s.end()};
}

struct DiskSpec {
    DiskIdentity identity;
    PassThroughSupport support;
    enum { None, Factory, OtherTool } tper;
    const char* msid;
    const char* psid;
    std::u16string mount;  // drive letter root as Windows returns it
};

const std::vector<DiskSpec>& disk_specs() {
    static const std::vector<DiskSpec> specs = {
        {{"", "Emulated NVMe SSD 1TB", "1B2QEXM7", "EMU0NVME00000001", 17, false, 1'000'204'886'016ull},
         {true, false, false}, DiskSpec::Factory, "EMUNVMEMSID00000000000000000001",
         "EMUNVMEPSID00000000000000000001", u"C:\\"},
        {{"ATA", "Emulated SSD 870 500GB", "SVT02B6Q", "S6EMU0SATA000002", 11, false, 500'107'862'016ull},
         {false, true, true}, DiskSpec::Factory, "EMUSATAMSID00000000000000000002",
         "EMUSATAPSID00000000000000000002", u"D:\\"},
        {{"Generic", "USB Flash Disk", "8.07", "EMU0USB000000003", 7, true, 32'015'679'488ull},
         {true, false, false}, DiskSpec::None, "", "", u"E:\\"},
        {{"ATA", "Emulated SSD 860 1TB", "RVT04B6Q", "S3EMU0SATA000004", 11, false, 1'000'204'886'016ull},
         {false, true, true}, DiskSpec::OtherTool, "EMUOTHRMSID00000000000000000004",
         "EMUOTHRPSID00000000000000000004", u"F:\\"},
    };
    return specs;
}

std::shared_ptr<Tper> make_tper(const DiskSpec& layout, unsigned number) {
    if (layout.tper == DiskSpec::None) return nullptr;
    std::shared_ptr<Tper> tper =
        layout.tper == DiskSpec::Factory
            ? Tper::factory_opal2(ascii(layout.msid), ascii(layout.psid))
            : Tper::set_up_by_other_tool(ascii(layout.msid), ascii(layout.psid),
                                         other_tool_set_up(layout.identity.size));
    std::error_code ec;
    if (std::filesystem::exists(disk_state_file(number), ec)) tper->load(disk_state_file(number));
    return tper;
}

}  // namespace

OtherToolSetUp other_tool_set_up(std::uint64_t disk_size) {
    OtherToolSetUp s;
    s.sid_pin = ascii("another-tools-sid-pin");
    s.admin1_pin = ascii("another-tools-admin1-pin");
    s.user1_pin = ascii("another-tools-user1-pin");
    const std::uint64_t sectors = disk_size / SECTOR_SIZE / ALIGNMENT_GRANULARITY * ALIGNMENT_GRANULARITY;
    s.range1_start = sectors / 2 / ALIGNMENT_GRANULARITY * ALIGNMENT_GRANULARITY;
    s.range1_length = sectors - s.range1_start;
    s.shadow_mbr.assign(MBR_BLOCK_SIZE, 0);
    const std::string banner = "Another tool's pre-boot image";
    std::copy(banner.begin(), banner.end(), s.shadow_mbr.begin() + 3);
    s.shadow_mbr[510] = 0x55;
    s.shadow_mbr[511] = 0xAA;
    return s;
}

std::filesystem::path disk_state_file(unsigned number) {
    return Computer::instance().state_folder() / "disks" / ("disk" + std::to_string(number) + ".tper");
}
std::filesystem::path key_unplugged_marker() {
    return Computer::instance().state_folder() / "security-key-0.unplugged";
}

// The Windows fonts of the emulated computer, served from this machine's
// DejaVu and Symbola faces.
void serve_windows_fonts(const std::filesystem::path& fonts) {
    const std::pair<const char*, const char*> served[] = {
        {"segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {"consola.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
        {"seguisym.ttf", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"},
    };
    for (const auto& [name, source] : served) {
        std::error_code ec;
        std::filesystem::path target = fonts / name;
        if (std::filesystem::exists(target, ec) || !std::filesystem::exists(source, ec)) continue;
        std::filesystem::remove(target, ec);  // a dangling link
        std::filesystem::create_symlink(source, target, ec);
        if (ec) std::filesystem::copy_file(source, target, ec);
    }
}

DefaultComputer power_on_default_computer() {
    auto& computer = Computer::instance();
    auto state = computer.state_folder();
    std::error_code ec;
    for (const char* sub : {"disks", "C/ProgramData", "C/Windows/System32", "C/Windows/Fonts"})
        std::filesystem::create_directories(state / sub, ec);
    serve_windows_fonts(state / "C" / "Windows" / "Fonts");

    DefaultComputer result;
    const auto& specs = disk_specs();
    for (unsigned n = 0; n < specs.size(); ++n) {
        const auto& layout = specs[n];
        result.disks.push_back(attach_disk(n, layout.identity, layout.support, make_tper(layout, n)));
        // One volume over the disk after its first MiB.
        add_emulated_volume({{n, 1u << 20, layout.identity.size - (2u << 20)}}, {layout.mount});
    }
    install_diskpart();
    install_icacls(computer);
    install_powercfg(computer, make_laptop_power_state());
    install_reg(computer, std::make_shared<RegistryState>());

    result.key = ctap::SecurityKey::load(ctap::default_key_file(state), ctap::KeyProfile{}, ctap::DEFAULT_KEY_PIN);
    if (!std::filesystem::exists(key_unplugged_marker(), ec)) result.key->plug();
    return result;
}

void save_default_computer(const DefaultComputer& computer) {
    for (const auto& disk : computer.disks)
        if (disk->tper()) disk->tper()->save(disk_state_file(disk->number()));
}

}  // namespace kv::emu

namespace kv::platform {

void startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        static auto* computer = new emu::DefaultComputer(emu::power_on_default_computer());
        // The drives' state is written back when the program ends.
        std::atexit([] { emu::save_default_computer(*computer); });
    });
}

}  // namespace kv::platform
