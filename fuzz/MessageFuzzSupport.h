// What the message fuzz targets share: the checked encode-decode-encode of a
// message, and the whole target that decodes any class of one family chosen
// by its registered name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "fuzz/FuzzCheck.h"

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

// The input is one byte n, a type name of n bytes and the bytes to decode
// as that class; names that do not begin with "<prefix>" or
// "QtVectS[<prefix>" are not the family's and are skipped. A decode that
// succeeds must report exactly what it consumed, and the message, written
// and decoded again, must give the same bytes, dump and footprint. A decode
// that fails must say why.
inline void FuzzMessageByName(const QuantumRegistry& registry, SeqPtr<char> prefix, const uint8_t* data,
                              size_t size) {
  if (size < 1 || size < 1u + data[0]) return;
  const SeqPtr<char> name(reinterpret_cast<const char*>(data + 1), data[0]);
  const SeqPtr<char> vect("QtVectS[");
  auto startsWith = [&](SeqPtr<char> s, uint64_t from) {
    return name.size() >= from + s.size() && CompareSeq(SeqPtr<char>(name.data() + from, s.size()), s, 0) == 0;
  };
  if (!startsWith(prefix, 0) && !(startsWith(vect, 0) && startsWith(prefix, vect.size()))) return;
  RefPtr<QuantumS> first = registry.Create(name);
  if (!first) return;

  StaticDecodeContext in(data + 1 + data[0], size - 1 - data[0]);
  const CodecResult r = first->Decode(in);
  if (!r.ok) {
    KRO_FUZZ_CHECK(r.size == 0);
    KRO_FUZZ_CHECK(in.MessageCount() > 0);
    return;
  }
  KRO_FUZZ_CHECK(r.size == in.Position());

  const std::vector<unsigned char> bytes = FuzzEncode(first.GetRef());
  RefPtr<QuantumS> second = registry.Create(name);
  StaticDecodeContext again(bytes.data(), bytes.size());
  const CodecResult r2 = second->Decode(again);
  KRO_FUZZ_CHECK(r2.ok);
  KRO_FUZZ_CHECK(r2.size == bytes.size());
  FuzzCheckSameMessage(first.GetRef(), second.GetRef());
}
