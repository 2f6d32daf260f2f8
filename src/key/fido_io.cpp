// libfido2's transport: 64-byte CTAPHID reports through the platform's HID
// seam, so that the same client code reaches a real key and the emulated one.
#include <mutex>

#include "key/fido_device.hpp"
#include "platform/platform.hpp"

namespace kv::fido {

namespace {

void* io_open(const char* path) { return platform::hid_open_path(path); }

void io_close(void* handle) { platform::hid_close(handle); }

int io_read(void* handle, unsigned char* buffer, size_t length, int milliseconds) {
    return platform::hid_read_timeout(handle, buffer, length, milliseconds);
}

int io_write(void* handle, const unsigned char* buffer, size_t length) {
    return platform::hid_write(handle, buffer, length);
}

// libfido2's debug lines would show the wire, hmac-secret outputs included.
void silent_log(const char*) {}

}  // namespace

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        fido_init(0);
        fido_set_log_handler(silent_log);
    });
}

Device::~Device() {
    if (dev_) {
        fido_dev_close(dev_);
        fido_dev_free(&dev_);
    }
}

Result<Device> Device::open(const std::string& path) {
    init_library();
    Device device;
    device.dev_ = fido_dev_new();
    if (!device.dev_) return fail(security_key_error(FIDO_ERR_INTERNAL));
    static const fido_dev_io_t io = {io_open, io_close, io_read, io_write};
    if (int r = fido_dev_set_io_functions(device.dev_, &io); r != FIDO_OK) return fail(security_key_error(r));
    if (int r = fido_dev_open(device.dev_, path.c_str()); r != FIDO_OK) {
        fido_dev_free(&device.dev_);
        return fail(security_key_error(r));
    }
    return device;
}

Result<OpenedKey> open_single_key() {
    SecurityKeyListing listing = TRY(find_single_listing());
    auto device = Device::open(listing.path);
    if (!device) return fail(translate_key_error(device.error()));
    return OpenedKey{std::move(listing), std::move(*device)};
}

PinArgument::PinArgument(const SecretString& pin) : empty_(pin.empty()) {
    copy_.reserve(pin.size() + 1);
    copy_.append(pin.data(), pin.size());
    copy_.push_back(0);
}

}  // namespace kv::fido
