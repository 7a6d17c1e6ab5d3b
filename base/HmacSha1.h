// HMAC-SHA-1 with a 16-byte key over the base library's own SHA-1, and a
// comparison of secrets that takes the same time wherever they differ.
#pragma once

#include <cstddef>
#include <cstdint>

void HmacSha1Key16(const unsigned char key[16], const unsigned char* data, uint64_t len, unsigned char out[20]);

// True when the n bytes at a and b are equal; the time depends on n only.
bool ConstantTimeEqual(const void* a, const void* b, size_t n) noexcept;
