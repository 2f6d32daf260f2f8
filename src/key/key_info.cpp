// What the key says about itself: getInfo and the PIN retry counter.
#include <memory>

#include <fmt/format.h>

#include "key/fido_device.hpp"

namespace kv {

namespace {

struct InfoFree {
    void operator()(fido_cbor_info_t* ci) const { fido_cbor_info_free(&ci); }
};

std::vector<std::string> texts(char** items, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(items[i] ? items[i] : "");
    return out;
}

}  // namespace

Result<KeyInfoAnswer> get_key_info() {
    auto key = TRY(fido::open_single_key());
    std::unique_ptr<fido_cbor_info_t, InfoFree> info(fido_cbor_info_new());
    if (!info) return fail(translate_key_error(security_key_error(FIDO_ERR_INTERNAL)));
    if (int r = fido_dev_get_cbor_info(key.device.get(), info.get()); r != FIDO_OK)
        return fail(translate_key_error(security_key_error(r)));

    const fido_cbor_info_t* ci = info.get();
    KeyInfoAnswer answer;
    answer.product = key.listing.product;
    answer.versions = texts(fido_cbor_info_versions_ptr(ci), fido_cbor_info_versions_len(ci));
    answer.extensions = texts(fido_cbor_info_extensions_ptr(ci), fido_cbor_info_extensions_len(ci));
    char** names = fido_cbor_info_options_name_ptr(ci);
    const bool* values = fido_cbor_info_options_value_ptr(ci);
    for (std::size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
        answer.options.emplace_back(names[i] ? names[i] : "", values[i]);
    answer.firmware_version = fido_cbor_info_fwversion(ci);

    for (const auto& [name, value] : answer.options) {
        if (name != "clientPin") continue;
        if (value) {
            int retries = 0;
            if (fido_dev_get_retry_count(key.device.get(), &retries) == FIDO_OK) answer.pin_retries = retries;
        }
        break;
    }
    return answer;
}

Result<int> get_pin_retries() {
    auto key = TRY(fido::open_single_key());
    int retries = 0;
    if (int r = fido_dev_get_retry_count(key.device.get(), &retries); r != FIDO_OK)
        return fail(translate_key_error(security_key_error(r)));
    return retries;
}

std::optional<std::string> format_firmware_version(std::uint64_t v) {
    if (v == 0) return std::nullopt;
    if (v >= 0x10000 && v <= 0xFFFFFF)
        return fmt::format("{}.{}.{}  (0x{:X})", v >> 16, (v >> 8) & 0xFF, v & 0xFF, v);
    return fmt::format("{}  (0x{:X})", v, v);
}

}  // namespace kv
