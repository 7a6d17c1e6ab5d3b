// Helpers of the SSH message tests, beyond the message-test helpers of the
// file-system family (encode to hex, decode hex by registered name).
#pragma once

#include <string>
#include <vector>

#include "tests/fsproto/FsprotoTestUtil.h"

using Msgs = std::vector<std::string>;

inline std::string Null() { return "ff ff ff ff "; }

// The hex of a text's bytes, without a length.
inline std::string Ascii(const std::string& s) {
  return ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size()) + " ";
}

// A text as the QtStr encoding writes it: a 32-bit length and the bytes.
inline std::string StrHex(const std::string& s) {
  const unsigned char n[4] = {static_cast<unsigned char>(s.size() >> 24), static_cast<unsigned char>(s.size() >> 16),
                              static_cast<unsigned char>(s.size() >> 8), static_cast<unsigned char>(s.size())};
  return ToHex(n, 4) + " " + (s.empty() ? "" : Ascii(s));
}

// Encodes into a fixed buffer of the given capacity.
inline Encoded EncodeInto(const QuantumS& q, uint64_t capacity) {
  std::vector<unsigned char> buf(capacity + 1);
  StaticEncodeContext ctx(buf.data(), capacity);
  const CodecResult r = q.Encode(ctx);
  return Encoded{r.ok, r.size, ToHex(buf.data(), ctx.Size()), Messages(ctx)};
}

inline std::string Dump(const Quantum& q, uint32_t indent = 0, uint32_t step = 2) {
  return Narrow(q.Dump(DumpIndent{indent, step}, false).AsSeq());
}
