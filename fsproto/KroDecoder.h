// KroDecoder: reads the request packets of the file-system mode (KroPacket.h)
// and checks a request's type against its content.
#pragma once

#include <cstdint>

#include "framework/DecodeContext.h"
#include "fsproto/KroPacket.h"

class QtKroPlainRequest;
class QuantumS;

class KroDecoder {
 public:
  // 0 when a request of this type and content may be served, else 100, 101
  // or 102 as for the packet results. Looks at nothing else.
  static uint32_t CheckRequestType(uint32_t type, const QuantumS* content, uint32_t flags);
  static uint32_t CheckRequestType(const QtKroPlainRequest& request, uint32_t flags);

  // Reads one packet from the input into target (a new, default-constructed
  // request). Consumes either nothing (1, 2) or the whole packet.
  static uint32_t Decode(DecodeContext& in, QtKroPlainRequest& target, uint32_t flags);
};
