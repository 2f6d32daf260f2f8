// Test support: while armed, every block freed through operator delete is
// searched for a byte pattern before it goes back to the heap, so that a test
// can show that no freed buffer still held a secret (std::vector and other
// plain buffers included, which the secret types' own hook does not see).
#pragma once

#include <cstdint>
#include <span>

namespace kv::test::heap_spy {

// False where another tool owns the heap (the address sanitizer).
bool available();
// Starts counting freed blocks that hold `pattern` (at most 64 bytes).
void arm(std::span<const std::uint8_t> pattern);
// Stops and returns how many such blocks were freed since arm().
long disarm();

}  // namespace kv::test::heap_spy
