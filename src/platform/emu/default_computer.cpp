#include "platform/emu/default_computer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <mutex>
#include <optional>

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
         "EMUNVMEPSID000000000000000000001", u"C:\\"},
        {{"ATA", "Emulated SSD 870 500GB", "SVT02B6Q", "S6EMU0SATA000002", 11, false, 500'107'862'016ull},
         {false, true, true}, DiskSpec::Factory, "EMUSATAMSID00000000000000000002",
         "EMUSATAPSID000000000000000000002", u"D:\\"},
        {{"Generic", "USB Flash Disk", "8.07", "EMU0USB000000003", 7, true, 32'015'679'488ull},
         {true, false, false}, DiskSpec::None, "", "", u"E:\\"},
        {{"ATA", "Emulated SSD 860 1TB", "RVT04B6Q", "S3EMU0SATA000004", 11, false, 1'000'204'886'016ull},
         {false, true, true}, DiskSpec::OtherTool, "EMUOTHRMSID00000000000000000004",
         "EMUOTHRPSID000000000000000000004", u"F:\\"},
    };
    return specs;
}

// Nullptr for a disk without a TPer; `error` set for one whose state file is damaged.
std::shared_ptr<Tper> make_tper(const DiskSpec& layout, unsigned number, std::string& error) {
    if (layout.tper == DiskSpec::None) return nullptr;
    std::shared_ptr<Tper> tper =
        layout.tper == DiskSpec::Factory
            ? Tper::factory_opal2(ascii(layout.msid), ascii(layout.psid))
            : Tper::set_up_by_other_tool(ascii(layout.msid), ascii(layout.psid),
                                         other_tool_set_up(layout.identity.size));
    if (!state_file_absent(disk_state_file(number)) && !tper->load(disk_state_file(number), &error)) return nullptr;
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
std::filesystem::path second_key_plugged_marker() {
    return Computer::instance().state_folder() / "security-key-1.plugged";
}
std::filesystem::path second_key_file() { return Computer::instance().state_folder() / "security-key-1.txt"; }
std::filesystem::path touch_delay_file() { return Computer::instance().state_folder() / "security-key-touch-delay-ms"; }
std::filesystem::path file_security_file() { return Computer::instance().state_folder() / "file-security.txt"; }

std::optional<std::string> make_user_bindings_folder(const std::vector<std::filesystem::path>& files,
                                                     const std::optional<std::filesystem::path>& link_to) {
    auto& computer = Computer::instance();
    if (auto wrong = computer.keep_file_security_in(file_security_file())) return wrong;
    auto program_data = platform::program_data_folder();
    if (!program_data) return "the computer has no ProgramData folder";
    const std::filesystem::path folder = *program_data / "Kelvaret";
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found)
        return folder.string() + " already exists";
    const Computer::FileAcl made_by_user{sid::STANDARD_USER, {}, false};
    std::filesystem::path holder = folder;
    if (link_to) {
        if (!std::filesystem::is_directory(*link_to, ec)) return link_to->string() + " is not a folder";
        holder = std::filesystem::absolute(*link_to);
        std::filesystem::create_directory_symlink(holder, folder, ec);
    } else {
        std::filesystem::create_directory(folder, ec);
    }
    if (ec) return folder.string() + ": " + ec.message();
    computer.set_file_acl(folder, made_by_user);
    for (const auto& file : files) {
        const std::filesystem::path copy = holder / file.filename();
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return file.string() + ": " + ec.message();
        computer.set_file_acl(copy, made_by_user);
    }
    return std::nullopt;
}
std::filesystem::path process_delay_file() { return Computer::instance().state_folder() / "process-start-delay-ms"; }

namespace {

ctap::KeyProfile second_key_profile() {
    ctap::KeyProfile profile;
    profile.path = "emu-hid-key-1";
    profile.product = u"Emulated FIDO2 Key 2";
    return profile;
}

// One number of milliseconds in the file; nothing when it is absent or not
// one. Read like a state file, so that a FIFO there is never waited on.
std::optional<std::chrono::milliseconds> read_delay(const std::filesystem::path& file) {
    std::string wrong;
    auto text = read_state_file(file, 64, wrong);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    long milliseconds = 0;
    if (in >> milliseconds && milliseconds >= 0) return std::chrono::milliseconds(milliseconds);
    return std::nullopt;
}

void apply_touch_delay(ctap::SecurityKey& key) {
    if (auto delay = read_delay(touch_delay_file())) key.knobs().touch_delay = *delay;
}

void set_plugged(ctap::SecurityKey& key, bool plugged) {
    if (key.plugged() == plugged) return;
    if (plugged) key.plug();
    else key.unplug();
}

}  // namespace

void sync_default_keys(DefaultComputer& computer) {
    std::error_code ec;
    if (computer.key) set_plugged(*computer.key, !std::filesystem::exists(key_unplugged_marker(), ec));
    const bool second = std::filesystem::exists(second_key_plugged_marker(), ec);
    if (second && !computer.second_key && !computer.second_key_refused) {
        std::string error;
        computer.second_key =
            ctap::SecurityKey::load(second_key_file(), second_key_profile(), ctap::DEFAULT_KEY_PIN, &error);
        if (computer.second_key) {
            apply_touch_delay(*computer.second_key);
        } else {
            computer.second_key_refused = true;
            computer.refused.push_back(error + "; the second key is left out");
        }
    }
    if (computer.second_key) set_plugged(*computer.second_key, second);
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
    if (auto wrong = computer.keep_file_security_in(file_security_file()))
        result.refused.push_back(*wrong + "; every file and folder keeps the owner and list it has by default");
    const auto& specs = disk_specs();
    // Where the drives keep their state must be a folder, or those drives are left out.
    const auto disks = disk_state_file(0).parent_path();
    const std::string disks_problem = folder_problem(disks);
    if (!disks_problem.empty()) {
        std::vector<std::string> names;
        for (unsigned n = 0; n < specs.size(); ++n)
            if (specs[n].tper != DiskSpec::None) names.push_back("Disk " + std::to_string(n));
        std::string left_out;
        for (std::size_t i = 0; i < names.size(); ++i)
            left_out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        result.refused.push_back(disks.string() + ": " + disks_problem + "; " + left_out + " are left out");
    }
    for (unsigned n = 0; n < specs.size(); ++n) {
        const auto& layout = specs[n];
        if (!disks_problem.empty() && layout.tper != DiskSpec::None) continue;
        std::string error;
        auto tper = make_tper(layout, n, error);
        if (!error.empty()) {
            result.refused.push_back(error + "; Disk " + std::to_string(n) + " is left out");
            continue;
        }
        result.disks.push_back(attach_disk(n, layout.identity, layout.support, tper));
        // One volume over the disk after its first MiB.
        add_emulated_volume({{n, 1u << 20, layout.identity.size - (2u << 20)}}, {layout.mount});
    }
    install_diskpart();
    computer.process_start_delay = read_delay(process_delay_file()).value_or(std::chrono::milliseconds(0));
    install_icacls(computer);
    install_powercfg(computer, make_laptop_power_state());
    install_reg(computer, std::make_shared<RegistryState>());

    std::string error;
    result.key =
        ctap::SecurityKey::load(ctap::default_key_file(state), ctap::KeyProfile{}, ctap::DEFAULT_KEY_PIN, &error);
    if (result.key) apply_touch_delay(*result.key);
    else result.refused.push_back(error + "; the key is left out");
    sync_default_keys(result);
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
        // A damaged state file is said on the console of the computer it belongs to.
        static std::size_t told = 0;
        auto tell = [] {
            for (; told < computer->refused.size(); ++told)
                std::fprintf(stderr, "kelvaret-emu: %s\n", computer->refused[told].c_str());
        };
        tell();
        // The control command plugs and unplugs keys while the program runs.
        emu::Computer::instance().before_hid_call = [tell] {
            static std::mutex mutex;
            std::lock_guard lock(mutex);
            emu::sync_default_keys(*computer);
            tell();
        };
        // The drives' state is written back when the program ends.
        std::atexit([] { emu::save_default_computer(*computer); });
    });
}

}  // namespace kv::platform
