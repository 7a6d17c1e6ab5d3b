// What the file-system fuzz targets share: the registry of the family,
// filed once per process, and the checked encode-decode-encode of a message.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "fsproto/RegisterFsprotoQuanta.h"
#include "fuzz/FuzzCheck.h"

inline const QuantumRegistry& FsprotoFuzzRegistry() {
  static QuantumRegistry* const registry = [] {
    auto* r = new QuantumRegistry;
    RegisterGenericQuanta(*r);
    RegisterFsprotoQuanta(*r);
    return r;
  }();
  return *registry;
}

// The encoding of q; a message that was decoded must always encode.
inline std::vector<unsigned char> FuzzEncode(const QuantumS& q) {
  datavect<unsigned char> out;
  {
    BvectEncodeContext ctx(&out);
    const CodecResult r = q.Encode(ctx);
    KRO_FUZZ_CHECK(r.ok);
    KRO_FUZZ_CHECK(r.size == ctx.Committed());
  }
  return std::vector<unsigned char>(out.p_, out.p_ + out.s_);
}

// A decoded message, written and read again, must come back as the same
// bytes, the same text and the same footprint.
inline void FuzzCheckSameMessage(const QuantumS& a, const QuantumS& b) {
  KRO_FUZZ_CHECK(FuzzEncode(a) == FuzzEncode(b));
  KRO_FUZZ_CHECK(a.Dump(DumpIndent{}, false) == b.Dump(DumpIndent{}, false));
  KRO_FUZZ_CHECK(a.Footprint() == b.Footprint());
}
