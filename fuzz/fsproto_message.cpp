// Fuzzes the decoder of every file-system message and vector, as the event
// pipe and the server link read them: the input is one byte n, a type name
// of n bytes ("QtKroEvResponse", "QtVectS[QtKroName]", ...) and the bytes to
// decode as that class.
//
// A decode that succeeds must report exactly what it consumed, and the
// message, written and decoded again, must give the same bytes, the same
// dump and the same footprint. A decode that fails must say why.
#include <cstddef>
#include <cstdint>

#include "fuzz/FsprotoFuzzSupport.h"

namespace {

bool IsFamilyName(SeqPtr<char> name) {
  const SeqPtr<char> plain("QtKro"), vect("QtVectS[QtKro");
  auto startsWith = [&](SeqPtr<char> prefix) {
    return name.size() >= prefix.size() && CompareSeq(SeqPtr<char>(name.data(), prefix.size()), prefix, 0) == 0;
  };
  return startsWith(plain) || startsWith(vect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QuantumRegistry& registry = FsprotoFuzzRegistry();
  if (size < 1 || size < 1u + data[0]) return 0;
  const SeqPtr<char> name(reinterpret_cast<const char*>(data + 1), data[0]);
  if (!IsFamilyName(name)) return 0;
  RefPtr<QuantumS> first = registry.Create(name);
  if (!first) return 0;

  StaticDecodeContext in(data + 1 + data[0], size - 1 - data[0]);
  const CodecResult r = first->Decode(in);
  if (!r.ok) {
    KRO_FUZZ_CHECK(r.size == 0);
    KRO_FUZZ_CHECK(in.MessageCount() > 0);
    return 0;
  }
  KRO_FUZZ_CHECK(r.size == in.Position());

  const std::vector<unsigned char> bytes = FuzzEncode(first.GetRef());
  RefPtr<QuantumS> second = registry.Create(name);
  StaticDecodeContext again(bytes.data(), bytes.size());
  const CodecResult r2 = second->Decode(again);
  KRO_FUZZ_CHECK(r2.ok);
  KRO_FUZZ_CHECK(r2.size == bytes.size());
  FuzzCheckSameMessage(first.GetRef(), second.GetRef());
  return 0;
}
