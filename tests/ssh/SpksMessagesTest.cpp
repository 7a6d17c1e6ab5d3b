// The public-key subsystem's messages in the framework's serialisation: the
// byte and dump examples in both directions, what short or crafted input
// does, the enumeration texts, the registry's names, the vectors, and every
// class with every field set surviving encode, decode and encode again.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "ssh/messages/QtSpksPacket.h"
#include "ssh/messages/SpksEnums.h"
#include "tests/framework/MessageFill.h"
#include "tests/framework/MessageWireCheck.h"

using namespace wirecheck;

namespace {

// These overloads turn the library's wide texts into std::string, so that expectations can be
// plain literals and failures print readably. Id does the same for type names, which are narrow
// already.
std::string S(SeqPtr<WCHAR> s) { return Narrow(s); }
std::string S(const ncwstring& s) { return Narrow(s.AsSeq()); }
std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

TEST(SpksMessagesWire, ByteExamplesInBothDirections) {
  // Every message starts with the big-endian length of its body. A null text is the length FF FF
  // FF FF, an empty one the length 0, and a null payload is a type name of length 0. Each case
  // gives the message, an untouched object of the same class, the bytes and the dump.
  const std::vector<WireCase> cases = {
      {"default version", With<QtSpksVersion>(), With<QtSpksVersion>(), "00 00 00 04 00 00 00 02",
       "QtSpksVersion:\n  m_version: 2"},
      {"default packet", With<QtSpksPacket>(), With<QtSpksPacket>(), "00 00 00 08 00 00 00 05 00 00 00 00",
       "QtSpksPacket:\n  m_type: SpksPacketType.Status\n  m_payload: null"},
      {"default add attribute", With<QtSpksAddAttribute>(), With<QtSpksAddAttribute>(),
       "00 00 00 09 FF FF FF FF FF FF FF FF 00",
       "QtSpksAddAttribute:\n  m_name: null\n  m_value: null\n  m_critical: false"},
      {"compulsory attribute ab", With<QtSpksAttribute>([](QtSpksAttribute& m) {
         m.m_name = Str(u"ab");
         // The body length 7 is 4 bytes of text length, 2 for "ab" and 1 for the flag.
         m.m_compulsory = true;
       }),
       With<QtSpksAttribute>(), "00 00 00 07 00 00 00 02 61 62 01",
       "QtSpksAttribute:\n  m_name: QtStr, 'ab'\n  m_compulsory: true"},
      {"empty texts are not null", With<QtSpksStatus>([](QtSpksStatus& m) {
         // Code 12 has no name, so the dump shows the number after the enumeration's prefix, while
         // the wire carries it like any other code.
         m.m_statusCode = static_cast<SpksStatusCode>(12);
         m.m_descUnsanitized = Str(u"");
       }),
       With<QtSpksStatus>(), "00 00 00 0C 00 00 00 0C 00 00 00 00 FF FF FF FF",
       "QtSpksStatus:\n  m_statusCode: SpksStatusCode.12\n  m_descUnsanitized: QtStr, ''\n"
       "  m_langTagUnsanitized: null"},
      {"version packet", With<QtSpksPacket>([](QtSpksPacket& m) {
         m.m_type = SpksPacketType::Version;
         // A payload is written as its type name followed by its own length-prefixed message. The
         // outer length 0x1D is 29: 4 for the packet type, 4 + 13 for "QtSpksVersion", 4 for the
         // inner length and 4 for the value.
         m.m_payload = new QtSpksVersion(3);
       }),
       With<QtSpksPacket>(),
       "00 00 00 1D 00 00 00 00 00 00 00 0D 51 74 53 70 6B 73 56 65 72 73 69 6F 6E 00 00 00 04 00 00 00 03",
       "QtSpksPacket:\n  m_type: SpksPacketType.Version\n  m_payload: QtSpksVersion:\n    m_version: 3"},
      {"add packet carrying a status", With<QtSpksPacket>([](QtSpksPacket& m) {
         m.m_type = SpksPacketType::Add;
         // The packet type does not dictate the payload's class: an Add packet carries a status
         // here. Its length 0x24 is 36, made of 4 + 4 + 12 for type and name, then 4 + 12 for the
         // status.
         m.m_payload = new QtSpksStatus(SpksStatusCode::KeyAlreadyPresent, nullptr, nullptr);
       }),
       With<QtSpksPacket>(),
       "00 00 00 24 00 00 00 01 00 00 00 0C 51 74 53 70 6B 73 53 74 61 74 75 73"
       " 00 00 00 0C 00 00 00 06 FF FF FF FF FF FF FF FF",
       "QtSpksPacket:\n  m_type: SpksPacketType.Add\n  m_payload: QtSpksStatus:\n"
       "    m_statusCode: SpksStatusCode.KeyAlreadyPresent\n    m_descUnsanitized: null\n"
       "    m_langTagUnsanitized: null"},
      {"packet of an unnamed type",
       With<QtSpksPacket>([](QtSpksPacket& m) { m.m_type = static_cast<SpksPacketType>(9); }), With<QtSpksPacket>(),
       "00 00 00 08 00 00 00 09 00 00 00 00", "QtSpksPacket:\n  m_type: SpksPacketType.9\n  m_payload: null"},
  };
  for (const WireCase& c : cases) CheckWireCase(c);
}

TEST(SpksMessagesWire, ReaderTakesOddInput) {
  // Extra body bytes are skipped.
  QtSpksVersion v;
  // The body is declared as 8 bytes and the version uses 4. The reported size is 12, the length
  // field plus the whole body, so a following message would be read from the right place.
  Decoded d = DecodeHexInto(v, "00 00 00 08 00 00 00 07 01 02 03 04");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.size, 12u);
  EXPECT_EQ(v.m_version, 7u);
  // Any non-zero byte is true, and is written back as 1.
  QtSpksAttribute a;
  // The body is a null name and the flag byte 02.
  ASSERT_TRUE(DecodeHexInto(a, "00 00 00 05 FF FF FF FF 02").ok);
  EXPECT_TRUE(a.m_compulsory);
  EXPECT_EQ(EncodeHex(a).hex, NormHex("00 00 00 05 FF FF FF FF 01"));
}

struct FailCase {
  const char* name;
  Maker fresh;
  const char* hex;
  // The reasons in the order they were added, from the innermost read outwards; the whole list
  // must match, not just one entry.
  Msgs msgs;
};

TEST(SpksMessagesWire, BadInputFailsWithTheReasons) {
  // The refused payloads are stopped by their type name, before any body is read. The attribute
  // record shows it: its 26 bytes are 4 for the packet type, 4 for the name length and 18 for the
  // name, with no body at all, and the error is still that the type is not allowed rather than
  // that input ended.
  const std::vector<FailCase> cases = {
      {"version without a body",
       With<QtSpksVersion>(),
       "00 00 00 00",
       {"DecodeWord32(): premature end of input data", "Error decoding m_version in QtSpksVersion::Decode()"}},
      {"attribute name cut",
       With<QtSpksAddAttribute>(),
       "00 00 00 02 00 00",
       {"Error decoding data size of m_name in QtSpksAddAttribute::Decode()"}},
      {"attribute without its flag",
       With<QtSpksAddAttribute>(),
       "00 00 00 08 FF FF FF FF FF FF FF FF",
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_critical in QtSpksAddAttribute::Decode()"}},
      {"payload of a name nobody registered",
       With<QtSpksPacket>(),
       "00 00 00 0E 00 00 00 05 00 00 00 06 51 74 4E 6F 70 65",
       {"Unrecognized quantum type ID decoded for m_payload in QtSpksPacket::Decode()"}},
      // A packet inside a packet is refused by name, before it is created.
      {"packet inside a packet",
       With<QtSpksPacket>(),
       "00 00 00 20 00 00 00 05 00 00 00 0C 51 74 53 70 6B 73 50 61 63 6B 65 74"
       " 00 00 00 08 00 00 00 05 00 00 00 00",
       {"Quantum type ID QtSpksPacket is not allowed here",
        "Quantum type ID not allowed for m_payload in QtSpksPacket::Decode()"}},
      {"a list of packets as the payload",
       With<QtSpksPacket>(),
       "00 00 00 21 00 00 00 05 00 00 00 15 51 74 56 65 63 74 53 5B 51 74 53 70 6B 73 50 61 63 6B 65 74 5D"
       " 00 00 00 00",
       {"Quantum type ID QtVectS[QtSpksPacket] is not allowed here",
        "Quantum type ID not allowed for m_payload in QtSpksPacket::Decode()"}},
      {"an attribute record as the payload",
       With<QtSpksPacket>(),
       "00 00 00 1A 00 00 00 05 00 00 00 12 51 74 53 70 6B 73 41 64 64 41 74 74 72 69 62 75 74 65",
       {"Quantum type ID QtSpksAddAttribute is not allowed here",
        "Quantum type ID not allowed for m_payload in QtSpksPacket::Decode()"}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<QuantumS> q = c.fresh();
    const Decoded d = DecodeHexInto(q.GetRef(), c.hex);
    EXPECT_FALSE(d.ok);
    // A failed decode reports size 0, even where some fields had been read before the failure.
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.msgs, c.msgs);
  }
  // Nor is such a payload written.
  QtSpksPacket outer;
  // The writer applies the same restriction as the reader, so a packet that could not be read back
  // gives an error and no bytes.
  outer.m_payload = new QtSpksPacket;
  const Encoded e = EncodeHex(outer);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.hex, "");
}

// A crafted list cannot make a decoder create objects without bound.
TEST(SpksMessagesWire, ListsStayWithinTheDecodeBudget) {
  // One more than the limit of 1000000 objects.
  const uint32_t items = 1000001;
  std::vector<unsigned char> in;
  // Each item takes 8 bytes, 4 of length and 4 of version, which gives 8000008 in total. The loop
  // below writes it big-endian as 00 7A 12 08. Since the input is complete, running out of data
  // cannot be the reason for the failure.
  const uint32_t total = items * 8;
  for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<unsigned char>(total >> s));
  for (uint32_t i = 0; i < items; ++i) in.insert(in.end(), {0, 0, 0, 4, 0, 0, 0, 2});
  QtVectS<QtSpksVersion> v;
  StaticDecodeContext ctx(SeqPtr<unsigned char>(in.data(), in.size()));
  EXPECT_FALSE(v.Decode(ctx).ok);
  const Msgs msgs = Messages(ctx);
  // Stops the test here when there are no messages, because front() on an empty vector is
  // undefined.
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.front(), "Decoding would create more than 1000000 objects");
  EXPECT_LT(v.Size(), items);
}

TEST(SpksMessagesDump, Layout) {
  QtSpksVersion v(2);
  EXPECT_EQ(DumpText(v), "QtSpksVersion:\n  m_version: 2");
  // The pair sets the starting indent and the step. With {0, 2} the fields begin at column 0 and
  // those of a nested message at column 2; without it they begin at 2 and 4.
  EXPECT_EQ(DumpText(QtSpksAddAttribute(), {0, 2}),
            "QtSpksAddAttribute:\nm_name: null\nm_value: null\nm_critical: false");
  QtSpksPacket p(SpksPacketType::Version, RefPtrConst<QuantumS>(new QtSpksVersion(2)));
  EXPECT_EQ(DumpText(p, {0, 2}),
            "QtSpksPacket:\nm_type: SpksPacketType.Version\nm_payload: QtSpksVersion:\n  m_version: 2");
  QtSpksPacket list(SpksPacketType::List, nullptr);
  EXPECT_EQ(DumpText(list, {0, 2}), "QtSpksPacket:\nm_type: SpksPacketType.List\nm_payload: null");
  // The server's texts are shown as stored.
  QtSpksStatus st(SpksStatusCode::GeneralFailure, Str(u"a\nb"), Str(u"en"));
  EXPECT_EQ(DumpText(st),
            "QtSpksStatus:\n  m_statusCode: SpksStatusCode.GeneralFailure\n  m_descUnsanitized: QtStr, 'a\nb'\n"
            "  m_langTagUnsanitized: QtStr, 'en'");
  QtSpksPublicKey k(Str(u"ssh-ed25519"), Bytes({1, 2}), nullptr);
  RefPtr<QtVectS<QtSpksPublicKeyAttribute>> attrs(new QtVectS<QtSpksPublicKeyAttribute>);
  attrs->Add(RefPtrConst<QtSpksPublicKeyAttribute>(new QtSpksPublicKeyAttribute(Str(u"comment"), Bytes({0x41}))));
  // Set after construction, where the constructor was given null. In the dump the list's items are
  // indented by 4 and the fields of an item by 6.
  k.m_attributes = attrs;
  const std::string dump = DumpText(k);
  EXPECT_NE(
      dump.find(
          "  m_attributes: QtVectS, 1 objects\n    [0] QtSpksPublicKeyAttribute:\n      m_name: QtStr, 'comment'"),
      std::string::npos)
      << dump;
  EXPECT_EQ(S(PresentAbsentText(true)), "present");
  EXPECT_EQ(S(PresentAbsentText(false)), "absent");
}

// The functions differ in prefix and in what they do with an unnamed number. For status codes,
// Text and Describe fall back to the number, with and without the prefix, while Name and ShortName
// return an empty text. DescribeSpksPacketType keeps its prefix even for a number such as 8.
TEST(SpksEnums, Texts) {
  EXPECT_EQ(S(SpksStatusCodeText(9)), "SpksStatusCode.AttibuteNotSupported");
  EXPECT_EQ(S(SpksStatusCodeText(10)), "SpksStatusCode.10");
  EXPECT_EQ(S(DescribeSpksStatusCode(10)), "10");
  EXPECT_EQ(S(DescribeSpksStatusCode(6)), "KeyAlreadyPresent");
  EXPECT_EQ(SpksStatusCodeShortName(10).size(), 0u);
  EXPECT_EQ(S(SpksStatusCodeShortName(1)), "AccessDenied");
  EXPECT_EQ(S(SpksStatusCodeName(4)), "SpksStatusCode.KeyNotFound");
  EXPECT_EQ(SpksStatusCodeName(0xFFFFFFFFu).size(), 0u);
  EXPECT_EQ(S(DescribeSpksPacketType(100)), "SpksPacketType.Unrecognized");
  EXPECT_EQ(S(DescribeSpksPacketType(8)), "SpksPacketType.8");
  EXPECT_EQ(S(SpksPacketTypeName(4)), "SpksPacketType.ListAttributes");
  EXPECT_EQ(SpksPacketTypeName(99).size(), 0u);
}

TEST(SpksMessages, FootprintCountsSetReferences) {
  QtSpksAdd add;
  EXPECT_EQ(add.Footprint(), sizeof(QtSpksAdd));
  add.m_algorithm = Str(u"ssh-rsa");
  // A set reference adds 64 bytes plus the footprint of the object it points to; null references
  // add nothing, as the first expectation shows.
  EXPECT_EQ(add.Footprint(), sizeof(QtSpksAdd) + 64 + add.m_algorithm->Footprint());
  EXPECT_EQ(QtSpksVersion().Footprint(), sizeof(QtSpksVersion));
}

// A new message class has to be added here and to the list of RoundTrip calls at the end, as
// neither is derived from the registry.
const char* const kSpksClasses[] = {
    "QtSpksAddAttribute", "QtSpksPublicKeyAttribute", "QtSpksVersion",   "QtSpksAdd",          "QtSpksRemove",
    "QtSpksStatus",       "QtSpksPublicKey",          "QtSpksAttribute", "QtSpksUnrecognized", "QtSpksPacket",
};

// The sets are compared in both directions: a class missing from the registry fails, and so does a
// registered name containing "Spks" that the list lacks. Ten classes, each with its QtVectS form,
// make 20 names.
TEST(SpksRegistry, EveryClassAndItsVectorByName) {
  const QuantumRegistry& r = *QuantumRegistry::Instance();
  std::set<std::string> expected;
  for (const char* c : kSpksClasses) {
    expected.insert(c);
    expected.insert(std::string("QtVectS[") + c + "]");
  }
  std::set<std::string> got;
  for (uint64_t i = 0; i < r.Count(); ++i) {
    const std::string n = Id(r.NameAt(i));
    if (n.find("Spks") != std::string::npos) got.insert(n);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 20u);
  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    RefPtr<QuantumS> a = r.Create(SeqPtr<char>(name.data(), name.size()));
    // Create must give an object before its type name can be asked for, hence the assertion that
    // ends the test.
    ASSERT_TRUE(a);
    EXPECT_EQ(Id(a->GetTypeId()), name);
  }
  // QtVect has a type name like QtVectS but is not registered, so a decoder cannot create it by
  // name.
  EXPECT_EQ(Id(QtVect<QtSpksAdd>::QtTypeId()), "QtVect[QtSpksAdd]");
  EXPECT_EQ(r.Find("QtVect[QtSpksAdd]"), nullptr);
}

TEST(SpksVectors, WireFormAndFailures) {
  QtVectS<QtSpksAddAttribute> empty;
  EXPECT_EQ(EncodeHex(empty).hex, "00 00 00 00");
  RefPtr<QtVectS<QtSpksVersion>> two(new QtVectS<QtSpksVersion>);
  two->Add(RefPtrConst<QtSpksVersion>(new QtSpksVersion(2)));
  two->Add(RefPtrConst<QtSpksVersion>(new QtSpksVersion(3)));
  // The vector has no item count, only the byte length of all items: 0x10 is 16, two versions of 8
  // bytes each. The reader goes on until that length is used up.
  EXPECT_EQ(EncodeHex(two.GetRef()).hex, NormHex("00 00 00 10 00 00 00 04 00 00 00 02 00 00 00 04 00 00 00 03"));
  EXPECT_EQ(DumpText(two.GetRef()),
            "QtVectS, 2 objects\n  [0] QtSpksVersion:\n    m_version: 2\n  [1] QtSpksVersion:\n    m_version: 3");

  // Decoding appends; the failing item's index counts what was there.
  RefPtr<QtVectS<QtSpksVersion>> three(new QtVectS<QtSpksVersion>);
  for (uint32_t i = 0; i < 3; ++i) three->Add(RefPtrConst<QtSpksVersion>(new QtSpksVersion(i)));
  // The vector's body is one item whose own length is 0, so the version number is missing. The
  // vector already holds 3 items, hence index 3 in the message. The failed item is not added, and
  // the position stays at 4, just behind the vector's length.
  const Decoded d = DecodeHexInto(three.GetRef(), "00 00 00 04 00 00 00 00");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.msgs.back(), "Error decoding item 3 in QtVectS::Decode()");
  EXPECT_EQ(three->Size(), 3u);
  EXPECT_EQ(d.position, 4u);
}

// Supplies the values for the round trips. The base class is given Filler as its parameter and so
// can use the Leaf overloads for texts and byte strings and Fill for fields, without virtual
// calls.
class Filler : public msgfill::MessageFiller<Filler> {
 public:
  // A character outside ASCII takes two bytes in UTF-8 but one UTF-16 unit, so a mix-up of the two
  // lengths would show.
  RefPtr<QtStr> Leaf(msgfill::Kind<QtStr>, unsigned) { return Str(u"k\u00e9y"); }
  RefPtr<QtBytes> Leaf(msgfill::Kind<QtBytes>, unsigned seed) {
    // The seed makes the values differ between fields, and the bytes 00 and FF must survive
    // unchanged.
    return Bytes({static_cast<unsigned char>(seed), 0x00, 0xFF});
  }
  template <class W, class V>
  void Fill(V& v, unsigned n, int depth) {
    // A packet's payload cannot be of any class, since the codec refuses packets and attribute
    // records there. A public key is an accepted one and brings nested fields of its own.
    if constexpr (std::is_same_v<W, wire::ssh::SpksBody>)
      v = Make<QtSpksPublicKey>(n, depth + 1);
    else
      FillCommon<W>(v, n, depth);
  }
};

// Sends one filled object and a vector of two through encode, decode and encode again. An ASSERT
// in here leaves only this function, so the remaining classes are still tested, and the trace
// names the class that failed.
template <class C>
void RoundTrip() {
  const QuantumRegistry& r = *QuantumRegistry::Instance();
  const std::string name = Id(C::QtTypeId());
  SCOPED_TRACE(name);
  RefPtr<C> original = Filler().Make<C>();
  // If the filled object encoded like a default one, a decoder that ignored its input could pass
  // the comparisons below.
  EXPECT_NE(EncodeHex(original.GetRef()).hex, EncodeHex(C()).hex);
  RefPtr<QtVectS<C>> v(new QtVectS<C>);
  v->Add(original);
  v->Add(Filler().Make<C>(5));
  for (const RefPtr<QuantumS>& sent : {RefPtr<QuantumS>(original.Get()), RefPtr<QuantumS>(v.Get())}) {
    const Encoded e = EncodeHex(sent.GetRef());
    ASSERT_TRUE(e.ok) << testing::PrintToString(e.msgs);
    // Created by type name, as a payload is when it is decoded, so the registry entry is tested
    // along with the codec.
    RefPtr<QuantumS> back = r.Create(sent->GetTypeId());
    ASSERT_TRUE(back);
    const Decoded d = DecodeHexInto(back.GetRef(), e.hex);
    ASSERT_TRUE(d.ok) << testing::PrintToString(d.msgs);
    EXPECT_EQ(d.size, e.size);
    EXPECT_EQ(EncodeHex(back.GetRef()).hex, e.hex);
    // Equal bytes alone would not reveal a field that the encoder leaves out; the dump and the
    // footprint compare the objects by other routes.
    EXPECT_EQ(DumpText(back.GetRef()), DumpText(sent.GetRef()));
    EXPECT_EQ(back->Footprint(), sent->Footprint());
  }
}

TEST(SpksMessages, EveryClassAndVectorRoundTrips) {
  RoundTrip<QtSpksAddAttribute>();
  RoundTrip<QtSpksPublicKeyAttribute>();
  RoundTrip<QtSpksVersion>();
  RoundTrip<QtSpksAdd>();
  RoundTrip<QtSpksRemove>();
  RoundTrip<QtSpksStatus>();
  RoundTrip<QtSpksPublicKey>();
  RoundTrip<QtSpksAttribute>();
  RoundTrip<QtSpksUnrecognized>();
  RoundTrip<QtSpksPacket>();
}

}  // namespace
