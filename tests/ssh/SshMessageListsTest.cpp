// Lists of SSH messages (QtVectS over the message classes): their dump,
// growth, release, footprints and element access, and their wire form both
// ways with the failure texts of each level. All lists share one core, so
// these cases run on a few element classes; the pipe and registry tests
// cover every instance by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "framework/CodecLimits.h"
#include "framework/QuantumFrame.h"
#include "tests/ssh/AllSshClientMessages.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// An object of class T that shows its reference count.
template <class T>
class Counted : public T {
 public:
  using T::T;
  uint32_t Count() const { return this->RefCountValue(); }
};

std::vector<uint32_t>* g_released = nullptr;

// A notice that reports a chosen footprint, records its release and can
// refuse to be written.
class Probe : public QtSshUnimplemented {
 public:
  uint32_t Count() const { return RefCountValue(); }
  explicit Probe(uint32_t nr, uint64_t footprint = 0, bool refuse = false)
      : QtSshUnimplemented(nr), m_footprint(footprint), m_refuse(refuse) {}
  ~Probe() override {
    if (g_released) g_released->push_back(m_seqNr);
  }
  uint64_t Footprint() const override { return m_footprint ? m_footprint : QtSshUnimplemented::Footprint(); }
  CodecResult Encode(EncodeContext& ctx) const override {
    if (!m_refuse) return QtSshUnimplemented::Encode(ctx);
    ctx.Add(u"refused");
    return CodecResult::Failure();
  }
  uint64_t m_footprint;
  bool m_refuse;
};

RefPtr<QtSshUnimplemented> Notice(uint32_t nr) { return RefPtr<QtSshUnimplemented>(new QtSshUnimplemented(nr)); }

// The text of the ensure check that f fails, or "no exception".
std::string EnsureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const StrEnsureFailed& e) {
    return Narrow(e.GetDescription());
  }
  return "no exception";
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SshMessageLists, Dumps) {
  RefPtr<QtVectS<QtSshUnimplemented>> v(new QtVectS<QtSshUnimplemented>);
  for (uint32_t i : {0u, 4u})
    EXPECT_EQ(Dump(v.GetRef(), i), "QtVectS, 0 objects");
  EXPECT_EQ(Narrow(QtVect<QtSshUnimplemented>().Dump({2, 2}, true).AsSeq()), "QtVect, 0 objects");
  v->Add(Notice(5));
  EXPECT_EQ(Dump(v.GetRef()), "QtVectS, 1 objects\n[0] QtSshUnimplemented:\n  m_seqNr: 5");
  v->Add(Notice(7));
  EXPECT_EQ(Dump(v.GetRef(), 0, 2),
            "QtVectS, 2 objects\n[0] QtSshUnimplemented:\n  m_seqNr: 5\n[1] QtSshUnimplemented:\n  m_seqNr: 7");
  EXPECT_EQ(Dump(v.GetRef(), 4, 2),
            "QtVectS, 2 objects\n    [0] QtSshUnimplemented:\n      m_seqNr: 5\n    [1] QtSshUnimplemented:\n"
            "      m_seqNr: 7");
  for (uint32_t i = 2; i < 11; ++i) v->Add(Notice(i));
  const std::string eleven = Dump(v.GetRef());
  EXPECT_TRUE(Has(eleven, "\n[9] QtSshUnimplemented:\n  m_seqNr: 9\n[10] QtSshUnimplemented:\n  m_seqNr: 10"))
      << eleven;

  // An element without fields shows its name alone.
  QtVectS<QtSshChannelClose> closes;
  closes.Add(RefPtr<QtSshChannelClose>(new QtSshChannelClose));
  closes.Add(RefPtr<QtSshChannelClose>(new QtSshChannelClose));
  EXPECT_EQ(Dump(closes, 2), "QtVectS, 2 objects\n  [0] QtSshChannelClose\n  [1] QtSshChannelClose");
}

TEST(SshMessageLists, GrowthFootprintAndSharing) {
  QtVectS<QtSshChannelClose> v;
  EXPECT_EQ(v.Elements().capacity(), 0u);
  const std::vector<std::pair<int, uint64_t>> growth = {{1, 2}, {3, 6}, {7, 14}, {15, 30}, {31, 62}};
  std::vector<const QtSshChannelClose*> added;
  for (auto [count, capacity] : growth) {
    while (static_cast<int>(added.size()) < count) {
      RefPtr<Counted<QtSshChannelClose>> c(new Counted<QtSshChannelClose>);
      v.Add(c);
      added.push_back(c.Get());
      EXPECT_EQ(c->Count(), 2u);
    }
    EXPECT_EQ(v.Elements().capacity(), capacity) << count;
    for (size_t i = 0; i < added.size(); ++i) ASSERT_EQ(v.At(i), added[i]);  // order kept by every growth
  }

  QtVectS<QtSshUnimplemented> f;
  RefPtr<Probe> a(new Probe(1, 48)), b(new Probe(2, 80));
  EXPECT_EQ(f.Add(a), 48u);
  EXPECT_EQ(f.Add(b), 80u);
  EXPECT_EQ(f.Footprint(), 104u + 128u);
  // The same element twice: two slots, two references, counted twice.
  EXPECT_EQ(f.Add(a), 48u);
  EXPECT_EQ(a->Count(), 3u);
  EXPECT_EQ(f.Footprint(), 104u + 176u);
  EXPECT_EQ(f.At(2), a.Get());
}

TEST(SshMessageLists, ReleaseInSlotOrder) {
  std::vector<uint32_t> released;
  g_released = &released;
  RefPtr<Probe> shared(new Probe(9));
  {
    RefPtr<QtVectS<QtSshUnimplemented>> v(new QtVectS<QtSshUnimplemented>);
    v->Add(RefPtr<Probe>(new Probe(0)));
    v->Add(RefPtr<Probe>(new Probe(1)));
    v->Add(shared);
    v->Add(RefPtr<Probe>(new Probe(2)));
  }
  EXPECT_EQ(released, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(shared->Count(), 1u);  // survives with one reference less

  // A list that nobody ever referenced can be destroyed, and releases what
  // it holds.
  released.clear();
  {
    Counted<QtVectS<QtSshUnimplemented>> unreferenced;
    EXPECT_EQ(unreferenced.Count(), 0x60000000u);
    unreferenced.Add(RefPtr<Probe>(new Probe(3)));
    unreferenced.Add(shared);
  }
  EXPECT_EQ(released, (std::vector<uint32_t>{3}));
  EXPECT_EQ(shared->Count(), 1u);
  shared.Reset();
  EXPECT_EQ(released, (std::vector<uint32_t>{3, 9}));
  g_released = nullptr;
}

TEST(SshMessageLists, ElementAccessAndChecks) {
  // A factory's list: empty, one reference, its registered name.
  RefPtr<QuantumS> made = QuantumRegistry::Instance()->Create("QtVectS[QtTerminalLog]");
  ASSERT_TRUE(made);
  EXPECT_EQ(Str(made->GetTypeId()), "QtVectS[QtTerminalLog]");
  EXPECT_EQ(Str(QtVect<QtTerminalLog>::QtTypeId()), "QtVect[QtTerminalLog]");
  EXPECT_EQ(Dump(made.GetRef()), "QtVectS, 0 objects");

  // const_ptr_at hands out a counted reference (the agent-forwarding channel
  // takes its agents this way).
  QtVectS<QtAuthAgentCtrl> agents;
  std::vector<RefPtr<Counted<QtAuthAgentCtrl>>> three;
  for (int i = 0; i < 3; ++i) {
    three.emplace_back(new Counted<QtAuthAgentCtrl>);
    agents.Add(three.back());
  }
  {
    RefPtrConst<QtAuthAgentCtrl> third = agents.Elements().const_ptr_at(2);
    EXPECT_EQ(third.Get(), three[2].Get());
    EXPECT_EQ(three[2]->Count(), 3u);
  }
  EXPECT_EQ(three[2]->Count(), 2u);

  // The checks name the element class as the reports always have.
  const std::string beyond = EnsureText([&] { agents.Elements().const_ptr_at(3); });
  EXPECT_TRUE(Has(beyond, "function 'datavect<struct RefData<class QtAuthAgentCtrl> >::operator []'")) << beyond;
  EXPECT_TRUE(Has(beyond, "!af_ && i<s_")) << beyond;
  const std::string at = EnsureText([&] { agents.At(3); });
  EXPECT_TRUE(Has(at, "function 'datavect<struct RefData<class QtAuthAgentCtrl> >::")) << at;
  QtVectS<QtSshReorderAlgs> empty;
  const std::string back = EnsureText([&] { empty.Elements().back(); });
  EXPECT_TRUE(Has(back, "function 'datavect<struct RefData<class QtSshReorderAlgs> >::at'")) << back;
  const std::string null = EnsureText([&] { empty.Add(RefPtrConst<QtSshReorderAlgs>()); });
  EXPECT_TRUE(Has(null,
                  "function 'RefPtrVectBase<class QtSshReorderAlgs,class QtSshReorderAlgs const *,"
                  "class RefPtrConst<class QtSshReorderAlgs> >::push_back'"))
      << null;
  EXPECT_TRUE(Has(null, "!!p")) << null;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.Elements().capacity(), 0u);
  EXPECT_EQ(empty.Footprint(), 104u);
}

// --- wire form ------------------------------------------------------------------

TEST(SshMessageLists, EncodeExamples) {
  const std::string zeros12 = "00 00 00 00 00 00 00 00 00 00 00 00";
  CheckEncodeCases({
      {"one notice", [] {
         RefPtr<QtVectS<QtSshUnimplemented>> v(new QtVectS<QtSshUnimplemented>);
         v->Add(Notice(5));
         return Q(v.Get());
       }, "00 00 00 08 00 00 00 04 00 00 00 05"},
      {"three closes", [] {
         RefPtr<QtVectS<QtSshChannelClose>> v(new QtVectS<QtSshChannelClose>);
         for (int i = 0; i < 3; ++i) v->Add(RefPtr<QtSshChannelClose>(new QtSshChannelClose));
         return Q(v.Get());
       }, "00 00 00 0c " + zeros12},
      {"three keep-alive triggers", [] {
         RefPtr<QtVectS<QtSshRecvBasedKeepAliveTrigger>> v(new QtVectS<QtSshRecvBasedKeepAliveTrigger>);
         for (int i = 0; i < 3; ++i) v->Add(RefPtr<QtSshRecvBasedKeepAliveTrigger>(new QtSshRecvBasedKeepAliveTrigger));
         return Q(v.Get());
       }, "00 00 00 0c " + zeros12},
      {"empty", [] { return Q(new QtVectS<QtSshOptions>); }, "00 00 00 00"},
      {"two identity requests", [] {
         RefPtr<QtVectS<QtAuthAgentRequestIdentities>> v(new QtVectS<QtAuthAgentRequestIdentities>);
         for (int i = 0; i < 2; ++i) v->Add(RefPtr<QtAuthAgentRequestIdentities>(new QtAuthAgentRequestIdentities));
         return Q(v.Get());
       }, "00 00 00 08 00 00 00 00 00 00 00 00"},
  });

  // The second of three fails: its texts, then the list's; nothing written,
  // the third is not asked.
  QtVectS<QtSshUnimplemented> v;
  v.Add(RefPtr<Probe>(new Probe(1)));
  v.Add(RefPtr<Probe>(new Probe(2, 0, true)));
  v.Add(RefPtr<Probe>(new Probe(3, 0, true)));
  Encoded e = EncodeToHex(v);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(e.msgs, (Msgs{"refused", "Error encoding item 1 of 3 in QtVectS::Encode()"}));

  QtVectS<QtSshUnimplemented> one;
  one.Add(Notice(5));
  e = EncodeInto(one, 3);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(e.msgs, (Msgs{"EncodeWord32(): out of space", "Error encoding total size 8 in QtVectS::Encode()"}));
  e = EncodeInto(one, 10);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.hex, "00 00 00 08");
  EXPECT_EQ(e.msgs, (Msgs{"Error encoding data of size 8 in QtVectS::Encode()"}));
  // A failed encoding leaves the list as it was: written again, whole.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(EncodeToHex(one).hex, "00 00 00 08 00 00 00 04 00 00 00 05") << i;
}

// An element whose encoding is n bytes, put in pieces of at most 1 MiB: on
// a context that only counts, a list of a few of them reaches the 4 GiB
// limit of the list's size word without 4 GiB of memory.
class Filler : public QtSshUnimplemented {
 public:
  explicit Filler(uint64_t n) : QtSshUnimplemented(0), m_n(n) {}
  CodecResult Encode(EncodeContext& ctx) const override {
    for (uint64_t left = m_n; left;) {
      const uint64_t piece = std::min<uint64_t>(left, uint64_t{1} << 20);
      if (!ctx.NeedPutSpace(piece)) return CodecResult::Failure();
      ctx.CommitPut(piece);
      left -= piece;
    }
    return CodecResult::Success(m_n);
  }
  uint64_t m_n;
};

TEST(SshMessageLists, SizeLimitOnACountingContext) {
  // A real notice (8 bytes), then fillers: items of exactly `total` bytes.
  auto list = [](uint64_t total) {
    RefPtr<QtVectS<QtSshUnimplemented>> v(new QtVectS<QtSshUnimplemented>);
    v->Add(Notice(5));
    for (uint64_t left = total - 8; left;) {
      const uint64_t piece = std::min<uint64_t>(left, uint64_t{1} << 30);
      v->Add(RefPtr<Filler>(new Filler(piece)));
      left -= piece;
    }
    return v;
  };
  {
    CountingEncodeContext ctx;
    const CodecResult r = list(0xFFFFFFFFull)->Encode(ctx);
    EXPECT_TRUE(r.ok) << testing::PrintToString(Messages(ctx));
    EXPECT_EQ(r.size, 0xFFFFFFFFull + 4);
    EXPECT_EQ(ctx.Total(), 0xFFFFFFFFull + 4);
    EXPECT_TRUE(Messages(ctx).empty());
  }
  {
    CountingEncodeContext ctx;
    const CodecResult r = list(0x100000000ull)->Encode(ctx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(ctx.Total(), 0u);
    EXPECT_EQ(Messages(ctx), (Msgs{"Total size 4294967296 exceeds WORD32_MAX in QtVectS::Encode()"}));
  }
  // Counting agrees with writing, for lists and for the messages in them;
  // an element's failure reads the same.
  for (const auto& q : std::vector<RefPtr<QuantumS>>{
           Q(list(8).Get()), Q(new QtVectS<QtSshOptions>), Q(Notice(7).Get()),
           Q(new QtSshChannelClose)}) {
    SCOPED_TRACE(Str(q->GetTypeId()));
    CountingEncodeContext ctx;
    const CodecResult r = q->Encode(ctx);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(ctx.Total(), r.size);
    EXPECT_EQ(EncodeToHex(q.GetRef()).size, r.size);
  }
  QtVectS<QtSshUnimplemented> refusing;
  refusing.Add(Notice(1));
  refusing.Add(RefPtr<Probe>(new Probe(2, 0, true)));
  CountingEncodeContext ctx;
  EXPECT_FALSE(refusing.Encode(ctx).ok);
  EXPECT_EQ(ctx.Total(), 0u);
  EXPECT_EQ(Messages(ctx), (Msgs{"refused", "Error encoding item 1 of 2 in QtVectS::Encode()"}));
}

TEST(SshMessageLists, DecodeExamples) {
  const Msgs closeSize = {"DecodeWord32(): premature end of input data",
                          "Error decoding data size in QtSshChannelClose::Decode()"};
  auto with = [](Msgs a, const std::string& b) {
    a.push_back(b);
    return a;
  };
  CheckDecodeCases({
      {"QtVectS[QtSshChannelClose]", "00 00 00 0c 00 00 00 00 00 00 00 00 00 00 00 00", true, 16, {}},
      {"QtVectS[QtSshChannelClose]", "00 00 00 00 ab cd", true, 4, {}},
      {"QtVectS[QtSshChannelClose]", "00 00 00 06 00 00 00 00 00 00", false, 4,
       with(closeSize, "Error decoding item 1 in QtVectS::Decode()")},
      {"QtVectS[QtSshChannelClose]", "00 00 00", false, 0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtVectS::Decode()"}},
      {"QtVectS[QtSshUnimplemented]", "00 00 00 10 00 00 00 04 00 00 00 05", false, 4,
       {"Insufficient input to decode 16 bytes in QtVectS::Decode()"}},
      {"QtVectS[QtSshUnimplemented]", "00 00 00 0c 00 00 00 04 00 00 00 05 00 00 00 09", false, 4,
       {"Insufficient input to decode 9 bytes in QtSshUnimplemented::Decode()",
        "Error decoding item 1 in QtVectS::Decode()"}},
      {"QtVectS[QtAuthAgentRequestIdentities]", "00 00 00 06 00 00 00 00 00 00 00 00", false, 4,
       {"DecodeWord32(): premature end of input data",
        "Error decoding data size in QtAuthAgentRequestIdentities::Decode()",
        "Error decoding item 1 in QtVectS::Decode()"}},
      {"QtVectS[QtAuthAgentRequestIdentities]", "00 00 00 08 00 00 00 00 00 00 00 00", true, 12, {}},
  });

  // S = 256 with 100 bytes after the size word.
  const Decoded d = DecodeHex("QtVectS[QtSshOptions]", "00 00 01 00" + Repeat("00 ", 100));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.consumed, 4u);
  EXPECT_EQ(d.msgs, (Msgs{"Insufficient input to decode 256 bytes in QtVectS::Decode()"}));

  // S = 6: the first close stays in the list.
  const Decoded six = DecodeHex("QtVectS[QtSshChannelClose]", "00 00 00 06 00 00 00 00 00 00");
  EXPECT_EQ(dynamic_cast<QtVectS<QtSshChannelClose>*>(six.obj.Get())->Size(), 1u);

  // Decoding appends: after two elements a failing first new one is item 2.
  for (const char* input : {"00 00 00 04 00 00 00 00", "00 00 00 02 00 00"}) {
    QtVectS<QtSshChannelClose> two;
    two.Add(RefPtr<QtSshChannelClose>(new QtSshChannelClose));
    two.Add(RefPtr<QtSshChannelClose>(new QtSshChannelClose));
    const std::vector<unsigned char> in = Hex(input);
    StaticDecodeContext ctx(in.data(), in.size());
    const CodecResult r = two.Decode(ctx);
    if (r.ok) {
      EXPECT_EQ(two.Size(), 3u);
    } else {
      EXPECT_EQ(Messages(ctx), with(closeSize, "Error decoding item 2 in QtVectS::Decode()"));
      EXPECT_EQ(two.Size(), 2u);
    }
  }
}

TEST(SshMessageLists, FrameOfZerosMeetsTheDecodeBudget) {
  // Every four zero bytes would be one more element: the budget stops the
  // list at a bounded number of objects, however long the frame claims to
  // be, and whatever list carries it.
  const uint64_t n = kMaxDecodeObjects + 10;
  std::vector<unsigned char> in(4 + 4 * n, 0);
  const uint64_t s = 4 * n;
  in[0] = static_cast<unsigned char>(s >> 24);
  in[1] = static_cast<unsigned char>(s >> 16);
  in[2] = static_cast<unsigned char>(s >> 8);
  in[3] = static_cast<unsigned char>(s);
  for (const char* name : {"QtVectS[QtSshChannelClose]", "QtVectS[QtAuthAgentRequestIdentities]"}) {
    SCOPED_TRACE(name);
    RefPtr<QuantumS> v = QuantumRegistry::Instance()->Create(name);
    StaticDecodeContext ctx(in.data(), in.size());
    EXPECT_FALSE(v->Decode(ctx).ok);
    const Msgs m = Messages(ctx);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(Has(m[0], "Decoding would create more than")) << m[0];
    EXPECT_EQ(m[1], "Error decoding item " + std::to_string(kMaxDecodeObjects) + " in QtVectS::Decode()");
    EXPECT_EQ(ctx.Position(), 4u);
  }
}

}  // namespace
