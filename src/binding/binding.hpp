// Binding records and their JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kv {

inline constexpr const char* BINDING_FORMAT = "kelvaret/1";
// Stored format: credentials are made and asked for under this identifier.
inline constexpr const char* RELYING_PARTY_ID = "kelvaret.local";

struct KeyEntry {
    std::string name;
    std::string created;
    std::string credId;
    std::string salt;
    std::string nonce;
    std::string tag;
    std::string wrapped;
    friend bool operator==(const KeyEntry&, const KeyEntry&) = default;
};

struct Binding {
    std::string format;
    std::string driveId;
    std::string model;
    std::string serial;
    std::uint64_t size = 0;
    std::string created;
    std::string rpId;
    std::vector<KeyEntry> keys;
    friend bool operator==(const Binding&, const Binding&) = default;
};

std::string serialize_binding_pretty(const Binding& binding);
std::string serialize_binding_compact(const Binding& binding);
Result<Binding> parse_binding_json(std::string_view text);
bool compare_key_entries(const std::vector<KeyEntry>& a, const std::vector<KeyEntry>& b);
Binding clone_binding(const Binding& binding);

}  // namespace kv
