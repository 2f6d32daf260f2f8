// kelvaret-emu: controls the emulated computer from the command line.
#include <cstdio>
#include <cstring>

#include "commands.hpp"

namespace kv::emuctl {
namespace {

// New subcommands are one row here and one function in their own file.
const Subcommand SUBCOMMANDS[] = {
    {"reset", " forget the emulated computer's state: its drives and key are new at the next start", reset_computer},
    {"power-cycle", " power the emulated drives off and on (locked drives stay locked)", power_cycle_computer},
    {"plug-key", "[--second]  plug the emulated security key (or the second one) in", plug_key},
    {"unplug-key", "[--second]  unplug the emulated security key (or the second one)", unplug_key},
    {"touch-delay", "MS  the keys are touched MS milliseconds after they ask for it", set_touch_delay},
    {"user-bindings-folder",
     "[--link-to FOLDER] [FILE...]  a standard user makes the bindings folder (or a junction to FOLDER) before "
     "Kelvaret does, with copies of the files in it",
     make_user_bindings_folder},
    {"process-delay", "MS  every program started (diskpart, powercfg, reg, icacls) answers after MS milliseconds",
     set_process_delay},
    {"ctap-bridge",
     "[--profile ctap20|ctap21|fingerprint] [--pin PIN | --no-pin] [--state FILE] [--touch-delay-ms N] "
     "[--touch delay|never|denied] [--attestation packed|none]  talk CTAPHID to an emulated key on stdin/stdout",
     ctap_bridge},
};

int usage(std::FILE* out) {
    std::fprintf(out, "usage: kelvaret-emu <command> [options]\n\ncommands:\n");
    for (const auto& s : SUBCOMMANDS) std::fprintf(out, "  %s %s\n", s.name, s.usage);
    return out == stdout ? 0 : 2;
}

}  // namespace
}  // namespace kv::emuctl

int main(int argc, char** argv) {
    using namespace kv::emuctl;
    if (argc < 2) return usage(stderr);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) return usage(stdout);
    for (const auto& s : SUBCOMMANDS)
        if (!std::strcmp(argv[1], s.name)) return s.run(Args(argv + 2, argv + argc));
    std::fprintf(stderr, "kelvaret-emu: unknown command '%s'\n\n", argv[1]);
    return usage(stderr);
}
