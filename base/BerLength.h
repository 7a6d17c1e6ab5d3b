// BER and DER length forms. The functions are templates over the codec
// contexts (DecodeContext, EncodeContext of the component framework): every
// byte goes through the context's throwing byte operations (DecodeByteT,
// EncodeByteT), found by argument-dependent lookup where the function is
// used, under a call-stack frame that names the step.
#pragma once

#include <cstdint>

#include "base/CallStack.h"
#include "base/OpCx.h"
#include "base/WException.h"

// Throws DecodeErr with the context's messages, one message of its own and
// the frames outwards from `outer`.
template <class Ctx>
[[noreturn]] void ThrowDecodeErr(Ctx& ctx, SeqPtr<WCHAR> location, const CallStack* outer) {
  CallStack here(location, outer);
  throw DecodeErr(ctx, &here);
}

// Reads a length: short form, long form (1 to 127 length bytes, leading
// zeros accepted) or the indefinite form 0x80 (length 0, not definite).
template <class Dcx>
void BerDecodeLengthT(Dcx& ctx, uint64_t& length, bool& definite, const CallStack* cs) {
  unsigned char first = 0;
  {
    CallStack at(u"BerDecodeLengthT() at first byte", cs);
    DecodeByteT(ctx, first, &at);
  }
  if (!(first & 0x80)) {
    length = first;
    definite = true;
    return;
  }
  if (first == 0x80) {
    length = 0;
    definite = false;
    return;
  }
  unsigned count = first & 0x7F;
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (value >= (uint64_t(1) << 56)) ThrowDecodeErr(ctx, u"BerDecodeLengthT() about to overflow", cs);
    unsigned char b = 0;
    CallStackWithNr at(u"BerDecodeLengthT() at inner byte", cs, i);
    DecodeByteT(ctx, b, &at);
    value = (value << 8) | b;
  }
  length = value;
  definite = true;
}

template <class Dcx>
void BerDecodeLengthDefiniteT(Dcx& ctx, uint64_t& length, const CallStack* cs) {
  CallStack at(u"BerDecodeLengthDefiniteT()", cs);
  bool definite = false;
  BerDecodeLengthT(ctx, length, definite, &at);
  if (!definite) ThrowDecodeErr(ctx, u"BerDecodeLengthDefiniteT() - decoded length is not definite", cs);
}

// The shortest definite form.
template <class Ecx>
void DerEncodeLengthT(Ecx& ctx, uint64_t length, const CallStack* cs) {
  if (length <= 127) {
    CallStack at(u"DerEncodeLengthT(): single byte", cs);
    EncodeByteT(ctx, static_cast<unsigned char>(length), &at);
    return;
  }
  unsigned n = 0;
  for (uint64_t v = length; v; v >>= 8) ++n;
  {
    CallStack at(u"DerEncodeLengthT(): first byte", cs);
    EncodeByteT(ctx, static_cast<unsigned char>(0x80 + n), &at);
  }
  for (unsigned i = 0; i < n; ++i) {
    CallStackWithNr at(u"DerEncodeLengthT(): subsequent byte", cs, i);
    EncodeByteT(ctx, static_cast<unsigned char>(length >> (8 * (n - 1 - i))), &at);
  }
}
