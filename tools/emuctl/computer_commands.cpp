// Commands on the default emulated computer kept in the state folder.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <vector>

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
    std::vector<std::filesystem::path> owned = {state() / "disks", emu::key_unplugged_marker(),
                                                emu::ctap::default_key_file(state()), emu::second_key_plugged_marker(),
                                                emu::second_key_file(), emu::touch_delay_file(), emu::process_delay_file(),
                                                emu::file_security_file(), state() / "C" / "ProgramData" / "Kelvaret"};
    // And the folders the program moved aside.
    std::error_code listing;
    for (const auto& e : std::filesystem::directory_iterator(state() / "C" / "ProgramData", listing))
        if (e.path().filename().string().starts_with("Kelvaret.untrusted-")) owned.push_back(e.path());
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

int make_user_bindings_folder(const Args& args) {
    std::optional<std::filesystem::path> link_to;
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--link-to" && i + 1 < args.size() && !link_to) {
            link_to = args[++i];
        } else if (args[i].starts_with("--")) {
            std::fprintf(stderr, "kelvaret-emu user-bindings-folder: takes [--link-to FOLDER] [FILE...]\n");
            return 2;
        } else {
            files.emplace_back(args[i]);
        }
    }
    if (auto wrong = emu::make_user_bindings_folder(files, link_to)) {
        std::fprintf(stderr, "kelvaret-emu user-bindings-folder: %s\n", wrong->c_str());
        return 1;
    }
    std::printf("A standard user made the bindings folder%s, with %zu file(s) in it.\n",
                link_to ? (" as a junction to " + link_to->string()).c_str() : "", files.size());
    return 0;
}

int power_cycle_computer(const Args& args) {
    if (!no_arguments(args, "power-cycle")) return 2;
    // Loading the drives is their power-on; saving keeps the new state.
    auto computer = emu::power_on_default_computer();
    emu::save_default_computer(computer);
    for (const auto& why : computer.refused) std::fprintf(stderr, "kelvaret-emu power-cycle: %s\n", why.c_str());
    std::printf("The emulated computer's drives were power-cycled.\n");
    return computer.refused.empty() ? 0 : 1;
}

namespace {

// "--second" names the second key; no argument the first.
std::optional<bool> which_key(const Args& args, const char* name) {
    if (args.empty()) return false;
    if (args.size() == 1 && args[0] == "--second") return true;
    std::fprintf(stderr, "kelvaret-emu %s: takes no argument or --second\n", name);
    return std::nullopt;
}

bool create_marker(const std::filesystem::path& marker, const char* text) {
    std::error_code ec;
    std::filesystem::create_directories(marker.parent_path(), ec);
    std::ofstream out(marker);
    out << text << "\n";
    return bool(out);
}

const char* const PLUG_NOTE = " (a running program sees it at once)";

}  // namespace

int plug_key(const Args& args) {
    auto second = which_key(args, "plug-key");
    if (!second) return 2;
    std::error_code ec;
    if (*second) {
        if (!create_marker(emu::second_key_plugged_marker(), "plugged")) return 1;
    } else {
        std::filesystem::remove(emu::key_unplugged_marker(), ec);
    }
    std::printf("The %s security key is plugged in%s.\n", *second ? "second" : "first", PLUG_NOTE);
    return 0;
}

int unplug_key(const Args& args) {
    auto second = which_key(args, "unplug-key");
    if (!second) return 2;
    std::error_code ec;
    if (*second) {
        std::filesystem::remove(emu::second_key_plugged_marker(), ec);
    } else if (!create_marker(emu::key_unplugged_marker(), "unplugged")) {
        return 1;
    }
    std::printf("The %s security key is unplugged%s.\n", *second ? "second" : "first", PLUG_NOTE);
    return 0;
}

namespace {
// One number of milliseconds as the only argument, or -1.
long milliseconds_argument(const Args& args, const char* name) {
    char* end = nullptr;
    long milliseconds = args.size() == 1 ? std::strtol(args[0].c_str(), &end, 10) : -1;
    if (args.size() != 1 || !end || *end || milliseconds < 0) {
        std::fprintf(stderr, "kelvaret-emu %s: takes one number of milliseconds\n", name);
        return -1;
    }
    return milliseconds;
}
}  // namespace

int set_touch_delay(const Args& args) {
    long milliseconds = milliseconds_argument(args, "touch-delay");
    if (milliseconds < 0) return 2;
    if (!create_marker(emu::touch_delay_file(), args[0].c_str())) return 1;
    std::printf("The keys are touched %ld ms after they ask (from the program's next start).\n", milliseconds);
    return 0;
}

int set_process_delay(const Args& args) {
    long milliseconds = milliseconds_argument(args, "process-delay");
    if (milliseconds < 0) return 2;
    if (!create_marker(emu::process_delay_file(), args[0].c_str())) return 1;
    std::printf("Every program started answers after %ld ms (from the program's next start).\n", milliseconds);
    return 0;
}

}  // namespace kv::emuctl
