// The strict reader of the binding JSON.
//
// Bindings were first written and read by a Rust build of this program, whose
// reader was serde_json (from_slice) with derived structs; its messages are
// part of what users and support see, so this reader reproduces them and the
// position at which they are reported:
//  - " at line {} column {}": lines count '\n' from 1; the column is the
//    number of bytes between the start of the line and the reading position,
//    which is just after the last byte consumed (so 0 for an empty text) or,
//    for errors found while peeking, just after the byte peeked at.
//  - Found values are described as serde_json does: "null", "boolean `true`",
//    "integer `5`", "floating point `1.5`" (shortest round-trip digits in the
//    ryu layout: "1000.0", "1e300", "1.8446744073709552e19", "-0.0"),
//    "string \"x\"" (Rust's debug quoting; control characters as \u{..}),
//    "sequence", "map".
//  - Numbers that are not u64 or i64 are converted with strtod, which rounds
//    correctly; the value appears only in messages.
//  - Skipped values are checked for structure only (no UTF-8 or surrogate
//    check, no number range), as serde_json skips them, but unlike it they
//    obey the nesting limit of 128, so no input can make the skip stack grow
//    without bound.
// Everything is iterative or bounded by that limit: no input exhausts the
// stack.
#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/binding.hpp"
#include "util/text.hpp"

namespace kv {
namespace {

constexpr int RECURSION_LIMIT = 128;

struct JsonError {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};
template <class T>
using JResult = std::expected<T, JsonError>;
using JStatus = JResult<void>;

// TRY for the reader's own results.
template <class T>
T jtake(std::expected<T, JsonError>&& r) { return std::move(*r); }
inline void jtake(std::expected<void, JsonError>&&) {}
#define JTRY(...)                                                     \
    ({                                                                \
        auto jtry_result_ = (__VA_ARGS__);                            \
        if (!jtry_result_.has_value())                                \
            return std::unexpected(std::move(jtry_result_).error());  \
        jtake(std::move(jtry_result_));                               \
    })

JsonError custom(std::string message) { return JsonError{std::move(message)}; }

// ---- Descriptions of found values --------------------------------------

std::string ryu_layout(double value) {
    std::string out;
    if (std::signbit(value)) out += '-';
    double a = std::fabs(value);
    if (a == 0) return out + "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(r.ptr - buf));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int length = int(digits.size());
    int kk = exp10 + 1;  // position of the decimal point
    int k = kk - length;
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(std::size_t(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, std::size_t(kk));
        out += '.';
        out += digits.substr(std::size_t(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(std::size_t(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Rust's Debug form of a str. Printable characters stay as they are; only
// control characters are escaped (Rust escapes a few more invisible ones).
std::string rust_debug(std::string_view s) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = next_code_point(s, pos);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                out += fmt::format("\\u{{{:x}}}", std::uint32_t(cp));
            else
                append_utf8(out, cp);
        }
    }
    return out + "\"";
}

struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string describe() const {
        switch (kind) {
        case U64: return fmt::format("integer `{}`", u);
        case I64: return fmt::format("integer `{}`", i);
        default: return fmt::format("floating point `{}`", ryu_layout(f));
        }
    }
};

JsonError invalid_type(const std::string& found, const char* expected) {
    return custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- The reader ---------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    JsonError at(std::size_t index, const char* code) const {
        std::string_view before = s_.substr(0, index);
        std::size_t nl = before.rfind('\n');
        std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t line = 1 + std::size_t(std::count(before.begin(), before.begin() + line_start, '\n'));
        return JsonError{code, true, line, index - line_start};
    }
    JsonError error(const char* code) const { return at(i_, code); }
    JsonError peek_error(const char* code) const { return at(std::min(s_.size(), i_ + 1), code); }
    JsonError fix(JsonError e) const {
        if (!e.positioned) {
            JsonError p = error("");
            e.positioned = true;
            e.line = p.line;
            e.column = p.column;
        }
        return e;
    }

    bool at_end() const { return i_ >= s_.size(); }
    std::optional<unsigned char> peek() const {
        if (at_end()) return std::nullopt;
        return static_cast<unsigned char>(s_[i_]);
    }
    unsigned char peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }
    void eat() { ++i_; }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++i_;
        return c;
    }
    std::optional<unsigned char> skip_ws() {
        while (!at_end()) {
            char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
        return peek();
    }

    // Nesting: one level for each array or object being read.
    JStatus enter() {
        if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        return {};
    }
    void leave() { ++remaining_depth_; }

    // ---- scalars ----

    JStatus parse_ident(std::string_view rest) {
        for (char expected : rest) {
            auto c = next();
            if (!c) return std::unexpected(error("EOF while parsing a value"));
            if (*c != static_cast<unsigned char>(expected))
                return std::unexpected(error("expected ident"));
        }
        return {};
    }

    JResult<std::uint16_t> decode_hex_escape() {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return std::unexpected(error("EOF while parsing a string"));
        }
        std::uint16_t n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_ + std::size_t(k)];
            int v = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) ok = false;
            n = std::uint16_t((n << 4) | (v & 0xF));
        }
        i_ += 4;
        if (!ok) return std::unexpected(error("invalid escape"));
        return n;
    }

    JStatus parse_escape(std::string& out) {
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a string"));
        switch (*c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return std::unexpected(error("invalid escape"));
        }
        std::uint16_t n1 = JTRY(decode_hex_escape());
        if (n1 >= 0xDC00 && n1 <= 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            append_utf8(out, n1);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            auto p = peek();
            if (!p) return std::unexpected(error("EOF while parsing a string"));
            eat();
            if (*p != static_cast<unsigned char>(expected))
                return std::unexpected(error("unexpected end of hex escape"));
        }
        std::uint16_t n2 = JTRY(decode_hex_escape());
        if (n2 < 0xDC00 || n2 > 0xDFFF)
            return std::unexpected(error("lone leading surrogate in hex escape"));
        append_utf8(out, 0x10000 + ((char32_t(n1) - 0xD800) << 10) + (char32_t(n2) - 0xDC00));
        return {};
    }

    static bool special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

    // After the opening quote.
    JResult<std::string> parse_str() {
        std::string out;
        std::size_t start = i_;
        for (;;) {
            while (!at_end() && !special(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (at_end()) return std::unexpected(error("EOF while parsing a string"));
            char c = s_[i_];
            if (c == '"') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                JTRY(parse_escape(out));
                start = i_;
                continue;
            }
            ++i_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
    }

    JStatus ignore_str() {
        for (;;) {
            while (!at_end() && !special(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (at_end()) return std::unexpected(error("EOF while parsing a string"));
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return {};
            }
            if (c != '\\')
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            ++i_;
            auto e = next();
            if (!e) return std::unexpected(error("EOF while parsing a string"));
            switch (*e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u': JTRY(decode_hex_escape()); break;
            default: return std::unexpected(error("invalid escape"));
            }
        }
    }

    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // The number starting at `start` (its '-' already eaten when negative).
    JResult<Number> parse_integer(bool positive, std::size_t start) {
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        std::uint64_t significand = 0;
        bool overflow = false;
        if (*c == '0') {
            if (digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
        } else if (digit(*c)) {
            significand = *c - '0';
            while (digit(peek_or_null())) {
                unsigned d = peek_or_null() - '0';
                if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
                if (!overflow) significand = significand * 10 + d;
                eat();
            }
        } else {
            return std::unexpected(error("invalid number"));
        }
        bool whole = true;
        if (peek_or_null() == '.') {
            eat();
            whole = false;
            if (!digit(peek_or_null())) {
                if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
                return std::unexpected(peek_error("invalid number"));
            }
            while (digit(peek_or_null())) eat();
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            whole = false;
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            auto d = next();
            if (!d) return std::unexpected(error("EOF while parsing a value"));
            if (!digit(*d)) return std::unexpected(error("invalid number"));
            while (digit(peek_or_null())) eat();
        }
        if (whole && !overflow) {
            if (positive) return Number{Number::U64, significand};
            // -0 and magnitudes past the i64 range become floating point.
            auto neg = std::int64_t(~significand + 1);
            if (neg < 0) return Number{Number::I64, 0, neg};
            return Number{Number::F64, 0, 0, -double(significand)};
        }
        std::string text(s_.substr(start, i_ - start));
        double v = std::strtod(text.c_str(), nullptr);
        if (std::isinf(v)) return std::unexpected(error("number out of range"));
        return Number{Number::F64, 0, 0, v};
    }

    JResult<Number> parse_number_value(bool positive) {
        std::size_t start = positive ? i_ : i_ - 1;
        return parse_integer(positive, start);
    }

    // What a value of the wrong kind is reported as; the value is consumed
    // when it is a scalar.
    JsonError peek_invalid_type(const char* expected) {
        JsonError err;
        switch (peek_or_null()) {
        case 'n':
            eat();
            if (auto r = parse_ident("ull"); !r) return r.error();
            err = invalid_type("null", expected);
            break;
        case 't':
            eat();
            if (auto r = parse_ident("rue"); !r) return r.error();
            err = invalid_type("boolean `true`", expected);
            break;
        case 'f':
            eat();
            if (auto r = parse_ident("alse"); !r) return r.error();
            err = invalid_type("boolean `false`", expected);
            break;
        case '-': {
            eat();
            auto n = parse_number_value(false);
            if (!n) return n.error();
            err = invalid_type(n->describe(), expected);
            break;
        }
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            auto n = parse_number_value(true);
            if (!n) return n.error();
            err = invalid_type(n->describe(), expected);
            break;
        }
        case '"': {
            eat();
            auto s = parse_str();
            if (!s) return s.error();
            err = invalid_type("string " + rust_debug(*s), expected);
            break;
        }
        case '[': err = invalid_type("sequence", expected); break;
        case '{': err = invalid_type("map", expected); break;
        default: return peek_error("expected value");
        }
        return fix(std::move(err));
    }

    // ---- typed values ----

    JResult<std::string> read_string() {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(peek_invalid_type("a string"));
        eat();
        return parse_str();
    }

    JResult<std::uint64_t> read_u64() {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        JResult<Number> n = std::unexpected(JsonError{});
        if (*p == '-') {
            eat();
            n = parse_number_value(false);
        } else if (digit(*p)) {
            n = parse_number_value(true);
        } else {
            return std::unexpected(peek_invalid_type("u64"));
        }
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
        case Number::U64: return n->u;
        case Number::I64:
            return std::unexpected(fix(custom(fmt::format("invalid value: {}, expected u64", n->describe()))));
        default: return std::unexpected(fix(invalid_type(n->describe(), "u64")));
        }
    }

    // Skips one well-formed value of any kind.
    JStatus ignore_value() {
        std::string open;  // '[' or '{' of each container being skipped
        const int depth_before = remaining_depth_;
        for (;;) {
            auto p = skip_ws();
            if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
            bool opened = false;
            switch (*p) {
            case 'n': eat(); JTRY(parse_ident("ull")); break;
            case 't': eat(); JTRY(parse_ident("rue")); break;
            case 'f': eat(); JTRY(parse_ident("alse")); break;
            case '-': eat(); JTRY(ignore_number()); break;
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': JTRY(ignore_number()); break;
            case '"': eat(); JTRY(ignore_str()); break;
            case '[':
            case '{':
                JTRY(enter());
                eat();
                open.push_back(char(*p));
                opened = true;
                break;
            default: return std::unexpected(peek_error("expected value"));
            }
            // Close finished containers until another element is due.
            for (;;) {
                if (open.empty()) {
                    remaining_depth_ = depth_before;
                    return {};
                }
                char frame = open.back();
                char close = frame == '[' ? ']' : '}';
                auto q = skip_ws();
                if (!q)
                    return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list"
                                                                   : "EOF while parsing an object"));
                if (*q == static_cast<unsigned char>(close)) {
                    eat();
                    open.pop_back();
                    leave();
                    opened = false;
                    continue;
                }
                if (!opened) {
                    if (*q != ',')
                        return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`"
                                                                       : "expected `,` or `}`"));
                    eat();
                }
                break;
            }
            if (open.back() == '{') {
                auto k = skip_ws();
                if (!k) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*k != '"') return std::unexpected(peek_error("key must be a string"));
                eat();
                JTRY(ignore_str());
                auto c = skip_ws();
                if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
                if (*c != ':') return std::unexpected(peek_error("expected `:`"));
                eat();
            }
        }
    }

    JStatus ignore_number() {
        auto c = next();
        unsigned char first = c ? *c : 0;
        if (first == '0') {
            if (digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
        } else if (digit(first)) {
            while (digit(peek_or_null())) eat();
        } else {
            return std::unexpected(error("invalid number"));
        }
        if (peek_or_null() == '.') {
            eat();
            if (!digit(peek_or_null())) return std::unexpected(peek_error("invalid number"));
            while (digit(peek_or_null())) eat();
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            auto d = next();
            if (!d || !digit(*d)) return std::unexpected(error("invalid number"));
            while (digit(peek_or_null())) eat();
        }
        return {};
    }

    JStatus parse_object_colon() {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }

    JStatus end_seq() {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') {
            eat();
            return {};
        }
        if (*p == ',') {
            eat();
            auto q = skip_ws();
            if (q && *q == ']') return std::unexpected(peek_error("trailing comma"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }

    JStatus end_map() {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p == '}') {
            eat();
            return {};
        }
        if (*p == ',') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }

    // The next element of an array: false at its end.
    JResult<bool> next_element(bool& first) {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') return false;
        if (*p == ',' && !first) {
            eat();
            p = skip_ws();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `]`"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == ']') return std::unexpected(peek_error("trailing comma"));
        return true;
    }

    // The next key of an object: nullopt at its end.
    JResult<std::optional<std::string>> next_key(bool& first) {
        auto p = skip_ws();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p == '}') return std::optional<std::string>();
        if (*p == ',' && !first) {
            eat();
            p = skip_ws();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == '}') return std::unexpected(peek_error("trailing comma"));
        if (*p != '"') return std::unexpected(peek_error("key must be a string"));
        eat();
        return JTRY(parse_str());
    }

    JStatus end() {
        if (skip_ws()) return std::unexpected(peek_error("trailing characters"));
        return {};
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = RECURSION_LIMIT;
};

// ---- The two records ------------------------------------------------------

JStatus read_key_list(Reader& r, std::vector<KeyEntry>& out);

struct KeyEntrySchema {
    using Record = KeyEntry;
    static constexpr const char* expected = "struct KeyEntry";
    static constexpr const char* expected_length = "struct KeyEntry with 7 elements";
    static constexpr std::array<const char*, 7> fields = {"name", "created", "credId", "salt",
                                                          "nonce", "tag", "wrapped"};
    static JStatus read_field(Reader& r, KeyEntry& k, std::size_t i) {
        static constexpr std::string KeyEntry::*members[] = {
            &KeyEntry::name, &KeyEntry::created, &KeyEntry::credId, &KeyEntry::salt,
            &KeyEntry::nonce, &KeyEntry::tag, &KeyEntry::wrapped};
        k.*members[i] = JTRY(r.read_string());
        return {};
    }
};

struct BindingSchema {
    using Record = Binding;
    static constexpr const char* expected = "struct Binding";
    static constexpr const char* expected_length = "struct Binding with 8 elements";
    static constexpr std::array<const char*, 8> fields = {"format", "driveId", "model", "serial",
                                                          "size", "created", "rpId", "keys"};
    static JStatus read_field(Reader& r, Binding& b, std::size_t i) {
        switch (i) {
        case 0: b.format = JTRY(r.read_string()); break;
        case 1: b.driveId = JTRY(r.read_string()); break;
        case 2: b.model = JTRY(r.read_string()); break;
        case 3: b.serial = JTRY(r.read_string()); break;
        case 4: b.size = JTRY(r.read_u64()); break;
        case 5: b.created = JTRY(r.read_string()); break;
        case 6: b.rpId = JTRY(r.read_string()); break;
        default: JTRY(read_key_list(r, b.keys)); break;
        }
        return {};
    }
};

template <class Schema>
JStatus visit_seq(Reader& r, typename Schema::Record& rec) {
    bool first = true;
    for (std::size_t i = 0; i < Schema::fields.size(); ++i) {
        if (!JTRY(r.next_element(first)))
            return std::unexpected(
                custom(fmt::format("invalid length {}, expected {}", i, Schema::expected_length)));
        JTRY(Schema::read_field(r, rec, i));
    }
    return {};
}

template <class Schema>
JStatus visit_map(Reader& r, typename Schema::Record& rec) {
    std::array<bool, Schema::fields.size()> seen{};
    bool first = true;
    for (;;) {
        auto key = JTRY(r.next_key(first));
        if (!key) break;
        std::size_t index = Schema::fields.size();
        for (std::size_t i = 0; i < Schema::fields.size(); ++i)
            if (*key == Schema::fields[i]) index = i;
        if (index < Schema::fields.size() && seen[index])
            return std::unexpected(custom(fmt::format("duplicate field `{}`", *key)));
        JTRY(r.parse_object_colon());
        if (index == Schema::fields.size()) {
            JTRY(r.ignore_value());
        } else {
            JTRY(Schema::read_field(r, rec, index));
            seen[index] = true;
        }
    }
    for (std::size_t i = 0; i < Schema::fields.size(); ++i)
        if (!seen[i]) return std::unexpected(custom(fmt::format("missing field `{}`", Schema::fields[i])));
    return {};
}

template <class Schema>
JResult<typename Schema::Record> read_struct(Reader& r) {
    auto p = r.skip_ws();
    if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
    typename Schema::Record rec{};
    JStatus body, close;
    if (*p == '[' || *p == '{') {
        JTRY(r.enter());
        r.eat();
        body = *p == '[' ? visit_seq<Schema>(r, rec) : visit_map<Schema>(r, rec);
        r.leave();
        // The closing bracket is read even after a failure: the position of
        // a record-level error is taken after it.
        close = *p == '[' ? r.end_seq() : r.end_map();
    } else {
        return std::unexpected(r.peek_invalid_type(Schema::expected));
    }
    if (!body) return std::unexpected(r.fix(std::move(body).error()));
    if (!close) return std::unexpected(r.fix(std::move(close).error()));
    return rec;
}

JStatus read_key_list(Reader& r, std::vector<KeyEntry>& out) {
    auto p = r.skip_ws();
    if (!p) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*p != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
    JTRY(r.enter());
    r.eat();
    JStatus body = [&]() -> JStatus {
        bool first = true;
        while (JTRY(r.next_element(first))) out.push_back(JTRY(read_struct<KeyEntrySchema>(r)));
        return {};
    }();
    r.leave();
    JStatus close = r.end_seq();
    if (!body) return std::unexpected(r.fix(std::move(body).error()));
    if (!close) return std::unexpected(r.fix(std::move(close).error()));
    return {};
}

}  // namespace

Result<Binding> parse_binding_json(std::string_view text) {
    Reader reader(text);
    auto binding = read_struct<BindingSchema>(reader);
    JStatus end = binding ? reader.end() : JStatus{};
    if (!binding || !end) {
        const JsonError& e = binding ? end.error() : binding.error();
        return fail(ErrorChain::text(fmt::format("{} at line {} column {}", e.message, e.line, e.column))
                        .add_context("The binding is damaged"));
    }
    if (binding->format != BINDING_FORMAT)
        return fail(fmt::format("Unknown binding format \"{}\"", binding->format));
    return std::move(*binding);
}

}  // namespace kv
