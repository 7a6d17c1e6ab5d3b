// Fuzzes the data of the server's srvside-c2s and cancel-srvside-c2s
// requests. The first input byte picks the kind. Data that decodes gives an
// address the listener's address parser takes without fault, and encoding
// the decoded fields again decodes to the same fields; data that does not
// decode fails on the field that is broken.
#include <cstddef>
#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "net/NetAddress.h"
#include "ssh/client/managers/tnl/TnlSrvSideRequest.h"

namespace {

bool Same(const ncwstring& a, const ncwstring& b) { return CompareSeq(a.AsSeq(), b.AsSeq(), SeqCmpBinary) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool cancel = data[0] & 1;
  const SeqPtr<unsigned char> body(data + 1, size - 1);
  TnlSrvSide::Request r;
  const TnlSrvSide::DecodeStatus status = TnlSrvSide::DecodeRequest(body, cancel, r);
  if (status != TnlSrvSide::kDecoded) {
    KRO_FUZZ_CHECK(status == TnlSrvSide::kBadAddressOrPort || (!cancel && status == TnlSrvSide::kBadDescription));
    return 0;
  }
  if (cancel) KRO_FUZZ_CHECK(r.description.empty());
  NetAddress address;
  address.FromText(r.host.AsSeq(), 0);
  address.m_port = r.port;
  (void)address.ToTextWithPort();

  datavect<unsigned char> again;
  {
    BvectEncodeContext ec(&again);
    KRO_FUZZ_CHECK(EncodeWStrAsUtf8(ec, r.host.AsSeq()).ok);
    KRO_FUZZ_CHECK(EncodeWord32(ec, r.port).ok);
    if (!cancel) KRO_FUZZ_CHECK(EncodeWStrAsUtf8(ec, r.description.AsSeq()).ok);
  }
  TnlSrvSide::Request r2;
  KRO_FUZZ_CHECK(TnlSrvSide::DecodeRequest(SeqPtr<unsigned char>(&again[0], again.size()), cancel, r2) ==
                 TnlSrvSide::kDecoded);
  KRO_FUZZ_CHECK(Same(r.host, r2.host) && r.port == r2.port && Same(r.description, r2.description));
  return 0;
}
