// Message classes declared as field lists: their wire form, failure
// messages, dumps and footprints, on the control quanta and on a sample
// class that uses every wire form.
#include <gtest/gtest.h>

#include <functional>

#include "framework/QuantumCodec.h"
#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtTrigger.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

// Supplies the value type and the dump text for the Enum wire form. Only 1 has a name; another
// value shows its number, so 9 becomes Color.9.
struct ColorTraits {
  using Type = uint32_t;
  static ncwstring Text(uint32_t v) {
    ncwstring s(u"Color.");
    if (v == 1)
      s.append(u"Red", 3);
    else
      AppendDecimal(s, v);
    return s;
  }
};

// Every wire form once.
class QtSample : public QuantumS {
  // The order of this list is both the wire order and the dump order, so moving a field breaks the
  // byte strings and dump texts below. The third item of an entry is its default; fields without
  // one start as zero or null. The 80 is the footprint of an object with no members present.
  KRO_QUANTUM(QtSample, 80,
              (m_flag, Bool, true),
              (m_byte, Byte, 7),
              (m_word16, Word16),
              (m_word64, Word64, 0x0102030405060708ull),
              (m_rate, Float64, 1234.5),
              (m_color, Enum<ColorTraits>, 1),
              (m_name, Member<QtStr>),
              (m_code, Member<QtExitCode>),
              (m_aux, Any),
              (m_port, Local<QtTrigger>))
};
KRO_QUANTUM_DEFINE(QtSample)

// A chain of itself: input decides how deep it nests.
class QtNest : public QuantumS {
  KRO_QUANTUM(QtNest, 48, (m_inner, Member<QtNest>))
};
KRO_QUANTUM_DEFINE(QtNest)

// A member whose encoding always fails, to see the messages travel outwards.
class QtRefusing : public QuantumS {
 public:
  static SeqPtr<char> QtTypeId() { return "QtRefusing"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return 48; }
  ncwstring Dump(DumpIndent, bool) const override { return ncwstring(u"QtRefusing"); }
  // Leaves its own message and writes nothing, so the enclosing class has to add the message that
  // names the failing field.
  CodecResult Encode(EncodeContext& ctx) const override {
    ctx.Add(u"refused");
    return CodecResult::Failure();
  }
  CodecResult Decode(DecodeContext&) override { return CodecResult::Failure(); }
};

class QtHolder : public QuantumS {
  KRO_QUANTUM(QtHolder, 56, (m_first, Word32, 1), (m_ref, Member<QtRefusing>))
};
KRO_QUANTUM_DEFINE(QtHolder)

struct EncodeCase {
  // A row gives the room the context may use, at most the 64 bytes of the test's buffer, and what
  // is expected after Encode. The bytes are those held by the context even on failure, when size
  // is 0, so a partly written header shows up.
  const char* name;
  std::function<RefPtr<QuantumS>()> make;
  uint64_t capacity;
  bool ok;
  uint64_t size;
  const char* bytes;
  Msgs msgs;
};

TEST(QuantumCodec, EncodeTable) {
  // Returns a factory bound to c, so the quantum is created only when its row runs.
  auto exitCode = [](uint32_t c) { return [c] { return RefPtr<QuantumS>(new QtExitCode(c)); }; };
  auto trigger = [] { return RefPtr<QuantumS>(new QtTrigger); };
  auto refusing = [] {
    RefPtr<QtHolder> h(new QtHolder);
    h->m_ref = new QtRefusing;
    return RefPtr<QuantumS>(h.Get());
  };
  // 258 is 0x0102, which gives the body 00 00 01 02 behind a size word of 4. With 6 bytes of room
  // the size word fits but the 4-byte body does not fit in the remaining 2, so those first 4 bytes
  // stay in the context. When a member fails, the output stays empty although m_first precedes it:
  // nothing reaches the target until the whole body has been encoded.
  const std::vector<EncodeCase> cases = {
      {"trigger", trigger, 64, true, 4, "00 00 00 00", {}},
      {"exit code 258", exitCode(258), 64, true, 8, "00 00 00 04 00 00 01 02", {}},
      {"exit code max", exitCode(0xFFFFFFFF), 64, true, 8, "00 00 00 04 ff ff ff ff", {}},
      {"trigger, 3 bytes of room", trigger, 3, false, 0, "",
       {"EncodeWord32(): out of space", "Error encoding total size (0) in QtTrigger::Encode()"}},
      {"exit code, 6 bytes of room", exitCode(5), 6, false, 0, "00 00 00 04",
       {"Error encoding data of size 4 in QtExitCode::Encode()"}},
      {"member fails", refusing, 64, false, 0, "", {"refused", "Error encoding m_ref in QtHolder::Encode()"}},
  };
  for (const EncodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    RefPtr<QuantumS> q = tc.make();
    unsigned char buf[64] = {};
    StaticEncodeContext ctx(buf, tc.capacity);
    CodecResult r = q->Encode(ctx);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    EXPECT_EQ(ToHex(buf, ctx.Size()), NormHex(tc.bytes));
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

// Here size is what Decode reports and consumed is where the context stands afterwards. They
// differ on failure: size is 0, but a size word that was read stays consumed.
struct DecodeCase {
  const char* name;
  std::function<RefPtr<QuantumS>()> make;
  const char* input;
  bool ok;
  uint64_t size;
  uint64_t consumed;
  Msgs msgs;
};

TEST(QuantumCodec, DecodeTable) {
  auto trigger = [] { return RefPtr<QuantumS>(new QtTrigger); };
  auto eof = [] { return RefPtr<QuantumS>(new QtEof); };
  auto exitCode = [] { return RefPtr<QuantumS>(new QtExitCode(77)); };
  // The size word, not the field list, decides how far Decode advances: a body of 6 bytes for the
  // 4-byte exit code moves on by 4 + 6 = 10 and ignores the last two. A size of 16 with only 5
  // bytes left is refused before any field is read, at position 4. With just 3 bytes of input
  // there is no size word and the position stays 0.
  const std::vector<DecodeCase> cases = {
      {"empty body", trigger, "00 00 00 00", true, 4, 4, {}},
      {"unknown body skipped", trigger, "00 00 00 03 aa bb cc", true, 7, 7, {}},
      {"field-less, any body", eof, "00 00 00 02 ab cd", true, 6, 6, {}},
      {"exit code with extra bytes", exitCode, "00 00 00 06 00 00 00 05 ee ff", true, 10, 10, {}},
      {"exit code, body too short", exitCode, "00 00 00 02 00 05", false, 0, 4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_exitCode in QtExitCode::Decode()"}},
      {"no size word", trigger, "00 00 00", false, 0, 0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtTrigger::Decode()"}},
      {"body announced beyond input", trigger, "00 00 00 10 01 02 03 04 05", false, 0, 4,
       {"Insufficient input to decode 16 bytes in QtTrigger::Decode()"}},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    RefPtr<QuantumS> q = tc.make();
    const std::vector<unsigned char> in = Hex(tc.input);
    StaticDecodeContext ctx(in.data(), in.size());
    CodecResult r = q->Decode(ctx);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    EXPECT_EQ(ctx.Position(), tc.consumed);
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
  // The table checks only sizes and messages; this decode shows that the value comes from the
  // first four body bytes, not from the surplus.
  RefPtr<QtExitCode> ec(new QtExitCode);
  const std::vector<unsigned char> in = Hex("00 00 00 06 00 00 00 05 ee ff");
  StaticDecodeContext ctx(in.data(), in.size());
  ASSERT_TRUE(ec->Decode(ctx).ok);
  EXPECT_EQ(ec->m_exitCode, 5u);
}

TEST(QuantumCodec, DumpsAndFootprints) {
  RefPtr<QtExitCode> ec(new QtExitCode(3));
  // The first number is the indentation of the field lines; the second is added for each nested
  // object. The class name itself is not indented, because it follows text already on the line.
  EXPECT_EQ(Narrow(ec->Dump({4, 2}, false).AsSeq()), "QtExitCode:\n    m_exitCode: 3");
  ec->m_exitCode = 0xFFFFFFFF;
  EXPECT_EQ(Narrow(ec->Dump({0, 2}, false).AsSeq()), "QtExitCode:\nm_exitCode: 4294967295");
  RefPtr<QtEof> eof(new QtEof);
  EXPECT_EQ(Narrow(eof->Dump({6, 3}, true).AsSeq()), "QtEof");
  EXPECT_EQ(Narrow(DumpMember({8, 2}, false, nullptr).AsSeq()), "null");
  EXPECT_EQ(eof->Footprint(), 48u);
  EXPECT_EQ(ec->Footprint(), 64u);
  EXPECT_EQ(std::string(ec->GetTypeId().data(), ec->GetTypeId().size()), "QtExitCode");
  // The length excludes a terminating zero; it is also the length word written before the type
  // name of an Any member.
  EXPECT_EQ(ec->GetTypeId().size(), 10u);
}

// --- the sample class: every wire form ------------------------------------------

const char kSampleDefaultBody[] =
    "01 07 00 00 01 02 03 04 05 06 07 08 40 93 4a 00 00 00 00 00 00 00 00 01"
    " ff ff ff ff ff ff ff ff 00 00 00 00";

class SampleTest : public ::testing::Test {
 protected:
  QuantumRegistry registry;
  // An Any member carries its class as a type name, and decoding can create only registered
  // classes. The Any member in these tests needs QtExitCode here.
  void SetUp() override { RegisterQuantumClasses<QtExitCode, QtTrigger, QtStr>(registry); }

  // Fills every reference and changes most scalars from their defaults; m_byte and m_word64 keep
  // theirs.
  static RefPtr<QtSample> Full() {
    RefPtr<QtSample> s(new QtSample);
    s->m_flag = false;
    s->m_word16 = 0x1234;
    s->m_rate = 0.25;
    s->m_color = 9;
    s->m_name = new QtStr(u"ab");
    s->m_code = new QtExitCode(5);
    s->m_aux = new QtExitCode(9);
    s->m_port = new QtTrigger;
    return s;
  }
  // Encodes into a growing vector, so room is no concern, and returns the committed bytes as hex.
  // It also checks that the reported size equals the number of bytes committed.
  static std::string Encoded(const QuantumS& q) {
    datavect<unsigned char> out;
    BvectEncodeContext ctx(&out);
    CodecResult r = q.Encode(ctx);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(Messages(ctx));
    EXPECT_EQ(r.size, ctx.Committed());
    return ToHex(out.p_, ctx.Committed());
  }
};

TEST_F(SampleTest, DefaultsAndEmptyMembersOnTheWire) {
  RefPtr<QtSample> s(new QtSample);
  // The size word 0x24 is 36: the scalars take 1 + 1 + 2 + 8 + 8 + 4 = 24 bytes and the three
  // empty members 4 each. A null Member is written as ff ff ff ff, since a size of zero means a
  // present object with an empty body; a null Any is a type name of length zero. The local m_port
  // adds nothing.
  EXPECT_EQ(Encoded(s.GetRef()), NormHex(std::string("00 00 00 24 ") + kSampleDefaultBody));
}

TEST_F(SampleTest, FullRoundTrip) {
  const std::string wire = Encoded(Full().GetRef());
  // The size word 0x3c is 60: 24 bytes of scalars, 4 + 2 for m_name, 4 + 4 for m_code, and 22 for
  // m_aux, which is a name length, the 10-character name, a size word and a 4-byte body.
  EXPECT_EQ(wire, NormHex("00 00 00 3c  00 07 12 34 01 02 03 04 05 06 07 08 3f d0 00 00 00 00 00 00"
                          " 00 00 00 09  00 00 00 02 61 62  00 00 00 04 00 00 00 05"
                          " 00 00 00 0a 51 74 45 78 69 74 43 6f 64 65 00 00 00 04 00 00 00 09"));
  const std::vector<unsigned char> in = Hex(wire);
  RefPtr<QtSample> d(new QtSample);
  d->m_port = new QtTrigger;  // process-local: never travels, emptied by Decode
  StaticDecodeContext ctx(in.data(), in.size());
  CodecResult r = d->Decode(ctx);
  ASSERT_TRUE(r.ok) << ::testing::PrintToString(Messages(ctx));
  EXPECT_EQ(r.size, in.size());
  EXPECT_FALSE(d->m_flag);
  EXPECT_EQ(d->m_word16, 0x1234);
  EXPECT_EQ(d->m_rate, 0.25);
  EXPECT_EQ(d->m_color, 9u);
  ASSERT_TRUE(d->m_name);
  EXPECT_EQ(Narrow(d->m_name->AsSeq()), "ab");
  ASSERT_TRUE(d->m_code);
  EXPECT_EQ(d->m_code->m_exitCode, 5u);
  ASSERT_TRUE(d->m_aux);
  ASSERT_NE(d->m_aux.DynCast<QtExitCode>(), nullptr);
  EXPECT_EQ(d->m_aux.DynCast<QtExitCode>()->m_exitCode, 9u);
  EXPECT_FALSE(d->m_port);
  EXPECT_EQ(Encoded(d.GetRef()), wire);
}

TEST_F(SampleTest, EmptyMarkersDecodeAsNull) {
  // Decoding starts from an object with every member set; on a fresh one the null checks would
  // hold even if Decode left the members alone.
  RefPtr<QtSample> d = Full();
  const std::vector<unsigned char> in = Hex(std::string("00 00 00 24 ") + kSampleDefaultBody);
  StaticDecodeContext ctx(in.data(), in.size());
  ASSERT_TRUE(d->Decode(ctx).ok);
  EXPECT_FALSE(d->m_name);
  EXPECT_FALSE(d->m_code);
  EXPECT_FALSE(d->m_aux);
}

TEST_F(SampleTest, MemberFailureChains) {
  // These 24 bytes cover the scalars up to m_color, so what a case appends is read as m_name
  // first.
  const std::string head = "01 07 00 00 01 02 03 04 05 06 07 08 40 93 4a 00 00 00 00 00 00 00 00 01";
  struct Case {
    const char* name;
    std::string body;
    Msgs msgs;
  };
  // Messages run from the innermost failure outwards, so the last one names the field of QtSample.
  // In the unknown class case the bytes are complete, and only the unregistered name makes it
  // fail.
  const std::vector<Case> cases = {
      {"member size cut", head + " ff ff", {"Error decoding data size of m_name in QtSample::Decode()"}},
      {"member body cut", head + " 00 00 00 05 61 62",
       {"DecodeString(): premature end of input data", "DecodeWStrAsUtf8(): error decoding UTF-8 string",
        "Error decoding string in QtStr::Decode()", "Error decoding m_name in QtSample::Decode()"}},
      {"nested object cut", head + " ff ff ff ff 00 00 00 04 00 00",
       {"Insufficient input to decode 4 bytes in QtExitCode::Decode()",
        "Error decoding m_code in QtSample::Decode()"}},
      {"unknown class", head + " ff ff ff ff ff ff ff ff 00 00 00 02 51 78 00 00 00 00",
       {"Unrecognized quantum type ID decoded for m_aux in QtSample::Decode()"}},
      {"type name cut", head + " ff ff ff ff ff ff ff ff 00 00 00 09 51 78",
       {"DecodeString(): premature end of input data", "Error decoding m_aux in QtSample::Decode()"}},
      {"first field missing", "", {"DecodeByte(): premature end of input data",
                                    "DecodeBoolean(): failed at DecodeByte()",
                                    "Error decoding m_flag in QtSample::Decode()"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<unsigned char> in = Hex(tc.body);
    // The size word states the true length of the shortened body. The outer size check therefore
    // passes and the failure happens inside a field.
    const uint32_t n = static_cast<uint32_t>(in.size());
    in.insert(in.begin(), {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    RefPtr<QtSample> d(new QtSample);
    StaticDecodeContext ctx(in.data(), in.size());
    CodecResult r = d->Decode(ctx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.size, 0u);
    // Whichever field fails, only the size word counts as consumed.
    EXPECT_EQ(ctx.Position(), 4u);
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

TEST_F(SampleTest, DumpShowsEveryFieldInOrder) {
  RefPtr<QtSample> s = Full();
  // Clearing m_aux puts a null member in the middle of an otherwise full dump.
  s->m_aux.Reset();
  // Field lines start at indentation 2 and the field of the nested m_code at 2 + 2 = 4. The word
  // 0x1234 shows as decimal 4660.
  EXPECT_EQ(Narrow(s->Dump({2, 2}, false).AsSeq()),
            "QtSample:\n"
            "  m_flag: false\n"
            "  m_byte: 7\n"
            "  m_word16: 4660\n"
            "  m_word64: 72623859790382856\n"
            "  m_rate: 0.25\n"
            "  m_color: Color.9\n"
            "  m_name: QtStr, 'ab'\n"
            "  m_code: QtExitCode:\n"
            "    m_exitCode: 5\n"
            "  m_aux: null\n"
            "  m_port: QtTrigger");
  RefPtr<QtSample> d(new QtSample);
  // The default colour 1 has a name, which covers the other branch of ColorTraits::Text.
  EXPECT_NE(Narrow(d->Dump({0, 2}, false).AsSeq()).find("m_rate: 1234.5\nm_color: Color.Red\n"), std::string::npos);
}

TEST_F(SampleTest, FootprintCountsPresentMembers) {
  RefPtr<QtSample> s(new QtSample);
  EXPECT_EQ(s->Footprint(), 80u);
  s = Full();
  const uint64_t name = s->m_name->Footprint();
  // A present member adds its own footprint plus 64. The local m_port counts too, although it
  // never travels, because it still occupies memory.
  EXPECT_EQ(s->Footprint(), 80u + (name + 64) + (64 + 64) + (64 + 64) + (48 + 64));
}

// --- nesting ---------------------------------------------------------------------

void PutBe32(std::vector<unsigned char>& out, uint64_t v) {
  // Writes the high byte first. Bits of v above the lowest 32 are dropped, so callers must keep
  // sizes within that range.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// levels nested QtNest encodings, the innermost holding the empty marker:
// 4 bytes of input per level.
std::vector<unsigned char> NestChain(uint32_t levels) {
  std::vector<unsigned char> in;
  in.reserve(4ull * levels + 4);
  // Each size word covers everything after it, including the final marker. For two levels the
  // words are 8 and 4, then ff ff ff ff.
  for (uint32_t k = 0; k < levels; ++k) PutBe32(in, 4ull * (levels - k));
  PutBe32(in, 0xFFFFFFFF);
  return in;
}

TEST(QuantumNesting, DepthLimitStopsDeepInput) {
  {
    // A chain of exactly the permitted depth must decode. The count includes the outermost object
    // n, so the limit is on objects in the chain, not on members below the first.
    const std::vector<unsigned char> in = NestChain(kMaxDecodeDepth);
    StaticDecodeContext ctx(in.data(), in.size());
    RefPtr<QtNest> n(new QtNest);
    ASSERT_TRUE(n->Decode(ctx).ok);
    uint32_t depth = 0;
    for (const QtNest* p = n.Get(); p; p = p->m_inner.Get()) ++depth;
    EXPECT_EQ(depth, kMaxDecodeDepth);
  }
  // A million levels in four megabytes: refused at the limit, without
  // running the stack out.
  const std::vector<unsigned char> in = NestChain(1000000);
  StaticDecodeContext ctx(in.data(), in.size());
  RefPtr<QtNest> n(new QtNest);
  EXPECT_FALSE(n->Decode(ctx).ok);
  const Msgs msgs = Messages(ctx);
  // The level that is refused leaves one message, and each of the kMaxDecodeDepth levels around it
  // adds one while the calls return.
  ASSERT_EQ(msgs.size(), kMaxDecodeDepth + 1);
  EXPECT_EQ(msgs.front(), "Nesting deeper than 64 levels in QtNest::Decode()");
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i], "Error decoding m_inner in QtNest::Decode()");
}

TEST(QuantumNesting, AnyClassMembersAreBoundedToo) {
  // A QtSample whose m_aux holds a QtSample whose m_aux holds ..., 10,000
  // levels written from the outside in.
  QuantumRegistry registry;
  RegisterQuantumClasses<QtSample>(registry);
  // The innermost sample has a null m_aux, which ends the chain; with its size word it is 40 bytes
  // long.
  const std::vector<unsigned char> inner = Hex(std::string("00 00 00 24 ") + kSampleDefaultBody);
  // One level without its size word: the 24 bytes of scalars, two null markers, then the length
  // and the 8 characters of the type name, 44 bytes in all. It stops where the size word of the
  // next sample must follow.
  const std::vector<unsigned char> head = Hex(
      "01 07 00 00 01 02 03 04 05 06 07 08 40 93 4a 00 00 00 00 00 00 00 00 01 ff ff ff ff ff ff ff ff"
      " 00 00 00 08 51 74 53 61 6d 70 6c 65");
  const uint64_t levels = 10000;
  std::vector<unsigned char> wire;
  for (uint64_t k = 0; k < levels; ++k) {
    // The size at level k covers the heads from this level inwards, the size words of the wrapped
    // levels below it, and the innermost sample, which brings its own size word. With two levels
    // the outer size is 2 * 44 + 4 + 40 = 132 and the next is 44 + 40 = 84.
    PutBe32(wire, (levels - k) * head.size() + (levels - 1 - k) * 4 + inner.size());
    wire.insert(wire.end(), head.begin(), head.end());
  }
  wire.insert(wire.end(), inner.begin(), inner.end());
  StaticDecodeContext ctx(wire.data(), wire.size());
  RefPtr<QtSample> s(new QtSample);
  EXPECT_FALSE(s->Decode(ctx).ok);
  // The front message comes from the level that hit the limit, the back one from the outermost
  // sample.
  EXPECT_EQ(Messages(ctx).front(), "Nesting deeper than 64 levels in QtSample::Decode()");
  EXPECT_EQ(Messages(ctx).back(), "Error decoding m_aux in QtSample::Decode()");
}

}  // namespace

namespace {

// Storage requests of a queue block yield nothing; everything smaller (the
// message texts) is served.
void* NoBlocks(size_t bytes) { return bytes >= 4000 ? nullptr : ::operator new(bytes); }

// Its only field is a null member by default, so the first word of the body is the null marker and
// the failure falls on that write.
class QtMarkers : public QuantumS {
  KRO_QUANTUM(QtMarkers, 48, (m_str, Member<QtStr>))
};
KRO_QUANTUM_DEFINE(QtMarkers)

class QtAnyHolder : public QuantumS {
  KRO_QUANTUM(QtAnyHolder, 48, (m_aux, Any))
};
KRO_QUANTUM_DEFINE(QtAnyHolder)

TEST(QuantumCodec, BodyFailuresNameTheMarker) {
  struct Case {
    const char* name;
    RefPtr<QuantumS> q;
    Msgs msgs;
  };
  RefPtr<QtAnyHolder> withAux(new QtAnyHolder);
  // The type name QtEof needs 4 bytes for its length and 5 for its characters, the 9 bytes named
  // in the expected message.
  withAux->m_aux = new QtEof;
  // Each case makes the very first write into the body fail. The body is built in queue blocks
  // before it goes to the target, so the out of space messages concern that storage and not the
  // 64-byte buffer.
  const std::vector<Case> cases = {
      {"null member", RefPtr<QuantumS>(new QtMarkers),
       {"EncodeWord32(): out of space", "Error encoding WORD32_MAX size for m_str in QtMarkers::Encode()"}},
      {"null any", RefPtr<QuantumS>(new QtAnyHolder),
       {"EncodeWord32(): out of space", "Error encoding zero size for m_aux in QtAnyHolder::Encode()"}},
      {"type name", withAux.Get(),
       {"EncodeString(): out of space (need 9 bytes)",
        "Error encoding quantum type ID for m_aux in QtAnyHolder::Encode()"}},
      {"field", RefPtr<QuantumS>(new QtExitCode(1)),
       {"EncodeWord32(): out of space", "Error encoding m_exitCode in QtExitCode::Encode()"}},
  };
  // Blocks kept from earlier encodings would be reused without asking the hook, and the encodings
  // below would then succeed. They have to be released before the hook is set.
  QueueEncodeContext::FreeSpareBlocks();
  // The hook stays in force until it is replaced, so the previous one is kept and put back after
  // the loop. The loop uses EXPECT rather than ASSERT, because an early return would leave the
  // failing hook in place for later tests.
  NcAllocHook saved = SetNcAllocHook(&NoBlocks);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    unsigned char buf[64];
    StaticEncodeContext ctx(buf, sizeof buf);
    EXPECT_FALSE(tc.q->Encode(ctx).ok);
    // Not even the size word is written, since the body's size is not known until the body is
    // complete.
    EXPECT_EQ(ctx.Size(), 0u);
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
  SetNcAllocHook(saved);
}

}  // namespace
