#include "platform/emu/tools/icacls.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace kv::emu {
namespace {

const char* message_of(std::uint32_t code) {
    switch (code) {
    case platform::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case platform::ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case platform::ERROR_ACCESS_DENIED: return "Access is denied.";
    default: return "The parameter is incorrect.";
    }
}

// "*S-1-5-18:(OI)(CI)F": a SID with inheritance flags and a simple right.
std::optional<platform::AccessEntry> parse_grant(const std::string& text) {
    if (text.size() < 2 || text[0] != '*') return std::nullopt;
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    platform::AccessEntry e;
    e.sid = text.substr(1, colon - 1);
    std::string rest = text.substr(colon + 1);
    static const std::pair<const char*, std::uint8_t> FLAGS[] = {
        {"(OI)", platform::OBJECT_INHERIT_ACE}, {"(CI)", platform::CONTAINER_INHERIT_ACE},
        {"(IO)", platform::INHERIT_ONLY_ACE}};
    for (bool found = true; found;) {
        found = false;
        for (const auto& [name, flag] : FLAGS)
            if (rest.starts_with(name)) {
                e.flags |= flag;
                rest.erase(0, 4);
                found = true;
            }
    }
    static const std::pair<const char*, std::uint32_t> RIGHTS[] = {
        {"F", platform::FILE_ALL_ACCESS}, {"M", 0x1301BF}, {"RX", 0x1200A9}, {"R", 0x120089}, {"W", 0x100116}};
    for (const auto& [name, mask] : RIGHTS)
        if (rest == name) {
            e.mask = mask;
            return e;
        }
    return std::nullopt;
}

// Applies /inheritance:r and /grant[:r] to the computer's record of the
// target; false (nothing changed) on an argument it does not know.
bool apply(Computer& computer, const std::string& target, const std::vector<std::u16string>& args,
           std::string& bad) {
    auto acl = computer.file_acl(target);
    Computer::FileAcl next = acl ? *acl : Computer::FileAcl{computer.file_security(target).owner, {}, false};
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string arg = narrow_utf16(args[i]);
        if (arg == "/inheritance:r") {
            next.protect = true;
        } else if (arg == "/grant" || arg == "/grant:r") {
            for (; i + 1 < args.size() && !args[i + 1].starts_with(u"/"); ++i) {
                auto grant = parse_grant(narrow_utf16(args[i + 1]));
                if (!grant) {
                    bad = narrow_utf16(args[i + 1]);
                    return false;
                }
                if (arg == "/grant:r")
                    std::erase_if(next.entries, [&](const platform::AccessEntry& e) { return e.sid == grant->sid; });
                next.entries.push_back(*grant);
            }
        } else {
            bad = arg;
            return false;
        }
    }
    computer.set_file_acl(target, std::move(next));
    return true;
}

}  // namespace

std::vector<std::vector<std::u16string>> IcaclsTool::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void IcaclsTool::fail_with(std::optional<std::uint32_t> error_code) {
    std::lock_guard lock(mutex_);
    fail_code_ = error_code;
}

platform::ProcessResult IcaclsTool::run(const platform::ProcessSpec& launch) {
    std::optional<std::uint32_t> fail;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(launch.args);
        fail = fail_code_;
    }
    platform::ProcessResult result;
    if (launch.args.empty()) {
        result.exit_code = platform::ERROR_INVALID_PARAMETER;
        result.stdout_bytes = "Invalid parameter \"\"\r\n";
        return result;
    }
    std::string target = narrow_utf16(launch.args[0]);
    std::error_code ec;
    if (!fail && !std::filesystem::exists(target, ec)) fail = platform::ERROR_FILE_NOT_FOUND;
    if (fail) {
        result.exit_code = *fail;
        result.stdout_bytes = target + ": " + message_of(*fail) +
                              "\r\nSuccessfully processed 0 files; Failed processing 1 files\r\n";
        return result;
    }
    std::string bad;
    if (!apply(Computer::instance(), target, launch.args, bad)) {
        result.exit_code = platform::ERROR_INVALID_PARAMETER;
        result.stdout_bytes = "Invalid parameter \"" + bad + "\"\r\n";
        return result;
    }
    result.stdout_bytes =
        "processed file: " + target + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n";
    return result;
}

std::shared_ptr<IcaclsTool> install_icacls(Computer& computer) {
    auto tool = std::make_shared<IcaclsTool>();
    computer.install_tool("icacls.exe", [tool](const platform::ProcessSpec& launch) { return tool->run(launch); });
    return tool;
}

}  // namespace kv::emu
