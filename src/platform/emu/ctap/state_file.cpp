// The key's profile and state in a small text file ("name=value" lines), so
// that the emulated computer's key keeps its secret and PIN across runs.
#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <string_view>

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

// Written whole to a temporary file and flushed, then renamed over the old
// one: a crash leaves the old file or the new one, never a cut one.
void write_file(const std::filesystem::path& file, const std::string& text) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    auto tmp = file;
    tmp += ".tmp";
    if (platform::write_file_durable(tmp, text) && platform::move_file_replace(tmp, file)) return;
    std::filesystem::remove(tmp, ec);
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

namespace {

// A key's file is a few hundred bytes.
constexpr std::uint64_t MAX_KEY_FILE_SIZE = 64 << 10;

// The lines the writer puts in every file, and those it leaves out when the
// key has no firmware version or no PIN.
constexpr std::string_view REQUIRED_LINES[] = {"product", "versions", "extensions", "options",
                                               "pin_uv_auth_protocols", "builtin_uv", "attestation",
                                               "device_secret", "pin_retries", "uv_retries",
                                               "fingerprint_enrolled", "sign_count"};
constexpr std::string_view OPTIONAL_LINES[] = {"firmware_version", "pin"};

// The fields of a key's file, each checked against what the key's code
// assumes of it; the first thing found wrong is kept in `error`.
struct KeyFileReader {
    std::map<std::string, std::string> values;
    std::string error;

    // Each line the writer writes once, each name one it knows, the last line
    // whole (a file cut short by a crash ends inside it).
    void read(const std::string& text) {
        if (text.empty()) return fail("it is empty");
        std::size_t line_number = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            ++line_number;
            const std::string at = "line " + std::to_string(line_number);
            const std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) return fail("it ends inside " + at);
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.empty()) continue;
            const auto eq = line.find('=');
            if (eq == std::string::npos) {
                fail(at + " is not name=value");
                continue;
            }
            const std::string name = line.substr(0, eq);
            auto known = [&](const auto& names) { return std::ranges::find(names, name) != std::end(names); };
            if (!known(REQUIRED_LINES) && !known(OPTIONAL_LINES))
                fail(at + ": \"" + name + "\" is not a name of a key's file");
            else if (!values.emplace(name, line.substr(eq + 1)).second) fail(at + ": a second " + name + "= line");
        }
        for (auto name : REQUIRED_LINES)
            if (!values.contains(std::string(name))) fail("no " + std::string(name) + "= line");
    }

    const std::string* get(const char* name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
    void fail(std::string what) {
        if (error.empty()) error = std::move(what);
    }
    // A whole decimal number from min to max.
    template <class T>
    std::optional<T> parse(const char* name, const std::string& text, T min, T max) {
        T v{};
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < min || v > max) {
            fail(std::string(name) + ": \"" + text + "\" is not a number from " + std::to_string(min) + " to " +
                 std::to_string(max));
            return std::nullopt;
        }
        return v;
    }
    template <class T>
    T number(const char* name, T fallback, T min, T max) {
        const std::string* s = get(name);
        if (!s) return fallback;
        return parse(name, *s, min, max).value_or(fallback);
    }
    bool flag(const char* name, bool fallback) { return number(name, fallback ? 1 : 0, 0, 1) != 0; }
    std::optional<Bytes> hex_field(const char* name, std::size_t min, std::size_t max) {
        const std::string* s = get(name);
        if (!s) return std::nullopt;
        auto b = unhex(*s);
        if (!b) fail(std::string(name) + ": not hexadecimal digits");
        else if (b->size() < min || b->size() > max)
            fail(std::string(name) + ": " + std::to_string(b->size()) + " bytes, not " + std::to_string(min) +
                 (min == max ? "" : " to " + std::to_string(max)));
        return error.empty() ? b : std::nullopt;
    }
};

// The key a file holds, or nullptr with what is wrong with it in `error`.
std::shared_ptr<SecurityKey> read_key(const std::string& text, KeyProfile p, std::string& error) {
    KeyFileReader r;
    r.read(text);
    if (auto s = r.get("product")) p.product = std::u16string(s->begin(), s->end());
    if (auto s = r.get("versions")) p.versions = split(*s);
    if (auto s = r.get("extensions")) p.extensions = split(*s);
    if (auto s = r.get("options")) {
        p.options.clear();
        for (auto& item : split(*s)) {
            auto colon = item.find(':');
            std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
            if (value != "0" && value != "1") r.fail("options: \"" + item + "\" is not name:0 or name:1");
            else p.options.emplace_back(item.substr(0, colon), value == "1");
        }
    }
    if (auto s = r.get("pin_uv_auth_protocols")) {
        p.pin_uv_auth_protocols.clear();
        for (auto& item : split(*s))
            if (auto v = r.parse("pin_uv_auth_protocols", item, 1, 2)) p.pin_uv_auth_protocols.push_back(*v);
    }
    p.builtin_uv = r.flag("builtin_uv", false);
    if (auto s = r.get("attestation")) {
        if (*s != "packed" && *s != "none") r.fail("attestation: \"" + *s + "\" is neither packed nor none");
        p.attestation = *s;
    }
    if (r.get("firmware_version"))
        p.firmware_version = r.number("firmware_version", std::uint32_t(0), std::uint32_t(0), UINT32_MAX);

    KeyState st;
    if (auto b = r.hex_field("device_secret", 32, 32)) st.device_secret = std::move(*b);
    st.pin = r.hex_field("pin", 4, 63);
    st.pin_retries = r.number("pin_retries", 8, 0, 8);
    st.uv_retries = r.number("uv_retries", 5, 0, 5);
    st.fingerprint_enrolled = r.flag("fingerprint_enrolled", true);
    st.sign_count = r.number("sign_count", std::uint32_t(0), std::uint32_t(0), UINT32_MAX);
    if (!r.error.empty()) {
        error = std::move(r.error);
        return nullptr;
    }
    return std::make_shared<SecurityKey>(std::move(p), std::move(st));
}

}  // namespace

std::shared_ptr<SecurityKey> SecurityKey::load(const std::filesystem::path& file, KeyProfile defaults,
                                               std::optional<std::string> default_pin, std::string* error) {
    std::string wrong;
    std::shared_ptr<SecurityKey> key;
    // Nothing it reads may end the program: a refusal instead.
    try {
        if (state_file_absent(file)) {
            key = create(std::move(defaults), std::move(default_pin));
        } else if (auto text = read_state_file(file, MAX_KEY_FILE_SIZE, wrong)) {
            key = read_key(*text, std::move(defaults), wrong);
        }
    } catch (const std::exception& e) {
        key = nullptr;
        wrong = std::string("cannot be loaded (") + e.what() + ")";
    }
    if (!key) {
        if (error) *error = file.string() + ": " + wrong;
        return nullptr;
    }
    key->persist_to(file);
    return key;
}

std::filesystem::path default_key_file(const std::filesystem::path& state_folder) {
    return state_folder / "security-key-0.txt";
}

std::shared_ptr<SecurityKey> plug_default_key(const std::filesystem::path& state_folder, std::string* error) {
    auto key = SecurityKey::load(default_key_file(state_folder), KeyProfile{}, std::string(DEFAULT_KEY_PIN), error);
    if (key) key->plug();
    return key;
}

}  // namespace kv::emu::ctap
