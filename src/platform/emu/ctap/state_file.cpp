// The key's profile and state in a small text file ("name=value" lines), so
// that the emulated computer's key keeps its secret and PIN across runs.
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/emu/ctap/authenticator.hpp"
#include "platform/emu/ctap/security_key.hpp"

namespace kv::emu::ctap {

namespace {
std::string hex(View b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::optional<Bytes> unhex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        auto r = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != s.data() + i + 2) return std::nullopt;
        out.push_back(std::uint8_t(v));
    }
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string s;
    for (auto& i : items) s += (s.empty() ? "" : ",") + i;
    return s;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

std::string render(const KeyProfile& p, const KeyState& s) {
    std::ostringstream o;
    o << "product=" << narrow(p.product) << "\n";
    o << "versions=" << join(p.versions) << "\n";
    o << "extensions=" << join(p.extensions) << "\n";
    std::vector<std::string> options, protocols;
    for (auto& [n, v] : p.options) options.push_back(n + ":" + (v ? "1" : "0"));
    for (int v : p.pin_uv_auth_protocols) protocols.push_back(std::to_string(v));
    o << "options=" << join(options) << "\n";
    o << "pin_uv_auth_protocols=" << join(protocols) << "\n";
    o << "builtin_uv=" << (p.builtin_uv ? 1 : 0) << "\n";
    o << "attestation=" << p.attestation << "\n";
    if (p.firmware_version) o << "firmware_version=" << *p.firmware_version << "\n";
    o << "device_secret=" << hex(s.device_secret) << "\n";
    if (s.pin) o << "pin=" << hex(*s.pin) << "\n";
    o << "pin_retries=" << s.pin_retries << "\n";
    o << "uv_retries=" << s.uv_retries << "\n";
    o << "fingerprint_enrolled=" << (s.fingerprint_enrolled ? 1 : 0) << "\n";
    o << "sign_count=" << s.sign_count << "\n";
    return o.str();
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    auto tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(tmp, file, ec);
}
}  // namespace

void SecurityKey::save_locked() {
    if (!auth_->state_changed) return;
    auth_->state_changed = false;
    if (state_file_) write_file(*state_file_, render(profile_, auth_->state));
}

void SecurityKey::persist_to(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    state_file_ = std::move(file);
    auth_->state_changed = true;
    save_locked();
}

std::shared_ptr<SecurityKey> SecurityKey::load(const std::filesystem::path& file, KeyProfile defaults,
                                               std::optional<std::string> default_pin) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        auto key = create(std::move(defaults), std::move(default_pin));
        key->persist_to(file);
        return key;
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    auto get = [&](const char* name) -> const std::string* {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    };
    auto number = [&](const char* name, auto fallback) {
        decltype(fallback) v = fallback;
        if (auto s = get(name)) std::from_chars(s->data(), s->data() + s->size(), v);
        return v;
    };
    KeyProfile p = std::move(defaults);
    if (auto s = get("product")) p.product = std::u16string(s->begin(), s->end());
    if (auto s = get("versions")) p.versions = split(*s);
    if (auto s = get("extensions")) p.extensions = split(*s);
    if (auto s = get("options")) {
        p.options.clear();
        for (auto& item : split(*s))
            if (auto colon = item.find(':'); colon != std::string::npos)
                p.options.emplace_back(item.substr(0, colon), item.substr(colon + 1) == "1");
    }
    if (auto s = get("pin_uv_auth_protocols")) {
        p.pin_uv_auth_protocols.clear();
        for (auto& item : split(*s)) p.pin_uv_auth_protocols.push_back(std::stoi(item));
    }
    p.builtin_uv = number("builtin_uv", 0) != 0;
    if (auto s = get("attestation")) p.attestation = *s;
    if (get("firmware_version")) p.firmware_version = number("firmware_version", std::uint32_t(0));

    KeyState st;
    if (auto s = get("device_secret")) st.device_secret = unhex(*s).value_or(Bytes{});
    if (auto s = get("pin")) st.pin = unhex(*s);
    st.pin_retries = number("pin_retries", 8);
    st.uv_retries = number("uv_retries", 5);
    st.fingerprint_enrolled = number("fingerprint_enrolled", 1) != 0;
    st.sign_count = number("sign_count", std::uint32_t(0));
    auto key = std::make_shared<SecurityKey>(std::move(p), std::move(st));
    key->persist_to(file);
    return key;
}

std::filesystem::path default_key_file(const std::filesystem::path& state_folder) {
    return state_folder / "security-key-0.txt";
}

std::shared_ptr<SecurityKey> plug_default_key(const std::filesystem::path& state_folder) {
    auto key = SecurityKey::load(default_key_file(state_folder), KeyProfile{}, std::string(DEFAULT_KEY_PIN));
    key->plug();
    return key;
}

}  // namespace kv::emu::ctap
