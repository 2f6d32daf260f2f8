// The replaceable global operator new and delete of the test program: plain
// malloc and free, with a look at each block freed while the spy is armed.
#include "support/heap_spy.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KV_HEAP_SPY 0
#else
#define KV_HEAP_SPY 1
#endif

namespace kv::test::heap_spy {
namespace {

constexpr std::size_t MAX_PATTERN = 64;
std::atomic<bool> armed{false};
std::uint8_t pattern[MAX_PATTERN];
std::size_t pattern_size = 0;
std::atomic<long> hits{0};

void look_at(void* block, std::size_t size) {
    if (!block || !armed.load(std::memory_order_acquire)) return;
    if (pattern_size && size >= pattern_size && ::memmem(block, size, pattern, pattern_size)) ++hits;
}

}  // namespace

bool available() { return KV_HEAP_SPY != 0; }

void arm(std::span<const std::uint8_t> bytes) {
    pattern_size = std::min(bytes.size(), MAX_PATTERN);
    std::memcpy(pattern, bytes.data(), pattern_size);
    hits = 0;
    armed.store(true, std::memory_order_release);
}

long disarm() {
    armed.store(false, std::memory_order_release);
    return hits.load();
}

}  // namespace kv::test::heap_spy

#if KV_HEAP_SPY
namespace {
void* allocate(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* allocate_aligned(std::size_t size, std::align_val_t align) {
    const std::size_t a = static_cast<std::size_t>(align);
    void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    // Its unsized delete is searched to the end of the block: what an earlier
    // owner left there must not count.
    std::memset(p, 0, ::malloc_usable_size(p));
    return p;
}
void release(void* p, std::size_t size) {
    kv::test::heap_spy::look_at(p, size);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
void operator delete[](void* p) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }
// The 4096-aligned transfer buffers of the disk transport.
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p, std::align_val_t) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p, p ? ::malloc_usable_size(p) : 0); }
#endif
