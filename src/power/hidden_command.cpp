#include "power/hidden_command.hpp"

#include "platform/platform.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace kv {

CommandResult run_hidden_command(std::string_view program, const std::vector<std::string>& args) {
    platform::ProcessSpec launch;
    auto path = platform::system_folder() / (std::string(program) + ".exe");
    auto utf8_path = path.u8string();
    launch.application = utf8_to_utf16(std::string(utf8_path.begin(), utf8_path.end()));
    for (const auto& a : args) launch.args.push_back(utf8_to_utf16(a));
    launch.stdin_mode = platform::StdinMode::Null;
    launch.output_mode = platform::OutputMode::Capture;
    auto ran = platform::run_process(launch);
    if (!ran) return {false, ErrorChain::last_os_error().full()};
    return {ran->exit_code == 0, utf8_lossy(ran->stdout_bytes) + utf8_lossy(ran->stderr_bytes)};
}

}  // namespace kv
