// QtStr: a wide text that is itself a quantum; every string operation of
// ncwstring applies to it directly.
//
// Wire form: the text as one EncodeWStrAsUtf8 (a 32-bit big-endian length of
// the UTF-8 form, then the UTF-8 bytes), with no object size of its own.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/Quantum.h"

class QtStr : public virtual QuantumS, public ncwstring {
 public:
  QtStr() = default;
  explicit QtStr(SeqPtr<WCHAR> text) : ncwstring(text) {}
  explicit QtStr(const ncwstring& text) : ncwstring(text) {}
  // Takes over the string's buffer; the argument is left empty.
  explicit QtStr(ncwstring&& text) : ncwstring(static_cast<ncwstring&&>(text)) {}
  template <size_t N>
  explicit QtStr(const WCHAR (&lit)[N]) : ncwstring(SeqPtr<WCHAR>(lit)) {}

  static SeqPtr<char> QtTypeId() { return "QtStr"; }

  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override;
  ncwstring Dump(DumpIndent indent, bool brief) const override;
  // The dump of a secret (a password, a key): "<N characters>", or "null"
  // when there is none; never the text itself.
  static void DumpSecret(ncwstring& out, const QtStr* secret);
  CodecResult Encode(EncodeContext& ctx) const override;
  CodecResult Decode(DecodeContext& ctx) override;
};
