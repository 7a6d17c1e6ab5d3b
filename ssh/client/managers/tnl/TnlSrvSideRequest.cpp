#include "ssh/client/managers/tnl/TnlSrvSideRequest.h"

#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"

namespace TnlSrvSide {

DecodeStatus DecodeRequest(SeqPtr<unsigned char> data, bool cancel, Request& out) {
  StaticDecodeContext c(data);
  if (!DecodeWStrAsUtf8(c, out.host).ok || !DecodeWord32(c, out.port).ok) return kBadAddressOrPort;
  // The field is 32 bits wide, a listening port only 16: a larger value
  // names no port, and neither a listener nor an address text takes it.
  if (out.port > 0xFFFF) return kBadAddressOrPort;
  if (!cancel && c.AnyLeft() && !DecodeWStrAsUtf8(c, out.description).ok) return kBadDescription;
  return kDecoded;
}

}  // namespace TnlSrvSide
