// QtVect / QtVectS: element storage, footprint total, dump, and the
// container codec with its failure messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QtVect.h"
#include "framework/QuantumCodec.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtTrigger.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

std::string Text(const ncwstring& s) { return Narrow(s.AsSeq()); }
std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

// Records its destruction and exposes its count; refuses to encode when asked.
std::vector<int>* g_destroyed = nullptr;

class QtProbe : public QuantumS {
 public:
  explicit QtProbe(int id = 0, bool refuse = false) : m_id(id), m_refuse(refuse) {}
  ~QtProbe() override {
    if (g_destroyed) g_destroyed->push_back(m_id);
  }
  static SeqPtr<char> QtTypeId() { return "QtProbe"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 50; }
  ncwstring Dump(DumpIndent, bool) const override { return ncwstring(u"QtProbe"); }
  CodecResult Encode(EncodeContext& ctx) const override {
    if (m_refuse) {
      ctx.Add(u"refused");
      return CodecResult::Failure();
    }
    return EncodeWord32(ctx, 0);
  }
  CodecResult Decode(DecodeContext& ctx) override {
    uint32_t v;
    return DecodeWord32(ctx, v);
  }
  uint32_t Count() const { return RefCountValue(); }

  int m_id;
  bool m_refuse;
};

TEST(QtVect, NewContainer) {
  RefPtr<QtVectS<QtEof>> v(new QtVectS<QtEof>);
  EXPECT_EQ(Id(v->GetTypeId()), "QtVectS[QtEof]");
  EXPECT_EQ(Id(QtVect<QtEof>::QtTypeId()), "QtVect[QtEof]");
  EXPECT_EQ(Text(v->GetTypeName()), "QtVectS");
  EXPECT_EQ(v->Size(), 0u);
  EXPECT_EQ(v->Footprint(), 104u);
  EXPECT_EQ(Text(v->Dump({7, 3}, false)), "QtVectS, 0 objects");
}

TEST(QtVect, GrowthAndFootprintTotal) {
  RefPtr<QtVectS<QtTrigger>> v(new QtVectS<QtTrigger>);
  const std::vector<std::pair<int, uint64_t>> capacities = {{1, 2}, {2, 2}, {3, 6}, {7, 14}, {15, 30}};
  int added = 0;
  for (auto [count, cap] : capacities) {
    while (added < count) {
      EXPECT_EQ(v->Add(RefPtr<QtTrigger>(new QtTrigger)), 48u);
      ++added;
    }
    EXPECT_EQ(v->Elements().capacity(), cap) << count;
  }
  RefPtr<QtVectS<QtTrigger>> three(new QtVectS<QtTrigger>);
  for (int i = 0; i < 3; ++i) three->Add(RefPtr<QtTrigger>(new QtTrigger));
  EXPECT_EQ(three->Footprint(), 248u);
}

TEST(QtVect, NullElementIsRefused) {
  RefPtr<QtVectS<QtTrigger>> v(new QtVectS<QtTrigger>);
  v->Add(RefPtr<QtTrigger>(new QtTrigger));
  try {
    v->Add(RefPtr<QtTrigger>());
    FAIL() << "no exception";
  } catch (const StrEnsureFailed& e) {
    EXPECT_NE(Narrow(e.GetDescription()).find("!!p"), std::string::npos);
  }
  EXPECT_EQ(v->Size(), 1u);
  EXPECT_EQ(v->Elements().capacity(), 2u);
  EXPECT_EQ(v->Footprint(), 104u + 48u);
}

TEST(QtVect, ReferencesAndIndexChecks) {
  RefPtr<QtProbe> p(new QtProbe);
  RefPtr<QtVect<QtProbe>> v(new QtVect<QtProbe>);
  EXPECT_EQ(p->Count(), 1u);
  v->Add(p);
  v->Add(p);
  EXPECT_EQ(v->Size(), 2u);
  EXPECT_EQ(p->Count(), 3u);
  EXPECT_EQ(v->Footprint(), 104u + 2 * 50u);
  EXPECT_EQ(v->At(1), p.Get());
  EXPECT_EQ(p->Count(), 3u);
  {
    RefPtrConst<QtProbe> r = v->ConstPtrAt(0);
    EXPECT_EQ(p->Count(), 4u);
  }
  for (auto access : {0, 1}) {
    try {
      if (access == 0)
        v->At(2);
      else
        v->ConstPtrAt(2);
      FAIL() << "no exception";
    } catch (const StrEnsureFailed& e) {
      EXPECT_NE(Narrow(e.GetDescription()).find("!af_ && i<s_"), std::string::npos);
    }
  }
}

TEST(QtVect, EraseChecksRangeAndKeepsTotal) {
  RefPtr<QtVect<QtProbe>> v(new QtVect<QtProbe>);
  for (int i = 0; i < 3; ++i) v->Add(RefPtr<QtProbe>(new QtProbe(i)));
  EXPECT_THROW(v->Erase(3), QtVect<QtProbe>::IndexOutOfRange);
  EXPECT_THROW(v->Erase(0, 4), QtVect<QtProbe>::IndexOutOfRange);
  v->Erase(1, 1);
  EXPECT_EQ(v->Size(), 2u);
  EXPECT_EQ(v->At(1)->m_id, 2);
  EXPECT_EQ(v->Footprint(), 104u + 100u);
  v->Erase(0);
  EXPECT_EQ(v->Size(), 0u);
  EXPECT_EQ(v->Footprint(), 104u);
  try {
    v->Erase(0);
    FAIL() << "no exception";
  } catch (const WException& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "QtVect: index out of range");
  }
}

TEST(QtVect, ReleasingTheContainerReleasesElementsInOrder) {
  std::vector<int> destroyed;
  g_destroyed = &destroyed;
  RefPtr<QtProbe> kept(new QtProbe(1));
  {
    RefPtr<QtVectS<QtProbe>> v(new QtVectS<QtProbe>);
    v->Add(RefPtr<QtProbe>(new QtProbe(0)));
    v->Add(kept);
    v->Add(RefPtr<QtProbe>(new QtProbe(2)));
  }
  EXPECT_EQ(destroyed, (std::vector<int>{0, 2}));
  EXPECT_EQ(kept->Count(), 1u);
  kept.Reset();
  EXPECT_EQ(destroyed, (std::vector<int>{0, 2, 1}));
  g_destroyed = nullptr;
}

TEST(QtVect, Dump) {
  RefPtr<QtVectS<QtTrigger>> t(new QtVectS<QtTrigger>);
  t->Add(RefPtr<QtTrigger>(new QtTrigger));
  t->Add(RefPtr<QtTrigger>(new QtTrigger));
  EXPECT_EQ(Text(t->Dump({2, 2}, false)), "QtVectS, 2 objects\n  [0] QtTrigger\n  [1] QtTrigger");
  EXPECT_EQ(Text(t->Dump({0, 4}, false)), "QtVectS, 2 objects\n[0] QtTrigger\n[1] QtTrigger");

  RefPtr<QtVectS<QtStr>> s(new QtVectS<QtStr>);
  s->Add(RefPtr<QtStr>(new QtStr(u"a")));
  s->Add(RefPtr<QtStr>(new QtStr(u"bc")));
  EXPECT_EQ(Text(s->Dump({2, 2}, false)), "QtVectS, 2 objects\n  [0] QtStr, 'a'\n  [1] QtStr, 'bc'");

  RefPtr<QtVectS<QtExitCode>> e(new QtVectS<QtExitCode>);
  e->Add(RefPtr<QtExitCode>(new QtExitCode(7)));
  EXPECT_EQ(Text(e->Dump({2, 2}, false)), "QtVectS, 1 objects\n  [0] QtExitCode:\n    m_exitCode: 7");
}

// --- codec ---------------------------------------------------------------------

TEST(QtVectS, EncodeTable) {
  struct Case {
    const char* name;
    RefPtr<QuantumS> v;
    uint64_t capacity;
    bool ok;
    uint64_t size;
    const char* bytes;
    Msgs msgs;
  };
  RefPtr<QtVectS<QtTrigger>> two(new QtVectS<QtTrigger>);
  two->Add(RefPtr<QtTrigger>(new QtTrigger));
  two->Add(RefPtr<QtTrigger>(new QtTrigger));
  RefPtr<QtVectS<QtStr>> strs(new QtVectS<QtStr>);
  strs->Add(RefPtr<QtStr>(new QtStr(u"a")));
  strs->Add(RefPtr<QtStr>(new QtStr(u"bc")));
  RefPtr<QtVectS<QtProbe>> refusing(new QtVectS<QtProbe>);
  refusing->Add(RefPtr<QtProbe>(new QtProbe(0)));
  refusing->Add(RefPtr<QtProbe>(new QtProbe(1, true)));
  refusing->Add(RefPtr<QtProbe>(new QtProbe(2)));
  const std::vector<Case> cases = {
      {"empty", RefPtr<QuantumS>(new QtVectS<QtEof>), 64, true, 4, "00 00 00 00", {}},
      {"two triggers", two.Get(), 64, true, 12, "00 00 00 08 00 00 00 00 00 00 00 00", {}},
      {"two strings", strs.Get(), 64, true, 15, "00 00 00 0b 00 00 00 01 61 00 00 00 02 62 63", {}},
      {"second of three fails", refusing.Get(), 64, false, 0, "",
       {"refused", "Error encoding item 1 of 3 in QtVectS::Encode()"}},
      {"no room for the size", two.Get(), 3, false, 0, "",
       {"EncodeWord32(): out of space", "Error encoding total size 8 in QtVectS::Encode()"}},
      {"no room for the items", two.Get(), 6, false, 0, "00 00 00 08",
       {"Error encoding data of size 8 in QtVectS::Encode()"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    unsigned char buf[64] = {};
    StaticEncodeContext ctx(buf, tc.capacity);
    CodecResult r = tc.v->Encode(ctx);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    EXPECT_EQ(ToHex(buf, ctx.Size()), NormHex(tc.bytes));
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

TEST(QtVectS, DecodeTable) {
  struct Case {
    const char* name;
    int already;  // elements the container holds before
    const char* input;
    bool ok;
    uint64_t size;
    uint64_t consumed;
    uint64_t elements;
    Msgs msgs;
  };
  const std::vector<Case> cases = {
      {"empty", 0, "00 00 00 00", true, 4, 4, 0, {}},
      {"two triggers", 0, "00 00 00 08 00 00 00 00 00 00 00 00", true, 12, 12, 2, {}},
      {"appends", 2, "00 00 00 04 00 00 00 00", true, 8, 8, 3, {}},
      {"no size", 0, "00 00 00", false, 0, 0, 0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtVectS::Decode()"}},
      {"size beyond input", 0, "00 00 00 08 00 00 00 00 00 00", false, 0, 4, 0,
       {"Insufficient input to decode 8 bytes in QtVectS::Decode()"}},
      {"size ends inside an item", 0, "00 00 00 06 00 00 00 00 ab cd", false, 0, 4, 1,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtTrigger::Decode()",
        "Error decoding item 1 in QtVectS::Decode()"}},
      {"failing first new item", 2, "00 00 00 02 ab cd", false, 0, 4, 2,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtTrigger::Decode()",
        "Error decoding item 2 in QtVectS::Decode()"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RefPtr<QtVectS<QtTrigger>> v(new QtVectS<QtTrigger>);
    for (int i = 0; i < tc.already; ++i) v->Add(RefPtr<QtTrigger>(new QtTrigger));
    const std::vector<unsigned char> in = Hex(tc.input);
    StaticDecodeContext ctx(in.data(), in.size());
    CodecResult r = v->Decode(ctx);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    EXPECT_EQ(ctx.Position(), tc.consumed);
    EXPECT_EQ(v->Size(), tc.elements);
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

TEST(QtVectS, StringsRoundTripAndTheElementTypeIsNotOnTheWire) {
  const std::vector<unsigned char> in = Hex("00 00 00 0b 00 00 00 01 61 00 00 00 02 62 63");
  RefPtr<QtVectS<QtStr>> s(new QtVectS<QtStr>);
  StaticDecodeContext ctx(in.data(), in.size());
  ASSERT_TRUE(s->Decode(ctx).ok);
  ASSERT_EQ(s->Size(), 2u);
  EXPECT_EQ(Narrow(s->At(1)->AsSeq()), "bc");
  // Two 4-byte bodies read as exit codes just as well.
  const std::vector<unsigned char> codes = Hex("00 00 00 10 00 00 00 04 00 00 00 01 00 00 00 04 00 00 00 02");
  RefPtr<QtVectS<QtExitCode>> e(new QtVectS<QtExitCode>);
  StaticDecodeContext ctx2(codes.data(), codes.size());
  ASSERT_TRUE(e->Decode(ctx2).ok);
  ASSERT_EQ(e->Size(), 2u);
  EXPECT_EQ(e->At(1)->m_exitCode, 2u);
  EXPECT_EQ(e->Footprint(), 104u + 2 * 64u);
}

}  // namespace

#include "framework/QtOutPort.h"

namespace {

TEST(QtOutPort, TypeNameDumpAndFootprint) {
  RefPtr<QtOutPort<QtEof>> p(new QtOutPort<QtEof>);
  EXPECT_EQ(Id(p->GetTypeId()), "QtOutPort[QtEof]");
  EXPECT_EQ(Id(p->GetTypeName()), "QtEof");  // the port side reports the element's name
  EXPECT_EQ(p->Footprint(), 120u);
  const std::string dump = Text(p->Dump({2, 2}, false));
  const std::string head = "QtOutPort[QtEof]: 0x";
  ASSERT_EQ(dump.substr(0, head.size()), head);
  const std::string digits = dump.substr(head.size());
  ASSERT_FALSE(digits.empty());
  EXPECT_NE(digits[0], '0');
  EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(std::stoull(digits, nullptr, 16), reinterpret_cast<uintptr_t>(p.Get()));
}

}  // namespace
