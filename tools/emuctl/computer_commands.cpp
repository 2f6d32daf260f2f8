// Commands on the default emulated computer kept in the state folder.
#include <cstdio>
#include <fstream>

#include "commands.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/default_computer.hpp"
#include "platform/emu/disk.hpp"
#include "platform/emu/tper/tper.hpp"

namespace kv::emuctl {

namespace {
std::filesystem::path state() { return emu::Computer::instance().state_folder(); }

bool no_arguments(const Args& args, const char* name) {
    if (args.empty()) return true;
    std::fprintf(stderr, "kelvaret-emu %s: takes no arguments\n", name);
    return false;
}
}  // namespace

int reset_computer(const Args& args) {
    if (!no_arguments(args, "reset")) return 2;
    // Only what the emulated computer keeps of its drives, its key and the
    // program's bindings: the state folder may be one the user chose.
    const std::filesystem::path owned[] = {state() / "disks", emu::key_unplugged_marker(),
                                           emu::ctap::default_key_file(state()),
                                           state() / "C" / "ProgramData" / "Kelvaret"};
    for (const auto& path : owned) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) {
            std::fprintf(stderr, "kelvaret-emu reset: %s: %s\n", path.c_str(), ec.message().c_str());
            return 1;
        }
    }
    std::printf("The emulated computer in %s is back to its default drives and key.\n", state().c_str());
    return 0;
}

int power_cycle_computer(const Args& args) {
    if (!no_arguments(args, "power-cycle")) return 2;
    // Loading the drives is their power-on; saving keeps the new state.
    auto computer = emu::power_on_default_computer();
    emu::save_default_computer(computer);
    std::printf("The emulated computer's drives were power-cycled.\n");
    return 0;
}

int plug_key(const Args& args) {
    if (!no_arguments(args, "plug-key")) return 2;
    std::error_code ec;
    std::filesystem::remove(emu::key_unplugged_marker(), ec);
    std::printf("The security key is plugged in (from the program's next start).\n");
    return 0;
}

int unplug_key(const Args& args) {
    if (!no_arguments(args, "unplug-key")) return 2;
    std::error_code ec;
    std::filesystem::create_directories(state(), ec);
    std::ofstream(emu::key_unplugged_marker()) << "unplugged\n";
    std::printf("The security key is unplugged (from the program's next start).\n");
    return 0;
}

}  // namespace kv::emuctl
