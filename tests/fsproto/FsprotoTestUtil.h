// Helpers of the file-system message tests: encode to hex, decode hex into
// a class created by name, and short builders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "tests/framework/CodecTestUtil.h"

struct Encoded {
  bool ok;
  uint64_t size;
  std::string hex;
  std::vector<std::string> msgs;
};

inline Encoded EncodeToHex(const QuantumS& q) {
  datavect<unsigned char> out;
  Encoded e;
  {
    BvectEncodeContext ctx(&out);
    const CodecResult r = q.Encode(ctx);
    e.ok = r.ok;
    e.size = r.size;
    e.msgs = Messages(ctx);
  }
  e.hex = ToHex(out);
  return e;
}

struct Decoded {
  RefPtr<QuantumS> obj;
  bool ok;
  uint64_t size;
  uint64_t consumed;
  std::vector<std::string> msgs;
};

// Creates the class by its registered name and decodes the hex input into it.
inline Decoded DecodeHex(const char* typeName, const std::string& hex) {
  const std::vector<unsigned char> in = Hex(hex);
  Decoded d;
  d.obj = QuantumRegistry::Instance()->Create(typeName);
  EXPECT_TRUE(d.obj) << typeName;
  StaticDecodeContext ctx(in.data(), in.size());
  const CodecResult r = d.obj->Decode(ctx);
  d.ok = r.ok;
  d.size = r.size;
  d.consumed = ctx.Position();
  d.msgs = Messages(ctx);
  return d;
}

inline RefPtr<QtStr> Text(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

inline RefPtr<QtBytes> Bytes(const std::string& hex) {
  const std::vector<unsigned char> b = Hex(hex);
  RefPtr<QtBytes> q(new QtBytes);
  datavect<unsigned char>& w = q->GetWritable();
  w.resize(b.size());
  for (size_t i = 0; i < b.size(); ++i) w.p_[i] = b[i];
  return q;
}

inline std::string Str(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

inline std::string DumpText(const Quantum& q) { return Narrow(q.Dump(DumpIndent{}, false).AsSeq()); }
