// Listing the FIDO HID devices and enforcing the one-key rule.
#include "key/fido_device.hpp"
#include "platform/platform.hpp"
#include "util/text.hpp"

namespace kv {

namespace {
constexpr std::uint16_t FIDO_USAGE_PAGE = 0xF1D0;
}  // namespace

Result<std::vector<SecurityKeyListing>> list_security_keys() {
    auto devices = platform::hid_enumerate();
    if (!devices) return fail("USB HID could not be started, so no security key can be reached.");
    std::vector<SecurityKeyListing> keys;
    for (const auto& d : *devices)
        if (d.usage_page == FIDO_USAGE_PAGE) keys.push_back({d.path, utf16_to_utf8_lossy(d.product)});
    return keys;
}

namespace fido {
Result<SecurityKeyListing> find_single_listing() {
    auto keys = TRY(list_security_keys());
    if (keys.empty()) return fail("No security key found. Plug in your key.\n\n(Kelvaret must run as administrator.)");
    if (keys.size() > 1) return fail("More than one security key is connected. Leave only one plugged in.");
    return std::move(keys.front());
}
}  // namespace fido

Result<std::string> find_single_security_key() {
    auto listing = TRY(fido::find_single_listing());
    return std::move(listing.product);
}

}  // namespace kv
