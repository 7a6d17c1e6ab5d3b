// File-system handles: a component's 64-bit counter value in little-endian
// byte order without its high-order zero bytes (1 to 8 bytes; the first
// handle is 0x01, the 256th is 0x00 0x01). The root and the providers that
// hand out handles derive from KroHandles.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/datavect.h"
#include "framework/quanta/QtBytes.h"

class KroHandles {
 public:
  // The next value of the counter in handle form, as a new writable QtBytes.
  RefPtr<QtBytes> NewHandle();

 protected:
  uint64_t m_handleCounter = 0;
};

// The order of handle tables: bytes compared over the common prefix, the
// shorter key first.
struct KroHandleLess {
  bool operator()(const SeqPtr<unsigned char>& a, const SeqPtr<unsigned char>& b) const;
};

// Writes number in handle form into bytes (replacing what they held).
void HandleFromNumber(uint64_t number, datavect<unsigned char>& bytes);
// The number a handle stands for. The empty handle is 0; a handle longer
// than 8 bytes, or whose last byte is 0 (not in handle form), fails.
bool NumberFromHandle(SeqPtr<unsigned char> bytes, uint64_t& number);
