// ctap-bridge: an emulated security key whose HID reports travel as text lines,
// so that another FIDO2 client (python-fido2, for one) can drive it.
//
//   in:  "W <128 hex digits>"  one output report (64 bytes, no report id)
//        "R [timeout-ms]"       read one input report (default 5000 ms)
//        "Q"                    quit
//   out: for R: 128 hex digits, "T" on time-out or "U" when unplugged; for W: "OK" or "U".
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "commands.hpp"
#include "platform/emu/computer.hpp"
#include "platform/emu/ctap/security_key.hpp"

namespace kv::emuctl {

namespace {
using namespace kv::emu::ctap;

bool parse_hex(std::string_view s, std::uint8_t* out, std::size_t n) {
    if (s.size() != n * 2) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        auto r = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != s.data() + 2 * i + 2) return false;
        out[i] = std::uint8_t(v);
    }
    return true;
}

int fail(const char* message) {
    std::fprintf(stderr, "kelvaret-emu ctap-bridge: %s\n", message);
    return 2;
}
}  // namespace

int ctap_bridge(const Args& args) {
    std::string profile_name = "ctap21", state_file, attestation = "packed", touch = "delay";
    std::optional<std::string> pin = "1234";
    long touch_delay = 50;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        const std::string* v = nullptr;
        if (a == "--no-pin") pin.reset();
        else if ((a == "--profile" || a == "--pin" || a == "--state" || a == "--touch-delay-ms" || a == "--touch" ||
                  a == "--attestation") && (v = value())) {
            if (a == "--profile") profile_name = *v;
            else if (a == "--pin") pin = *v;
            else if (a == "--state") state_file = *v;
            else if (a == "--touch-delay-ms") touch_delay = std::stol(*v);
            else if (a == "--touch") touch = *v;
            else attestation = *v;
        } else {
            return fail(("bad argument: " + a).c_str());
        }
    }
    std::optional<KeyProfile> named = profile_named(profile_name);
    if (!named) return fail("unknown profile");
    KeyProfile profile = std::move(*named);
    profile.attestation = attestation;
    std::string error;
    auto key = state_file.empty() ? SecurityKey::create(profile, pin) : SecurityKey::load(state_file, profile, pin, &error);
    if (!key) return fail(error.c_str());
    key->knobs().touch_delay = std::chrono::milliseconds(touch_delay);
    key->knobs().touch = touch == "never" ? Touch::never : touch == "denied" ? Touch::denied : Touch::after_delay;
    key->plug();

    std::string line;
    std::uint8_t report[64];
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Q") break;
        if (line.rfind("W ", 0) == 0) {
            if (!parse_hex(std::string_view(line).substr(2), report, 64)) return fail("bad report");
            std::cout << (key->write_report(report) ? "OK" : "U") << std::endl;
        } else if (line == "R" || line.rfind("R ", 0) == 0) {
            int timeout = line.size() > 2 ? std::stoi(line.substr(2)) : 5000;
            int n = key->read_report(report, timeout);
            if (n < 0) {
                std::cout << "U" << std::endl;
            } else if (n == 0) {
                std::cout << "T" << std::endl;
            } else {
                static const char digits[] = "0123456789abcdef";
                std::string hex;
                for (auto b : report) {
                    hex.push_back(digits[b >> 4]);
                    hex.push_back(digits[b & 15]);
                }
                std::cout << hex << std::endl;
            }
        } else if (!line.empty()) {
            return fail("unknown request");
        }
    }
    return 0;
}

}  // namespace kv::emuctl
