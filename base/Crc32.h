// CRC-32 of ISO-HDLC (IEEE 802.3, the zlib crc32): reflected, polynomial
// 0xEDB88320. Used for the "crc32" check-file hash.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"

// Updates the running value in place. The caller starts with 0xFFFFFFFF and
// complements the final value.
void CrcUpdate(uint32_t& crc, SeqPtr<unsigned char> bytes);
