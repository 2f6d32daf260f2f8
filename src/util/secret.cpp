#include "util/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kv {

namespace {
std::atomic<long> g_live{0};
std::atomic<secret_spy::ReleaseHook> g_hook{nullptr};

std::uint8_t* allocate(std::size_t capacity) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, capacity);
    g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(std::uint8_t* p, std::size_t capacity) {
    if (!p) return;
    OPENSSL_cleanse(p, capacity);
    if (auto hook = g_hook.load()) hook(p, capacity);
    std::free(p);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}
}  // namespace

namespace secret_spy {
long live_allocations() { return g_live.load(); }
void set_release_hook(ReleaseHook hook) { g_hook.store(hook); }
}  // namespace secret_spy

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(const void* data, std::size_t size) { append(data, size); }

SecretBytes::SecretBytes(const SecretBytes& other) { append(other.data_, other.size_); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        append(other.data_, other.size_);
    }
    return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    release(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    capacity = std::max(capacity, capacity_ * 2);
    std::uint8_t* fresh = allocate(capacity);
    if (size_) std::memcpy(fresh, data_, size_);
    release(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
    if (size > capacity_) reserve(std::max<std::size_t>(size, 16));
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    else if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
    size_ = size;
}

void SecretBytes::append(const void* data, std::size_t size) {
    if (size == 0) return;
    reserve(std::max<std::size_t>(size_ + size, 16));
    std::memcpy(data_ + size_, data, size);
    size_ += size;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
    if (a.size_ != b.size_) return false;
    return a.size_ == 0 || CRYPTO_memcmp(a.data_, b.data_, a.size_) == 0;
}

}  // namespace kv
