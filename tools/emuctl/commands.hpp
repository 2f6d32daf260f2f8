// Subcommands of kelvaret-emu, the emulated computer's own control command.
#pragma once

#include <string>
#include <vector>

namespace kv::emuctl {

using Args = std::vector<std::string>;

struct Subcommand {
    const char* name;
    const char* usage;  // one line: arguments and what it does
    int (*run)(const Args& args);
};

// Speaks raw 64-byte CTAPHID reports with an emulated key over stdin/stdout.
int ctap_bridge(const Args& args);
// The default computer in the state folder.
int reset_computer(const Args& args);
int power_cycle_computer(const Args& args);
int plug_key(const Args& args);
int unplug_key(const Args& args);
int set_touch_delay(const Args& args);
int make_user_bindings_folder(const Args& args);
int set_process_delay(const Args& args);

}  // namespace kv::emuctl
