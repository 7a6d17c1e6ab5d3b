// Helpers of the SSH message tests, beyond the message-test helpers of the
// file-system family (encode to hex, decode hex by registered name).
#pragma once

#include <functional>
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

inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

template <class T>
RefPtr<QuantumS> Q(T* p) {
  return RefPtr<QuantumS>(p);
}

// A message and the bytes it encodes to.
struct EncodeCase {
  const char* name;
  std::function<RefPtr<QuantumS>()> make;
  std::string hex;
};

// Each message encodes to its bytes, and those bytes decode (by registered
// name) to a message that encodes to them again and holds no reply port and
// no object reference.
inline void CheckEncodeCases(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RefPtr<QuantumS> q = c.make();
    const Encoded e = EncodeToHex(q.GetRef());
    ASSERT_TRUE(e.ok) << testing::PrintToString(e.msgs);
    EXPECT_EQ(e.hex, NormHex(c.hex));
    EXPECT_EQ(e.size, Hex(c.hex).size());
    const Decoded d = DecodeHex(Str(q->GetTypeId()).c_str(), e.hex);
    ASSERT_TRUE(d.ok) << testing::PrintToString(d.msgs);
    EXPECT_EQ(d.size, e.size);
    EXPECT_EQ(d.consumed, e.size);
    EXPECT_EQ(EncodeToHex(d.obj.GetRef()).hex, e.hex);
    const std::string dump = DumpText(d.obj.GetRef());
    EXPECT_EQ(dump.find("QtOutPort["), std::string::npos) << dump;
    EXPECT_EQ(dump.find("present"), std::string::npos) << dump;
  }
}

// Bytes decoded as a class: the outcome, the bytes consumed and the texts.
struct DecodeCase {
  const char* type;
  std::string hex;
  bool ok;
  uint64_t consumed;
  Msgs msgs;
};

inline void CheckDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.hex);
    const Decoded d = DecodeHex(c.type, c.hex);
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_EQ(d.size, c.ok ? c.consumed : 0);
    EXPECT_EQ(d.msgs, c.msgs);
  }
}
