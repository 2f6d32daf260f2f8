#include "platform/emu/ctap/cbor.hpp"

#include <algorithm>
#include <cstdlib>

namespace kv::emu::ctap {

namespace {

constexpr int MAX_CBOR_DEPTH = 16;  // CTAP requests nest four deep at most

// Walks one item from `at` without building it: every declared length and
// count must fit in the bytes that are left (each item takes at least one),
// so that nothing is allocated for items the request cannot hold.
bool item_fits(View data, std::size_t& at, int depth) {
    if (depth > MAX_CBOR_DEPTH || at >= data.size()) return false;
    const std::uint8_t initial = data[at++];
    const int major = initial >> 5, info = initial & 0x1F;
    std::uint64_t n = info;
    if (info >= 24 && info <= 27) {
        const std::size_t width = std::size_t(1) << (info - 24);
        if (data.size() - at < width) return false;
        n = 0;
        for (std::size_t k = 0; k < width; ++k) n = n << 8 | data[at++];
    } else if (info >= 28 && info <= 30) {
        return false;
    }
    const std::size_t left = data.size() - at;
    if (info == 31) {
        // Indefinite length: chunks or items up to the break byte.
        if (major < 2 || major == 6) return false;
        if (major == 7) return false;  // a break outside an indefinite item
        while (at < data.size() && data[at] != 0xFF)
            if (!item_fits(data, at, depth + 1)) return false;
        if (at >= data.size()) return false;
        ++at;
        return true;
    }
    switch (major) {
        case 2:
        case 3:
            if (n > left) return false;
            at += std::size_t(n);
            return true;
        case 4:
        case 5: {
            const std::uint64_t items = major == 5 ? n * 2 : n;
            if (n > left || items > left) return false;
            for (std::uint64_t k = 0; k < items; ++k)
                if (!item_fits(data, at, depth + 1)) return false;
            return true;
        }
        case 6: return item_fits(data, at, depth + 1);
        default: return true;  // integers, simple values, floats
    }
}

}  // namespace

Cbor cbor_parse(View data) {
    std::size_t at = 0;
    if (!item_fits(data, at, 0) || at != data.size()) return nullptr;
    cbor_load_result result{};
    cbor_item_t* item = cbor_load(data.data(), data.size(), &result);
    if (!item) return nullptr;
    Cbor owned(item);
    if (result.error.code != CBOR_ERR_NONE || result.read != data.size()) return nullptr;
    return owned;
}

Bytes cbor_encode(const cbor_item_t* item) {
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t n = cbor_serialize_alloc(item, &buffer, &capacity);
    Bytes out(buffer, buffer + n);
    std::free(buffer);
    return out;
}

Cbor cb_int(std::int64_t value) {
    std::uint64_t magnitude = value >= 0 ? std::uint64_t(value) : std::uint64_t(-1 - value);
    cbor_item_t* item;
    if (magnitude <= 0xFF) item = value >= 0 ? cbor_build_uint8(std::uint8_t(magnitude)) : cbor_build_negint8(std::uint8_t(magnitude));
    else if (magnitude <= 0xFFFF) item = value >= 0 ? cbor_build_uint16(std::uint16_t(magnitude)) : cbor_build_negint16(std::uint16_t(magnitude));
    else if (magnitude <= 0xFFFFFFFF) item = value >= 0 ? cbor_build_uint32(std::uint32_t(magnitude)) : cbor_build_negint32(std::uint32_t(magnitude));
    else item = value >= 0 ? cbor_build_uint64(magnitude) : cbor_build_negint64(magnitude);
    return Cbor(item);
}

Cbor cb_bytes(View value) { return Cbor(cbor_build_bytestring(value.data(), value.size())); }

Cbor cb_text(std::string_view value) {
    return Cbor(cbor_build_stringn(value.data(), value.size()));
}

Cbor cb_bool(bool value) { return Cbor(cbor_build_bool(value)); }

Cbor cb_array(std::vector<Cbor> items) {
    Cbor array(cbor_new_definite_array(items.size()));
    for (auto& i : items) cbor_array_push(array.get(), cbor_move(i.release()));
    return array;
}

MapBuilder& MapBuilder::put(std::int64_t key, Cbor value) {
    entries_.emplace_back(cb_int(key), std::move(value));
    return *this;
}

MapBuilder& MapBuilder::put(std::string_view key, Cbor value) {
    entries_.emplace_back(cb_text(key), std::move(value));
    return *this;
}

Cbor MapBuilder::build(bool canonical) {
    if (canonical) {
        std::vector<std::pair<Bytes, std::size_t>> order;
        for (std::size_t i = 0; i < entries_.size(); ++i) order.emplace_back(cbor_encode(entries_[i].first.get()), i);
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            int ma = a.first[0] >> 5, mb = b.first[0] >> 5;
            if (ma != mb) return ma < mb;
            if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
            return a.first < b.first;
        });
        std::vector<std::pair<Cbor, Cbor>> sorted;
        for (auto& [_, i] : order) sorted.push_back(std::move(entries_[i]));
        entries_ = std::move(sorted);
    }
    Cbor map(cbor_new_definite_map(entries_.size()));
    for (auto& [k, v] : entries_)
        cbor_map_add(map.get(), cbor_pair{cbor_move(k.release()), cbor_move(v.release())});
    entries_.clear();
    return map;
}

const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t key) {
    if (!map || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i)
        if (auto k = as_int(pairs[i].key); k && *k == key) return pairs[i].value;
    return nullptr;
}

const cbor_item_t* map_get(const cbor_item_t* map, std::string_view key) {
    if (!map || !cbor_isa_map(map)) return nullptr;
    cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i)
        if (auto k = as_text(pairs[i].key); k && *k == key) return pairs[i].value;
    return nullptr;
}

std::optional<std::int64_t> as_int(const cbor_item_t* item) {
    if (!item) return std::nullopt;
    if (cbor_isa_uint(item)) return std::int64_t(cbor_get_int(item));
    if (cbor_isa_negint(item)) return -1 - std::int64_t(cbor_get_int(item));
    return std::nullopt;
}

std::optional<Bytes> as_bytes(const cbor_item_t* item) {
    if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
    const unsigned char* p = cbor_bytestring_handle(item);
    return Bytes(p, p + cbor_bytestring_length(item));
}

std::optional<std::string> as_text(const cbor_item_t* item) {
    if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
    const unsigned char* p = cbor_string_handle(item);
    return std::string(reinterpret_cast<const char*>(p), cbor_string_length(item));
}

std::optional<bool> as_bool(const cbor_item_t* item) {
    if (!item || !cbor_is_bool(item)) return std::nullopt;
    return cbor_get_bool(item);
}

}  // namespace kv::emu::ctap
