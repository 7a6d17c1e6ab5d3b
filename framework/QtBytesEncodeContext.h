// Encodes straight into a new QtBytes, which the encoder then hands on (an
// outgoing packet, a frame for the handle writer). The context holds a
// reference to the quantum; room handed out and not committed is cut off
// when the context lets go of it.
#pragma once

#include <cstdint>

#include "framework/EncodeContext.h"
#include "framework/quanta/QtBytes.h"

class QtBytesEncodeContext : public BvectEncodeContext {
 public:
  // A new writable QtBytes with capacity bytes reserved.
  explicit QtBytesEncodeContext(uint64_t capacity);
  ~QtBytesEncodeContext() override;

  // Cuts the current QtBytes back to what was committed, lets go of it and
  // starts a new one in the same way.
  void Reset(uint64_t capacity);

  // The quantum being written.
  const RefPtr<QtBytes>& Bytes() const { return m_bytes; }

 private:
  void Start(uint64_t capacity);

  RefPtr<QtBytes> m_bytes;
};
