// KroEncoder: writes the response packets of the file-system mode
// (KroPacket.h) and checks a response's type against its content.
#pragma once

#include <cstdint>

#include "framework/EncodeContext.h"
#include "fsproto/KroPacket.h"

class QtKroResponse;

class KroEncoder {
 public:
  // The response-type check: 0, 100, 101 or 102. WinPathReply (1102) gets
  // 100: the packet path does not carry it.
  static uint32_t CheckResponseType(const QtKroResponse& response, uint32_t flags);

  // Writes one packet to the output, or nothing.
  static uint32_t Encode(EncodeContext& out, const QtKroResponse& response, uint32_t flags);
};
