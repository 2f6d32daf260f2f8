#include "platform/emu/ctap/security_key.hpp"

namespace kv::emu::ctap {

KeyProfile profile_ctap20() {
    KeyProfile p;
    p.versions = {"U2F_V2", "FIDO_2_0"};
    p.options = {{"rk", true}, {"up", true}, {"plat", false}, {"clientPin", true}};
    p.pin_uv_auth_protocols = {1};
    return p;
}

KeyProfile profile_ctap21() { return KeyProfile{}; }

KeyProfile profile_fingerprint() {
    KeyProfile p;
    p.options = {{"rk", true}, {"up", true}, {"uv", true}, {"bioEnroll", true}, {"clientPin", true},
                 {"pinUvAuthToken", true}};
    p.builtin_uv = true;
    return p;
}

std::optional<KeyProfile> profile_named(std::string_view name) {
    if (name == "ctap20") return profile_ctap20();
    if (name == "ctap21") return profile_ctap21();
    if (name == "fingerprint") return profile_fingerprint();
    return std::nullopt;
}

}  // namespace kv::emu::ctap
