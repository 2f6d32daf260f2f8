#include "app/command_line.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace kv {

std::vector<std::u16string> split_command_line(const std::u16string& line) {
    std::vector<std::u16string> args;
    std::size_t i = 0, n = line.size();
    // The program name: up to the first blank, or between quotes, with no
    // escape processing.
    std::u16string program;
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') program.push_back(line[i++]);
        if (i < n) ++i;
    } else {
        while (i < n && line[i] != u' ' && line[i] != u'\t') program.push_back(line[i++]);
    }
    args.push_back(program);
    for (;;) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            std::size_t backslashes = 0;
            while (i < n && line[i] == u'\\') ++backslashes, ++i;
            if (i < n && line[i] == u'"') {
                arg.append(backslashes / 2, u'\\');
                if (backslashes % 2) {
                    arg.push_back(u'"');
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg.push_back(u'"');  // "" inside quotes is a literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(backslashes, u'\\');
                if (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool wants_check_mode(const std::vector<std::u16string>& args, const std::filesystem::path& executable) {
    if (std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), u"--check") != args.end())
        return true;
    if (executable.empty()) return false;
    auto stem8 = executable.stem().u8string();
    std::string stem = utf8_lossy(std::string(reinterpret_cast<const char*>(stem8.data()), stem8.size()));
    std::string lower;
    for (std::size_t pos = 0; pos < stem.size();) {
        char32_t cp = next_code_point(stem, pos);
        if (cp >= U'A' && cp <= U'Z') cp += 32;
        append_utf8(lower, cp);
    }
    return lower.find("check") != std::string::npos;
}

}  // namespace kv
