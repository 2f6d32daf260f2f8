// Secret byte buffers: passwords, PINs, recovery keys, hmac-secret outputs,
// derived keys. The whole allocation is wiped before it is released, on
// destruction, on reallocation and when the buffer is moved from, so no copy
// of a secret is left behind in freed memory. Never put a secret in a
// std::string: its small-string buffer is never wiped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);  // zero-filled
    SecretBytes(const void* data, std::size_t size);
    static SecretBytes from(std::string_view text) { return SecretBytes(text.data(), text.size()); }
    static SecretBytes from(std::span<const std::uint8_t> bytes) {
        return SecretBytes(bytes.data(), bytes.size());
    }

    SecretBytes(const SecretBytes& other);
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

    void reserve(std::size_t capacity);
    void resize(std::size_t size);  // new bytes are zero
    void append(const void* data, std::size_t size);
    void append(std::string_view text) { append(text.data(), text.size()); }
    void push_back(std::uint8_t byte) { append(&byte, 1); }
    // Wipes and frees the allocation; the buffer is empty afterwards.
    void wipe();

    // Equality in constant time over the shorter length.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Secret text (UTF-8), same storage rules.
using SecretString = SecretBytes;

// Test support: the number of live secret allocations, and a hook that sees
// every allocation just before it is freed (it must then be all zeros).
namespace secret_spy {
long live_allocations();
using ReleaseHook = void (*)(const std::uint8_t* data, std::size_t capacity);
void set_release_hook(ReleaseHook hook);
}  // namespace secret_spy

}  // namespace kv
