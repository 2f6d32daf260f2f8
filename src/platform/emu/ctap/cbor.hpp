// libcbor items with ownership, lookups in request maps and the canonical
// encoding CTAP2 demands of every response (smallest integer widths, definite
// lengths, map keys sorted by major type, then encoded length, then bytes).
#pragma once

#include <cbor.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/emu/ctap/crypto.hpp"

namespace kv::emu::ctap {

struct CborDeleter {
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborDeleter>;

// The whole buffer must be one well-formed item, no declared length or count
// larger than what its bytes can hold.
Cbor cbor_parse(View data);
Bytes cbor_encode(const cbor_item_t* item);

Cbor cb_int(std::int64_t value);
Cbor cb_bytes(View value);
Cbor cb_text(std::string_view value);
Cbor cb_bool(bool value);
Cbor cb_array(std::vector<Cbor> items);

// Collects entries and builds a definite map in canonical key order.
class MapBuilder {
public:
    MapBuilder& put(std::int64_t key, Cbor value);
    MapBuilder& put(std::string_view key, Cbor value);
    // Keeps the order of insertion (for options a profile lists deliberately unsorted).
    Cbor build(bool canonical = true);
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<Cbor, Cbor>> entries_;
};

// Lookups; nullptr / nullopt when absent or of another type.
const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t key);
const cbor_item_t* map_get(const cbor_item_t* map, std::string_view key);
std::optional<std::int64_t> as_int(const cbor_item_t* item);
std::optional<Bytes> as_bytes(const cbor_item_t* item);
std::optional<std::string> as_text(const cbor_item_t* item);
std::optional<bool> as_bool(const cbor_item_t* item);

}  // namespace kv::emu::ctap
