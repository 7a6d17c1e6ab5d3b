// What the declaration offers the message families beyond plain fields:
// one-byte enumerations with their texts, constructors from the field list,
// const members, envelopes that accept only some classes, hooks around the
// generated codec, a hand-written dump beside it, and the decode budget.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "framework/QuantumCodec.h"
#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtTrigger.h"
#include "tests/framework/CodecTestUtil.h"

namespace decltest {

using Msgs = std::vector<std::string>;

enum class PathKind : uint32_t { Any = 0, File = 1, Directory = 2 };
KRO_ENUM_TEXT(PathKind, Any, File, Directory)

class QtProbeItem : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeItem, 64,
                        (m_kind, Enum8<PathKind>, PathKind::File),
                        (m_size, Word32, 7),
                        (m_name, ConstMember<QtStr>),
                        (m_port, Local<QtTrigger>))
};
KRO_QUANTUM_DEFINE(QtProbeItem)

}  // namespace decltest

namespace wire::decltest {
using ItemOrCode = AnyOf<OneOf<::decltest::QtProbeItem, QtExitCode>>;
}

namespace decltest {

class QtProbeEnvelope : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeEnvelope, 48, (m_id, Word32), (m_content, decltest::ItemOrCode))
};
KRO_QUANTUM_DEFINE(QtProbeEnvelope)

// A pair whose rule spans two fields: m_low must not exceed m_high. The
// encoder refuses what the decoder refuses.
class QtProbeRange : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeRange, 48, (m_low, Word32), (m_high, Word32))
 public:
  bool QtAfterDecode(DecodeContext& ctx) { return Check(ctx); }
  bool QtBeforeEncode(EncodeContext& ctx) const { return Check(ctx); }

 private:
  bool Check(OpCx& ctx) const {
    if (m_low <= m_high) return true;
    ctx.Add(u"QtProbeRange: m_low above m_high");
    return false;
  }
};
KRO_QUANTUM_DEFINE(QtProbeRange)

// A secret shown by its length, every other field as generated.
class QtProbeLogin : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeLogin, 48, (m_user, Member<QtStr>), (m_password, Member<QtStr>))
};
KRO_QUANTUM_DEFINE_ONLY(QtProbeLogin, GetTypeId, Footprint, Encode, Decode)

ncwstring QtProbeLogin::Dump(DumpIndent indent, bool brief) const {
  return QtCodec::DumpWith(*this, indent, brief, [&](SeqPtr<char> field, ncwstring& out) {
    if (!wire::SameTypeName(field, "m_password")) return false;
    out += u"<";
    AppendDecimal(out, m_password ? m_password->size() : 0);
    out += u" characters>";
    return true;
  });
}

std::string Encoded(const QuantumS& q, Msgs* msgs = nullptr) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult r = q.Encode(ctx);
  if (msgs) *msgs = Messages(ctx);
  return r.ok ? ToHex(out.p_, ctx.Committed()) : std::string("failed");
}

template <class T>
CodecResult DecodeHex(T& q, const std::string& hex, Msgs* msgs) {
  const std::vector<unsigned char> in = Hex(hex);
  StaticDecodeContext ctx(in.data(), in.size());
  const CodecResult r = q.Decode(ctx);
  *msgs = Messages(ctx);
  return r;
}

class QuantumDecl : public ::testing::Test {
 protected:
  QuantumRegistry registry;
  void SetUp() override {
    RegisterQuantumClasses<QtProbeItem, QtProbeEnvelope, QtExitCode, QtTrigger, QtStr>(registry);
  }
};

TEST_F(QuantumDecl, ConstructorTakesFieldsInOrderAndDefaultsStay) {
  RefPtr<QtStr> name(new QtStr(u"ab"));
  RefPtr<QtTrigger> port(new QtTrigger);
  RefPtr<QtProbeItem> a(new QtProbeItem(PathKind::Directory, 9, name, port));
  EXPECT_EQ(a->m_kind, PathKind::Directory);
  EXPECT_EQ(a->m_size, 9u);
  EXPECT_EQ(a->m_name.Get(), name.Get());
  EXPECT_EQ(a->m_port.Get(), port.Get());
  // The message holds references of its own: the caller's outlive it.
  a.Reset();
  EXPECT_EQ(Narrow(name->AsSeq()), "ab");

  RefPtr<QtProbeItem> d(new QtProbeItem);
  EXPECT_EQ(d->m_kind, PathKind::File);
  EXPECT_EQ(d->m_size, 7u);
  EXPECT_FALSE(d->m_name);
  // A message shared read-only does not hand out its nested quanta for change.
  static_assert(std::is_same_v<decltype(d->m_name), RefPtrConst<QtStr>>);
}

TEST_F(QuantumDecl, ByteEnumerationOnTheWireAndInTheDump) {
  RefPtr<QtProbeItem> a(new QtProbeItem(PathKind::Directory, 1, new QtStr(u"x"), nullptr));
  EXPECT_EQ(Encoded(a.GetRef()), NormHex("00 00 00 0a 02 00 00 00 01 00 00 00 01 78"));
  EXPECT_EQ(Narrow(a->Dump(DumpIndent{0, 2}, false).AsSeq()),
            "QtProbeItem:\nm_kind: PathKind.Directory\nm_size: 1\nm_name: QtStr, 'x'\nm_port: null");

  // A value without a name travels and shows its number.
  RefPtr<QtProbeItem> b(new QtProbeItem);
  Msgs msgs;
  ASSERT_TRUE(DecodeHex(b.GetRef(), "00 00 00 09 c8 00 00 00 00 ff ff ff ff", &msgs).ok);
  EXPECT_EQ(static_cast<uint32_t>(b->m_kind), 200u);
  EXPECT_EQ(Narrow(EnumToText(b->m_kind).AsSeq()), "PathKind.200");
  EXPECT_EQ(Narrow(EnumToName(PathKind::File)), "File");
  EXPECT_TRUE(EnumToName(b->m_kind).empty());

  // A body that ends inside the byte fails on that field.
  ASSERT_FALSE(DecodeHex(b.GetRef(), "00 00 00 00", &msgs).ok);
  EXPECT_EQ(msgs, (Msgs{"DecodeByte(): premature end of input data", "Error decoding m_kind in QtProbeItem::Decode()"}));
}

TEST_F(QuantumDecl, EnvelopeTakesOnlyItsClassesAndRefusesByName) {
  RefPtr<QtProbeEnvelope> ok(new QtProbeEnvelope(3, new QtExitCode(5)));
  const std::string wire = Encoded(ok.GetRef());
  EXPECT_EQ(wire, NormHex("00 00 00 1a 00 00 00 03 00 00 00 0a 51 74 45 78 69 74 43 6f 64 65 00 00 00 04 00 00 00 05"));
  RefPtr<QtProbeEnvelope> back(new QtProbeEnvelope);
  Msgs msgs;
  ASSERT_TRUE(DecodeHex(back.GetRef(), wire, &msgs).ok);
  ASSERT_TRUE(back->m_content);
  EXPECT_EQ(Narrow(back->m_content->Dump(DumpIndent{0, 2}, false).AsSeq()), "QtExitCode:\nm_exitCode: 5");

  // A registered class that the envelope does not take: refused on its
  // name, so its body (here a size word with no bytes behind it) is never read.
  struct Case {
    const char* hex;
    Msgs msgs;
  } cases[] = {
      {"00 00 00 15 00 00 00 03 00 00 00 09 51 74 54 72 69 67 67 65 72 00 00 10 00",
       {"Quantum type ID QtTrigger is not allowed here",
        "Quantum type ID not allowed for m_content in QtProbeEnvelope::Decode()"}},
      {"00 00 00 0f 00 00 00 03 00 00 00 03 51 74 01 00 00 00 00",
       {"Quantum type ID Qt? is not allowed here",
        "Quantum type ID not allowed for m_content in QtProbeEnvelope::Decode()"}},
  };
  for (const Case& c : cases) {
    RefPtr<QtProbeEnvelope> e(new QtProbeEnvelope);
    EXPECT_FALSE(DecodeHex(e.GetRef(), c.hex, &msgs).ok) << c.hex;
    EXPECT_EQ(msgs, c.msgs) << c.hex;
    EXPECT_FALSE(e->m_content);
  }

  // The writer refuses the same content.
  RefPtr<QtProbeEnvelope> bad(new QtProbeEnvelope(3, new QtTrigger));
  EXPECT_EQ(Encoded(bad.GetRef(), &msgs), "failed");
  EXPECT_EQ(msgs, (Msgs{"Quantum type ID QtTrigger is not allowed here",
                        "Quantum type ID not allowed for m_content in QtProbeEnvelope::Encode()"}));
}

TEST_F(QuantumDecl, HooksRefuseWhatTheRuleRefusesOnBothSides) {
  Msgs msgs;
  RefPtr<QtProbeRange> r(new QtProbeRange(5, 4));
  EXPECT_EQ(Encoded(r.GetRef(), &msgs), "failed");
  EXPECT_EQ(msgs, (Msgs{"QtProbeRange: m_low above m_high"}));

  const std::vector<unsigned char> in = Hex("00 00 00 08 00 00 00 05 00 00 00 04 ee");
  StaticDecodeContext ctx(in.data(), in.size());
  EXPECT_FALSE(r->Decode(ctx).ok);
  EXPECT_EQ(Messages(ctx), (Msgs{"QtProbeRange: m_low above m_high"}));
  EXPECT_EQ(ctx.Position(), 4u);  // the size word, as for a failed field

  RefPtr<QtProbeRange> good(new QtProbeRange);
  ASSERT_TRUE(DecodeHex(good.GetRef(), "00 00 00 08 00 00 00 04 00 00 00 05", &msgs).ok);
  EXPECT_EQ(Encoded(good.GetRef()), NormHex("00 00 00 08 00 00 00 04 00 00 00 05"));
}

TEST_F(QuantumDecl, HandWrittenDumpKeepsTheGeneratedRest) {
  RefPtr<QtProbeLogin> l(new QtProbeLogin(new QtStr(u"ann"), new QtStr(u"hunter2")));
  EXPECT_EQ(Narrow(l->Dump(DumpIndent{2, 2}, false).AsSeq()),
            "QtProbeLogin:\n  m_user: QtStr, 'ann'\n  m_password: <7 characters>");
  EXPECT_EQ(Encoded(l.GetRef()), NormHex("00 00 00 12 00 00 00 03 61 6e 6e 00 00 00 07 68 75 6e 74 65 72 32"));
}

// The shape of one entry of a directory listing: seven objects a name.
class QtProbeAttrs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeAttrs, 64, (m_size, Word64), (m_owner, ConstMember<QtStr>),
                        (m_group, ConstMember<QtStr>), (m_mime, ConstMember<QtStr>))
};
KRO_QUANTUM_DEFINE(QtProbeAttrs)

class QtProbeName : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtProbeName, 64, (m_fileName, ConstMember<QtStr>), (m_longName, ConstMember<QtStr>),
                        (m_attrs, ConstMember<QtProbeAttrs>))
};
KRO_QUANTUM_DEFINE(QtProbeName)

TEST(DecodeBudget, LargestListingPassesAndZerosDoNot) {
  // 100,000 names with their attributes: 700,000 objects, within the budget.
  {
    RefPtr<QtVectS<QtProbeName>> names(new QtVectS<QtProbeName>);
    names->Reserve(100000);
    RefPtrConst<QtStr> owner(new QtStr(u"user")), group(new QtStr(u"staff")), mime(new QtStr(u"text/plain"));
    for (uint32_t i = 0; i < 100000; ++i) {
      ncwstring n(u"file-");
      AppendDecimal(n, i);
      names->Add(RefPtr<QtProbeName>(new QtProbeName(new QtStr(n), new QtStr(n),
                                                     new QtProbeAttrs(i, owner, group, mime))));
    }
    datavect<unsigned char> wire;
    BvectEncodeContext ec(&wire);
    ASSERT_TRUE(names->Encode(ec).ok);
    BvectDecodeContext dc(&wire);
    RefPtr<QtVectS<QtProbeName>> back(new QtVectS<QtProbeName>);
    ASSERT_TRUE(back->Decode(dc).ok) << ::testing::PrintToString(Messages(dc));
    EXPECT_EQ(back->Size(), 100000u);
    EXPECT_EQ(dc.Budget().used, 700000u);
  }

  // A vector whose size word covers ten megabytes of zeros: every four of
  // them read as an empty object, 2.6 million in all. The budget stops it
  // at a million, with the reason first and the position last; only the
  // size word is consumed.
  std::vector<unsigned char> zeros(10u << 20, 0);
  const uint32_t body = static_cast<uint32_t>(zeros.size() - 4);
  for (int i = 0; i < 4; ++i) zeros[i] = static_cast<unsigned char>(body >> (24 - 8 * i));
  StaticDecodeContext ctx(zeros.data(), zeros.size());
  RefPtr<QtVectS<QtTrigger>> v(new QtVectS<QtTrigger>);
  EXPECT_FALSE(v->Decode(ctx).ok);
  EXPECT_EQ(Messages(ctx), (Msgs{"Decoding would create more than 1000000 objects",
                                 "Error decoding item 1000000 in QtVectS::Decode()"}));
  EXPECT_EQ(ctx.Position(), 4u);

  // The same zeros one level down, inside members: the count is shared by
  // every context of the decode.
  const std::vector<unsigned char> nested = Hex("00 00 00 08 00 00 00 04 00 00 00 00");
  StaticDecodeContext small(nested.data(), nested.size());
  small.Budget().limit = 1;
  RefPtr<QtVectS<QtVectS<QtTrigger>>> vv(new QtVectS<QtVectS<QtTrigger>>);
  EXPECT_FALSE(vv->Decode(small).ok);
  EXPECT_EQ(Messages(small), (Msgs{"Decoding would create more than 1 objects",
                                   "Error decoding item 0 in QtVectS::Decode()",
                                   "Error decoding item 0 in QtVectS::Decode()"}));
}

}  // namespace decltest
