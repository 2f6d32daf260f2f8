// libfido2 driven over the platform's HID seam (internal to src/key).
#pragma once

#include <fido.h>

#include <string>

#include "key/security_key.hpp"

namespace kv::fido {

// Initialises libfido2 once, with its debug output silenced.
void init_library();

// One opened key; closed and freed when it goes out of scope.
class Device {
public:
    Device() = default;
    Device(Device&& other) noexcept : dev_(other.dev_) { other.dev_ = nullptr; }
    Device& operator=(Device&&) = delete;
    ~Device();
    fido_dev_t* get() const { return dev_; }

    // Opens the key at a HID path with the client's default settings. The
    // error is the client's own, untranslated.
    static Result<Device> open(const std::string& path);

private:
    fido_dev_t* dev_ = nullptr;
};

// The single plugged key's listing entry (find_single_security_key's rule).
Result<SecurityKeyListing> find_single_listing();

// Finds and opens the single key; open failures come translated.
struct OpenedKey {
    SecurityKeyListing listing;
    Device device;
};
Result<OpenedKey> open_single_key();

// Finds and opens the single key and has it make a credential for linking;
// the handle is released before returning. Errors come translated.
Result<Bytes> make_credential(const SecretString& pin, std::string& product);

// A NUL-terminated copy of the PIN for libfido2 (wiped with the buffer), or
// null for the empty PIN.
class PinArgument {
public:
    explicit PinArgument(const SecretString& pin);
    const char* get() const { return empty_ ? nullptr : reinterpret_cast<const char*>(copy_.data()); }

private:
    SecretBytes copy_;
    bool empty_;
};

}  // namespace kv::fido
