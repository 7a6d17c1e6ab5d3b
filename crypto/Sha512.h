// SHA-512 (FIPS 180-4) computed by the system itself, over one contiguous
// input; the memory-hard key derivation uses it for its many small blocks.
#pragma once

#include <cstdint>

void Sha512(unsigned char out[64], const unsigned char* in, uint32_t length);
