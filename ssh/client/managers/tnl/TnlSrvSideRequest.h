// The data of the server's "srvside-c2s" and "cancel-srvside-c2s" global
// requests: the address to listen on, the port and, for srvside-c2s only
// and only when bytes remain, the rule's description. Bytes after the last
// field are ignored. A port above 65535 breaks the request like a missing
// one.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "base/SeqPtr.h"

namespace TnlSrvSide {

struct Request {
  ncwstring host;
  uint32_t port = 0;
  ncwstring description;
};

enum DecodeStatus { kDecoded, kBadAddressOrPort, kBadDescription };

DecodeStatus DecodeRequest(SeqPtr<unsigned char> data, bool cancel, Request& out);

}  // namespace TnlSrvSide
