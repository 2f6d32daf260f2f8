// The two writers of the binding JSON. Both are written by hand so that the
// bytes on disk and on the drive never depend on a library's formatting.
#include <string>

#include "binding/binding.hpp"

namespace kv {
namespace {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// One writer for both layouts; the compact one has no white space at all.
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    std::string write(const Binding& b) {
        out_ += '{';
        member("format", b.format, 1, false);
        member("driveId", b.driveId, 1, false);
        member("model", b.model, 1, false);
        member("serial", b.serial, 1, false);
        key("size", 1, false);
        out_ += std::to_string(b.size);
        member("created", b.created, 1, false);
        member("rpId", b.rpId, 1, false);
        key("keys", 1, false);
        if (b.keys.empty()) {
            out_ += "[]";
        } else {
            out_ += '[';
            for (std::size_t i = 0; i < b.keys.size(); ++i) {
                if (i) out_ += ',';
                line(2);
                entry(b.keys[i]);
            }
            line(1);
            out_ += ']';
        }
        line(0);
        out_ += '}';
        return std::move(out_);
    }

private:
    void entry(const KeyEntry& k) {
        out_ += '{';
        member("name", k.name, 3, true);
        member("created", k.created, 3, false);
        member("credId", k.credId, 3, false);
        member("salt", k.salt, 3, false);
        member("nonce", k.nonce, 3, false);
        member("tag", k.tag, 3, false);
        member("wrapped", k.wrapped, 3, false);
        line(2);
        out_ += '}';
    }
    void line(int level) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(std::size_t(level) * 2, ' ');
    }
    void key(const char* name, int level, bool first_in_object) {
        if (!first_in_object && !first_) out_ += ',';
        first_ = false;
        line(level);
        append_json_string(out_, name);
        out_ += pretty_ ? ": " : ":";
    }
    void member(const char* name, const std::string& value, int level, bool first_in_object) {
        key(name, level, first_in_object);
        append_json_string(out_, value);
    }

    bool pretty_;
    bool first_ = true;  // the next member opens the Binding object
    std::string out_;
};

}  // namespace

std::string serialize_binding_pretty(const Binding& binding) { return Writer(true).write(binding); }
std::string serialize_binding_compact(const Binding& binding) { return Writer(false).write(binding); }

bool compare_key_entries(const std::vector<KeyEntry>& a, const std::vector<KeyEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const KeyEntry& x = a[i];
        const KeyEntry& y = b[i];
        if (x.name != y.name || x.created != y.created || x.credId != y.credId || x.salt != y.salt ||
            x.nonce != y.nonce || x.tag != y.tag || x.wrapped != y.wrapped)
            return false;
    }
    return true;
}

Binding clone_binding(const Binding& binding) { return binding; }

}  // namespace kv
