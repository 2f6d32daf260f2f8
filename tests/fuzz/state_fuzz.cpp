// Fuzz target of the emulated computer's loaders: a drive's state file, a
// key's state file and a CTAP request. The first byte of an input picks which
// one the rest is. A drive that loads is then used as a host would use it
// (reads over the shadow MBR and each range, a write, Level 0, a save that
// must load again); a request that waits for a touch is touched.
//
// Built with libFuzzer by tools/fuzz.sh. Without it (the normal build) the
// same code is a replay tool: `kelvaret_fuzz_replay DIR...` runs every file
// of the folders once, and `--seeds DIR` writes the seed corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/status.hpp"
#include "platform/emu/ctap/security_key.hpp"
#include "platform/emu/tper/tper.hpp"

namespace {

using kv::emu::Tper;
using kv::emu::TperState;
using Bytes = std::vector<std::uint8_t>;

enum Target : std::uint8_t { DRIVE_STATE = 0, KEY_STATE = 1, CTAP_REQUEST = 2 };

std::filesystem::path scratch(const char* suffix) {
    return std::filesystem::temp_directory_path() / ("kelvaret-fuzz-" + std::to_string(::getpid()) + suffix);
}

void write_file(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

Bytes read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void use_drive(Tper& tper) {
    std::vector<std::uint8_t> out;
    const TperState s = tper.state();
    tper.read_sectors(0, 16, out);  // over the shadow MBR when it is on
    tper.read_sectors(s.mbr_table_size / 512 - 1, 2, out);
    for (const auto& r : s.ranges) {
        tper.read_sectors(r.start, 8, out);
        if (r.length) tper.read_sectors(r.start + r.length - 1, 2, out);
    }
    for (const auto& [index, block] : s.user_data) tper.read_sectors(index * kv::emu::DATA_BLOCK_SECTORS, 4, out);
    tper.write_sectors(40, std::vector<std::uint8_t>(1024, 0x5A));
    tper.read_sectors(7, 0, nullptr);
    std::uint8_t level0[2048];
    tper.security_receive(1, 0x0001, level0, sizeof level0);
    tper.security_receive(1, 0x0001, nullptr, 0);
}

void fuzz_drive_state(const std::uint8_t* data, std::size_t size) {
    static const auto file = scratch(".tper");
    write_file(file, data, size);
    auto tper = Tper::factory_opal2({'M'}, {'P'});
    std::string error;
    if (!tper->load(file, &error)) {
        if (error.empty()) std::abort();  // a refusal always says why
        return;
    }
    use_drive(*tper);
    // What it saves it loads again.
    if (!tper->save(file) || !Tper::factory_opal2({'M'}, {'P'})->load(file, &error)) {
        std::fprintf(stderr, "a loaded state did not load again: %s\n", error.c_str());
        std::abort();
    }
}

void fuzz_key_state(const std::uint8_t* data, std::size_t size) {
    static const auto file = scratch(".key");
    write_file(file, data, size);
    std::string error;
    auto key = kv::emu::ctap::SecurityKey::load(file, {}, "1234", &error);
    if (!key && error.empty()) std::abort();
    // A refused file is kept as it is.
    if (!key && read_file(file) != Bytes(data, data + size)) std::abort();
    if (key && !kv::emu::ctap::SecurityKey::load(file, {}, "1234", &error)) {
        std::fprintf(stderr, "a saved key did not load again: %s\n", error.c_str());
        std::abort();
    }
}

void fuzz_ctap_request(const std::uint8_t* data, std::size_t size) {
    static const kv::emu::ctap::KeyProfile profile;
    kv::emu::ctap::KeyState state;
    state.device_secret.assign(32, 7);
    state.pin = Bytes{'1', '2', '3', '4'};
    kv::emu::ctap::Authenticator key(profile, state);
    auto reply = key.handle({data, size});
    if (reply.after_touch) reply.after_touch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0]) {
        case DRIVE_STATE: fuzz_drive_state(data + 1, size - 1); break;
        case KEY_STATE: fuzz_key_state(data + 1, size - 1); break;
        case CTAP_REQUEST: fuzz_ctap_request(data + 1, size - 1); break;
        default: break;
    }
    return 0;
}

#ifndef KELVARET_LIBFUZZER
namespace {

void write_seed(const std::filesystem::path& folder, const std::string& name, Target target, const Bytes& body) {
    Bytes seed{target};
    seed.insert(seed.end(), body.begin(), body.end());
    write_file(folder / name, seed.data(), seed.size());
}

Bytes saved_drive(const std::shared_ptr<Tper>& tper) {
    const auto file = scratch(".seed");
    tper->save(file);
    Bytes b = read_file(file);
    std::filesystem::remove(file);
    return b;
}

// The seeds: drives as the emulator saves them (fresh, set up by another tool
// with ranges, users, ACEs, a shadow MBR and DataStore bytes), the layout
// before the DataStore, damaged files and requests, a key's file and damaged
// ones, and one request of each command.
void write_seeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    write_seed(folder, "drive-factory", DRIVE_STATE, saved_drive(Tper::factory_opal2({'M', 'S', 'I', 'D'}, {'P'})));
    kv::emu::OtherToolSetUp setup;
    setup.sid_pin = setup.admin1_pin = setup.user1_pin = {'p', 'i', 'n'};
    setup.range1_start = 4096;
    setup.range1_length = 4096;
    setup.shadow_mbr.assign(kv::emu::MBR_BLOCK_SIZE, 0xEB);
    auto owned = Tper::set_up_by_other_tool({'M'}, {'P'}, setup);
    owned->configure([](TperState& s, auto&, auto&, auto&) {
        s.datastore[3] = Bytes(kv::emu::DATASTORE_BLOCK_SIZE, 0x44);
        s.user_data[64].bytes.assign(kv::emu::DATA_BLOCK_SECTORS * kv::emu::SECTOR_SIZE, 0x11);
        s.user_data[64].keys.fill(2);
    });
    const Bytes set_up = saved_drive(owned);
    write_seed(folder, "drive-set-up", DRIVE_STATE, set_up);
    // The second layout: the same without the DataStore's blocks.
    Bytes fresh = saved_drive(Tper::factory_opal2({'M'}, {'P'}));
    if (fresh.size() > 32) {
        fresh[24] = '2';
        fresh.resize(fresh.size() - 8);
        write_seed(folder, "drive-layout-2", DRIVE_STATE, fresh);
    }

    // The damaged inputs the loaders must refuse.
    auto damaged = Tper::factory_opal2({'M'}, {'P'});
    damaged->configure([](TperState& s, auto&, auto&, auto&) {
        s.locking_sp_active = s.mbr_enable = true;
        s.mbr[0] = Bytes(100, 0xAB);
    });
    write_seed(folder, "damaged-short-mbr-block", DRIVE_STATE, saved_drive(damaged));
    damaged = Tper::factory_opal2({'M'}, {'P'});
    damaged->configure([](TperState& s, auto&, auto&, auto&) {
        s.ranges[0].start = UINT64_MAX - 7;
        s.ranges[0].length = 16;
    });
    write_seed(folder, "damaged-wrapping-range", DRIVE_STATE, saved_drive(damaged));
    damaged = Tper::factory_opal2({'M'}, {'P'});
    damaged->configure([](TperState& s, auto&, auto&, auto&) { s.mbr_table_size = 1ull << 63; });
    write_seed(folder, "damaged-mbr-table-size", DRIVE_STATE, saved_drive(damaged));
    write_seed(folder, "damaged-ctap-array", CTAP_REQUEST, {0x01, 0x9A, 0xFF, 0xFF, 0xFF, 0xFF});

    const auto key_file = scratch(".seed-key");
    kv::emu::ctap::SecurityKey::load(key_file, {}, "1234");
    const Bytes key = read_file(key_file);
    std::filesystem::remove(key_file);
    write_seed(folder, "key-state", KEY_STATE, key);
    // A key's file with one line changed, cut short, with a line twice or an unknown one.
    const std::string text(key.begin(), key.end());
    auto key_seed = [&](const char* name, const std::string& damaged_text) {
        write_seed(folder, name, KEY_STATE, Bytes(damaged_text.begin(), damaged_text.end()));
    };
    auto replaced = [&](const std::string& name, const std::string& line) {
        const auto at = text.find("\n" + name + "=") + 1;
        return text.substr(0, at) + line + text.substr(text.find('\n', at));
    };
    key_seed("damaged-key-protocols", replaced("pin_uv_auth_protocols", "pin_uv_auth_protocols=2,one"));
    key_seed("damaged-key-empty", "");
    key_seed("damaged-key-cut-short", text.substr(0, text.find("device_secret=") + 20));
    key_seed("damaged-key-pin-twice", text + "pin=35363738\n");
    key_seed("damaged-key-unknown-name", text + "colour=blue\n");

    // getInfo; clientPIN getPINRetries and getKeyAgreement (protocol 2);
    // makeCredential and getAssertion without a PIN check.
    using namespace kv::emu::ctap;
    auto request = [](std::uint8_t command, MapBuilder params) {
        Bytes out{command};
        Bytes body = cbor_encode(params.build().get());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    MapBuilder rp, user, alg, mc, ga, retries, agreement;
    rp.put("id", cb_text("kelvaret.local"));
    user.put("id", cb_bytes(Bytes{1, 2, 3}));
    alg.put("alg", cb_int(-7)).put("type", cb_text("public-key"));
    std::vector<Cbor> algs;
    algs.push_back(alg.build());
    mc.put(1, cb_bytes(Bytes(32, 1))).put(2, rp.build()).put(3, user.build()).put(4, cb_array(std::move(algs)));
    ga.put(1, cb_text("kelvaret.local")).put(2, cb_bytes(Bytes(32, 2)));
    retries.put(1, cb_int(2)).put(2, cb_int(1));
    agreement.put(1, cb_int(2)).put(2, cb_int(2));
    const std::pair<const char*, Bytes> requests[] = {
        {"ctap-get-info", {command::get_info}},
        {"ctap-pin-retries", request(command::client_pin, std::move(retries))},
        {"ctap-key-agreement", request(command::client_pin, std::move(agreement))},
        {"ctap-make-credential", request(command::make_credential, std::move(mc))},
        {"ctap-get-assertion", request(command::get_assertion, std::move(ga))},
    };
    for (const auto& [name, request] : requests) write_seed(folder, name, CTAP_REQUEST, request);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--seeds") {
        write_seeds(argv[2]);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR... | --seeds DIR\n", argv[0]);
        return 2;
    }
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i)
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            const Bytes input = read_file(entry.path());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    for (const char* suffix : {".tper", ".tper.new", ".key", ".key.tmp"}) std::filesystem::remove(scratch(suffix));
    std::printf("%zu inputs ran\n", runs);
    return runs ? 0 : 1;
}
#endif
