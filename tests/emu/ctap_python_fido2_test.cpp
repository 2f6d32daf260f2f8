// python-fido2 as a second client of the emulated key, through kelvaret-emu ctap-bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string python_with_fido2() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (std::system((std::string(python) + " -c 'import fido2.ctap2.pin' >/dev/null 2>&1").c_str()) == 0)
            return python;
    return {};
}

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run(const std::string& command) {
    Outcome r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) r.output += buffer;
    r.status = pclose(p);
    return r;
}

TEST(CtapPythonFido2, DrivesTheEmulatedKeyThroughTheBridge) {
    std::string python = python_with_fido2();
    if (python.empty()) GTEST_SKIP() << "python3-fido2 is not installed";
    auto emu = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvaret-emu";
    if (!std::filesystem::exists(emu)) GTEST_SKIP() << "kelvaret-emu is not built";
    std::string script = std::string(KELVARET_SOURCE_DIR) + "/tests/emu/python_fido2_client.py";
    for (const char* profile : {"ctap21", "ctap20", "fingerprint"}) {
        Outcome r = run(python + " " + script + " " + emu.string() + " --profile " + profile);
        EXPECT_EQ(r.status, 0) << profile << ":\n" << r.output;
        EXPECT_EQ(r.output, "ok\n") << profile;
    }
}

}  // namespace
