// What the wire tables of a message family check for each row: a message
// encoded to hex with its result and messages, hex decoded into a given
// object with how far the input was read, and dumps as plain strings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/Quantum.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "tests/framework/CodecTestUtil.h"

namespace wirecheck {

struct Encoded {
  bool ok = false;
  uint64_t size = 0;
  std::string hex;
  std::vector<std::string> msgs;
};

inline Encoded EncodeHex(const QuantumS& q) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult r = q.Encode(ctx);
  return Encoded{r.ok, r.size, ToHex(out.p_, ctx.Committed()), Messages(ctx)};
}

struct Decoded {
  bool ok = false;
  uint64_t size = 0;
  uint64_t position = 0;  // how far the input was read
  std::vector<std::string> msgs;
};

inline Decoded DecodeHexInto(QuantumS& q, const std::string& hex) {
  const std::vector<unsigned char> in = Hex(hex);
  StaticDecodeContext ctx(SeqPtr<unsigned char>(in.data(), in.size()));
  const CodecResult r = q.Decode(ctx);
  return Decoded{r.ok, r.size, ctx.Position(), Messages(ctx)};
}

inline std::string DumpText(const Quantum& q, DumpIndent indent = {2, 2}) {
  return Narrow(q.Dump(indent, false).AsSeq());
}

using Msgs = std::vector<std::string>;

// Makes the object a table row sends or decodes into: a default T, changed by f.
using Maker = std::function<RefPtr<QuantumS>()>;

template <class T>
Maker With(std::function<void(T&)> f = nullptr) {
  return [f] {
    RefPtr<T> q(new T);
    if (f) f(q.GetRef());
    return RefPtr<QuantumS>(q.Get());
  };
}

inline RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

inline RefPtr<QtBytes> Bytes(std::initializer_list<unsigned char> b) {
  RefPtr<QtBytes> q(new QtBytes);
  for (unsigned char c : b) q->GetWritable().push_back(c);
  return q;
}

// One row of a family's byte table: what a sender builds, an empty object to
// decode into, the bytes and the dump at (2, 2) (null: not checked).
struct WireCase {
  const char* name;
  Maker make;
  Maker fresh;
  const char* hex;
  const char* dump;
};

// Encoding gives exactly the bytes (and the dump); decoding them reads all
// of them into an object that encodes and dumps the same.
inline void CheckWireCase(const WireCase& c) {
  SCOPED_TRACE(c.name);
  RefPtr<QuantumS> sent = c.make();
  const Encoded e = EncodeHex(sent.GetRef());
  ASSERT_TRUE(e.ok) << testing::PrintToString(e.msgs);
  EXPECT_EQ(e.hex, NormHex(c.hex));
  EXPECT_EQ(e.size, Hex(c.hex).size());
  if (c.dump) {
    EXPECT_EQ(DumpText(sent.GetRef()), c.dump);
  }
  RefPtr<QuantumS> got = c.fresh();
  const Decoded d = DecodeHexInto(got.GetRef(), c.hex);
  ASSERT_TRUE(d.ok) << testing::PrintToString(d.msgs);
  EXPECT_EQ(d.size, Hex(c.hex).size());
  EXPECT_EQ(d.position, d.size);
  EXPECT_EQ(EncodeHex(got.GetRef()).hex, e.hex);
  EXPECT_EQ(DumpText(got.GetRef()), DumpText(sent.GetRef()));
}

}  // namespace wirecheck
