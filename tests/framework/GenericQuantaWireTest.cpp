// The generic quanta on the wire: every byte example in both directions,
// the failures a peer's input can cause, dumps and footprints.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtAddTrigger.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBindAck.h"
#include "framework/quanta/QtBuffer.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtConnectProxy.h"
#include "framework/quanta/QtConnectProxySuccess.h"
#include "framework/quanta/QtDataAck.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtDatagramSendError.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtListen.h"
#include "framework/quanta/QtListenPort.h"
#include "framework/quanta/QtNameValue.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;
using Maker = std::function<RefPtr<QuantumS>()>;

// Gives a default-constructed object already held by a RefPtr. The tables use it both for objects
// with default fields and for the empty targets of a decode.
template <class T>
RefPtr<T> Make() {
  return RefPtr<T>(new T);
}

RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

// Takes the bytes as numbers, so zero bytes and values above 0x7F can be written without string
// escapes.
RefPtr<QtBytes> Bytes(std::initializer_list<unsigned char> b) {
  RefPtr<QtBytes> q(new QtBytes);
  for (unsigned char c : b) q->GetWritable().push_back(c);
  return q;
}

// For objects that must encode without complaint: any message in the context fails the calling
// test. The CodecResult is handed out only when asked for, since many callers just compare the
// text. Tests that expect encoding to fail use a context of their own.
std::string Encoded(const QuantumS& q, CodecResult* result = nullptr) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult r = q.Encode(ctx);
  if (result) *result = r;
  EXPECT_TRUE(Messages(ctx).empty());
  return ToHex(out);
}

// The first number of the indent is the column of the object's own members and the second is the
// step for what is nested in them. With {2, 2} the members stand at column 2 and those of a nested
// object at column 4.
std::string DumpText(const Quantum& q, DumpIndent indent) { return Narrow(q.Dump(indent, false).AsSeq()); }

// The registry that m_auxInfo decoding needs.
class GenericQuantaWire : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. Decoding an auxiliary quantum of QtError starts from a
  // class name on the wire, so without the registered classes even a correct QtExitCode inside an
  // error would be refused as unrecognized.
  void SetUp() override { RegisterGenericQuanta(m_registry); }
  QuantumRegistry m_registry;
};

// The registration list and the catalogue cannot drift apart: the registry
// holds exactly the catalogue's classes, each with its vector.
TEST_F(GenericQuantaWire, RegistryHoldsExactlyTheCatalogue) {
  // A class added to or taken out of the generic registration has to be changed here too. The 28
  // names stand for 56 registry entries, because each class is expected together with its vector.
  const char* const catalogue[] = {
      "QtTrigger",  "QtAddTrigger", "QtConnect",      "QtBindAck",       "QtConnected",         "QtConnectProxy",
      "QtConnectProxySuccess",      "QtSuccess",      "QtListen",        "QtListenPort",        "QtAccepted",
      "QtAbort",    "QtEof",        "QtDataRate",     "QtSocketReader",  "QtError",             "QtNameValue",
      "QtNameValueTree",            "QtDatagram",     "QtDatagramSendError",                    "QtBuffer",
      "QtExitCode", "QtBandwidthCtrl",                "QtBytesCount",    "QtDataAck",           "QtBytes",
      "QtStr",      "QtCrypt"};
  std::vector<std::string> expected;
  for (const char* n : catalogue) {
    expected.push_back(n);
    // The registered name of a vector is built from its element class, for instance
    // "QtVectS[QtStr]".
    expected.push_back(std::string("QtVectS[") + n + "]");
  }
  // Both lists are sorted, so the order of registration does not matter. Comparing whole vectors
  // still catches a missing name, an extra one and one that is registered twice.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> registered;
  for (uint64_t i = 0; i < m_registry.Count(); ++i)
    registered.emplace_back(m_registry.NameAt(i).data(), m_registry.NameAt(i).size());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, expected);
}

// One byte example used in both directions. Make and fresh are functions rather than objects, so
// each row builds its objects only when the loop reaches it and nothing is shared between sender
// and receiver.
struct WireCase {
  const char* name;
  Maker make;   // the object as a sender builds it
  Maker fresh;  // an empty object of the class to decode into
  const char* hex;
};

// Encoding gives exactly the bytes; decoding the bytes consumes all of them
// and gives an object that encodes and dumps the same again.
TEST_F(GenericQuantaWire, ByteExamplesInBothDirections) {
  // Returns a maker, not an object. The inner function copies the arguments with [=] because it
  // runs after this call has ended. The default body of 24 (0x18) bytes is made of a 4-byte null
  // marker for m_component, 4 bytes of class, 8 of code, the 4-byte marker for m_desc and a 4-byte
  // zero length for the missing auxiliary name.
  auto error = [](RefPtr<QtStr> component, ErrCls cls, uint64_t code, RefPtr<QuantumS> aux) {
    return [=] { return RefPtr<QuantumS>(new QtError(component, cls, code, nullptr, aux)); };
  };
  // The value is null in all tree rows, so what varies is the name and the child list. A null list
  // and an empty list are different inputs here and give different bytes.
  auto tree = [](RefPtr<QtStr> name, RefPtr<QtVectS<QtNameValueTree>> nested) {
    return [=] { return RefPtr<QuantumS>(new QtNameValueTree(name, nullptr, nested)); };
  };
  // A list with one node whose fields are all null. That node takes 16 bytes with its size word,
  // which is the list size 00 00 00 10 in the row that uses it.
  auto oneChild = [] {
    RefPtr<QtVectS<QtNameValueTree>> v(new QtVectS<QtNameValueTree>);
    v->Add(Make<QtNameValueTree>());
    return v;
  };
  // Numbers are written with the high byte first, and each object starts with the size of its
  // body, not counting the size word itself. FF FF FF FF in place of a length marks a null member,
  // while a length of zero is a member that is present but empty.
  const std::vector<WireCase> cases = {
      // QtError
      {"default error", error(nullptr, ErrCls::Strell, 0, nullptr), [] { return Make<QtError>(); },
       "00 00 00 18 FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00"},
      {"error with component", error(Str(u"ab"), ErrCls::WinApi, 5, nullptr), [] { return Make<QtError>(); },
       "00 00 00 1A 00 00 00 02 61 62 00 00 00 02 00 00 00 00 00 00 00 05 FF FF FF FF 00 00 00 00"},
      {"error with auxiliary exit code", error(nullptr, ErrCls::Strell, 0, new QtExitCode(3)),
       [] { return Make<QtError>(); },
       "00 00 00 2A FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF"
       " 00 00 00 0A 51 74 45 78 69 74 43 6F 64 65 00 00 00 04 00 00 00 03"},
      {"error code -1", error(nullptr, ErrCls::Strell, ~uint64_t(0), nullptr), [] { return Make<QtError>(); },
       "00 00 00 18 FF FF FF FF 00 00 00 01 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00"},
      // settings
      {"default name/value", [] { return Make<QtNameValue>(); }, [] { return Make<QtNameValue>(); },
       "00 00 00 08 FF FF FF FF FF FF FF FF"},
      {"name a, value b",
       [] {
         // The body is 10 (0x0A) bytes: two length words of 4 and one byte for each one-letter
         // text.
         RefPtr<QtNameValue> nv(new QtNameValue);
         nv->m_name = Str(u"a");
         nv->m_value = Str(u"b");
         return RefPtr<QuantumS>(nv.Get());
       },
       [] { return Make<QtNameValue>(); }, "00 00 00 0A 00 00 00 01 61 00 00 00 01 62"},
      {"default tree", tree(nullptr, nullptr), [] { return Make<QtNameValueTree>(); },
       "00 00 00 0C FF FF FF FF FF FF FF FF FF FF FF FF"},
      {"tree k, empty child list", tree(Str(u"k"), new QtVectS<QtNameValueTree>),
       [] { return Make<QtNameValueTree>(); }, "00 00 00 0D 00 00 00 01 6B FF FF FF FF 00 00 00 00"},
      {"tree k, no child list", tree(Str(u"k"), nullptr), [] { return Make<QtNameValueTree>(); },
       "00 00 00 0D 00 00 00 01 6B FF FF FF FF FF FF FF FF"},
      {"tree with one default child", tree(nullptr, oneChild()), [] { return Make<QtNameValueTree>(); },
       "00 00 00 1C FF FF FF FF FF FF FF FF 00 00 00 10 00 00 00 0C FF FF FF FF FF FF FF FF FF FF FF FF"},
      // connection requests
      {"default connect", [] { return Make<QtConnect>(); }, [] { return Make<QtConnect>(); },
       "00 00 00 10 00 00 00 00 FF FF FF FF 00 00 01 01 FF FF FF FF"},
      {"connect ab:22",
       [] {
         // The body grows from 16 to 18 (0x12) bytes by the two letters of the host, as the length
         // word replaces the null marker at the same size. Port 22 is the two bytes 00 16.
         RefPtr<QtConnect> c(new QtConnect);
         c->m_host = Str(u"ab");
         c->m_port = 22;
         return RefPtr<QuantumS>(c.Get());
       },
       [] { return Make<QtConnect>(); }, "00 00 00 12 00 00 00 00 00 00 00 02 61 62 00 16 01 01 FF FF FF FF"},
      {"default proxy connect", [] { return Make<QtConnectProxy>(); }, [] { return Make<QtConnectProxy>(); },
       "00 00 00 17 FF FF FF FF 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF"},
      {"proxy connect with a default target",
       [] {
         // The nested request keeps its own size word, so the 4-byte marker gives way to 4 + 16
         // bytes and the body grows from 23 (0x17) to 39 (0x27).
         RefPtr<QtConnectProxy> p(new QtConnectProxy);
         p->m_connect = Make<QtConnect>();
         return RefPtr<QuantumS>(p.Get());
       },
       [] { return Make<QtConnectProxy>(); },
       "00 00 00 27 00 00 00 10 00 00 00 00 FF FF FF FF 00 00 01 01 FF FF FF FF"
       " 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF"},
      {"default proxy success", [] { return Make<QtConnectProxySuccess>(); },
       [] { return Make<QtConnectProxySuccess>(); }, "00 00 00 06 FF FF FF FF 00 00"},
      // listening and connections
      {"default listen", [] { return Make<QtListen>(); }, [] { return Make<QtListen>(); },
       "00 00 00 17 00 00 00 00 FF FF FF FF 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"listen port 2222",
       [] {
         // A port takes two bytes: 2222 is 0x08AE.
         RefPtr<QtListenPort> p(new QtListenPort);
         p->m_port = 2222;
         return RefPtr<QuantumS>(p.Get());
       },
       [] { return Make<QtListenPort>(); }, "00 00 00 02 08 AE"},
      {"default bind ack", [] { return Make<QtBindAck>(); }, [] { return Make<QtBindAck>(); },
       "00 00 00 06 FF FF FF FF 00 00"},
      // datagrams
      {"default datagram", [] { return Make<QtDatagram>(); }, [] { return Make<QtDatagram>(); },
       "00 00 00 0A FF FF FF FF 00 00 FF FF FF FF"},
      {"datagram to 10.0.0.1:53",
       [] {
         RefPtr<QtDatagram> d(new QtDatagram);
         d->m_remoteIp = Str(u"10.0.0.1");
         d->m_remotePort = 53;
         d->m_data = Bytes({0xAB, 0xCD});
         return RefPtr<QuantumS>(d.Get());
       },
       [] { return Make<QtDatagram>(); }, "00 00 00 14 00 00 00 08 31 30 2E 30 2E 30 2E 31 00 35 00 00 00 02 AB CD"},
      {"default datagram send error", [] { return Make<QtDatagramSendError>(); },
       [] { return Make<QtDatagramSendError>(); }, "00 00 00 08 FF FF FF FF FF FF FF FF"},
      {"send error of a default datagram",
       [] {
         // The nested datagram has a body of 10 and a size word of 4, and the null m_error adds a
         // marker of 4, which makes 18 (0x12).
         RefPtr<QtDatagramSendError> e(new QtDatagramSendError);
         e->m_datagram = Make<QtDatagram>();
         return RefPtr<QuantumS>(e.Get());
       },
       [] { return Make<QtDatagramSendError>(); },
       "00 00 00 12 00 00 00 0A FF FF FF FF 00 00 FF FF FF FF FF FF FF FF"},
      // rates, counts, limits
      {"bytes count 1000", [] { return RefPtr<QuantumS>(new QtBytesCount(1000)); },
       [] { return Make<QtBytesCount>(); }, "00 00 00 08 00 00 00 00 00 00 03 E8"},
      {"default bytes count", [] { return Make<QtBytesCount>(); }, [] { return Make<QtBytesCount>(); },
       "00 00 00 08 00 00 00 00 00 00 00 00"},
      {"data rate 1.0", [] { return RefPtr<QuantumS>(new QtDataRate(1.0)); }, [] { return Make<QtDataRate>(); },
       "00 00 00 08 3F F0 00 00 00 00 00 00"},
      {"default data rate", [] { return Make<QtDataRate>(); }, [] { return Make<QtDataRate>(); },
       "00 00 00 08 00 00 00 00 00 00 00 00"},
      {"buffer 65536/512/4096",
       [] {
         // Three different values, so that two sizes written in the wrong order would show in the
         // bytes.
         RefPtr<QtBuffer> b(new QtBuffer);
         b->m_maxSize = 65536;
         b->m_minChunkSize = 512;
         b->m_maxChunkSize = 4096;
         return RefPtr<QuantumS>(b.Get());
       },
       [] { return Make<QtBuffer>(); }, "00 00 00 0C 00 01 00 00 00 00 02 00 00 00 10 00"},
      {"default buffer", [] { return Make<QtBuffer>(); }, [] { return Make<QtBuffer>(); },
       "00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"bandwidth 65536, not shared",
       [] {
         // The rate takes 8 bytes while the sharing id is just its null marker, hence 12 in all.
         RefPtr<QtBandwidthCtrl> b(new QtBandwidthCtrl);
         b->m_maxBytesPerSecond = 65536;
         return RefPtr<QuantumS>(b.Get());
       },
       [] { return Make<QtBandwidthCtrl>(); }, "00 00 00 0C FF FF FF FF 00 00 00 00 00 01 00 00"},
      {"bandwidth with an empty sharing id",
       [] {
         // An empty id is written as length 0, not as the null marker. The rate stays 0 here, so
         // the row differs from a null id only in the first four body bytes.
         RefPtr<QtBandwidthCtrl> b(new QtBandwidthCtrl);
         b->m_sharingId = Str(u"");
         return RefPtr<QuantumS>(b.Get());
       },
       [] { return Make<QtBandwidthCtrl>(); }, "00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"data ack without data", [] { return Make<QtDataAck>(); }, [] { return Make<QtDataAck>(); },
       "00 00 00 04 FF FF FF FF"},
      {"add trigger", [] { return Make<QtAddTrigger>(); }, [] { return Make<QtAddTrigger>(); }, "00 00 00 00"},
  };
  for (const WireCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<unsigned char> wire = Hex(tc.hex);
    RefPtr<QuantumS> sent = tc.make();
    CodecResult r;
    // Both sides go through ToHex, so the spacing and line breaks in the table do not matter.
    EXPECT_EQ(Encoded(*sent.Get(), &r), ToHex(wire));
    EXPECT_TRUE(r.ok);
    // The reported size includes the leading size word, so it equals the full length of the
    // example and not the number in its first four bytes.
    EXPECT_EQ(r.size, wire.size());

    // Decoding goes into an object separate from the sent one, so a field that the decoder does
    // not set shows up as a difference instead of keeping the sender's value.
    RefPtr<QuantumS> got = tc.fresh();
    StaticDecodeContext in(wire.data(), wire.size());
    r = got->Decode(in);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.size, wire.size());
    // Checked beside the result size, since a decoder could report the right size and still leave
    // the context at another position.
    EXPECT_EQ(in.BytesLeft(), 0u);
    EXPECT_TRUE(Messages(in).empty());
    // Encoding the decoded object again compares what travels on the wire; the dump after it also
    // compares the fields as a reader of the trace would see them.
    EXPECT_EQ(Encoded(*got.Get()), ToHex(wire));
    EXPECT_EQ(DumpText(*got.Get(), {2, 2}), DumpText(*sent.Get(), {2, 2}));
  }
}

// The two inputs are alike up to the last word: 00 00 00 00 is a list with no children, FF FF FF
// FF is no list at all. Code that treats both as "no children" would change the object when it is
// written back.
TEST_F(GenericQuantaWire, NullAndEmptyNestedTreesStayApart) {
  const std::vector<unsigned char> empty = Hex("00 00 00 0D 00 00 00 01 6B FF FF FF FF 00 00 00 00");
  const std::vector<unsigned char> none = Hex("00 00 00 0D 00 00 00 01 6B FF FF FF FF FF FF FF FF");
  RefPtr<QtNameValueTree> a(new QtNameValueTree), b(new QtNameValueTree);
  StaticDecodeContext ca(empty.data(), empty.size()), cb(none.data(), none.size());
  ASSERT_TRUE(a->Decode(ca).ok);
  ASSERT_TRUE(b->Decode(cb).ok);
  // Has to hold before the size is read, since m_nested would be a null pointer if the two forms
  // were mixed up.
  ASSERT_TRUE(a->m_nested);
  EXPECT_EQ(a->m_nested->Size(), 0u);
  EXPECT_FALSE(b->m_nested);
  EXPECT_EQ(Narrow(a->m_name->AsSeq()), "k");
  EXPECT_FALSE(a->m_value);
  // An empty sharing id decodes as an empty text, not as none.
  const std::vector<unsigned char> bw = Hex("00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00");
  RefPtr<QtBandwidthCtrl> c(new QtBandwidthCtrl);
  StaticDecodeContext cc(bw.data(), bw.size());
  ASSERT_TRUE(c->Decode(cc).ok);
  // Stops the test here on a null id, because the next line goes through the pointer.
  ASSERT_TRUE(c->m_sharingId);
  EXPECT_TRUE(c->m_sharingId->empty());
}

// Two children share the name "Mount" and differ in their value, so a decoder that filed children
// by name would lose one of them. Looking them up by index checks the order as well.
TEST_F(GenericQuantaWire, TreeChildrenKeepTheirOrderAndNames) {
  RefPtr<QtVectS<QtNameValueTree>> kids(new QtVectS<QtNameValueTree>);
  kids->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"Mount"), Str(u"first"), nullptr)));
  kids->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"Mount"), Str(u"second"), nullptr)));
  // The accented letter is one UTF-16 unit but two bytes in UTF-8, so the length on the wire is
  // not the number of characters in the text.
  kids->Add(RefPtr<QtNameValueTree>(new QtNameValueTree(Str(u"R\u00e9pertoire"), nullptr, nullptr)));
  QtNameValueTree root(Str(u"root"), nullptr, kids);
  datavect<unsigned char> out;
  BvectEncodeContext ec(&out);
  ASSERT_TRUE(root.Encode(ec).ok);
  RefPtr<QtNameValueTree> back(new QtNameValueTree);
  StaticDecodeContext dc(out.p_, out.s_);
  ASSERT_TRUE(back->Decode(dc).ok);
  ASSERT_EQ(back->m_nested->Size(), 3u);
  EXPECT_EQ(Narrow(back->m_nested->At(0)->m_value->AsSeq()), "first");
  EXPECT_EQ(Narrow(back->m_nested->At(1)->m_value->AsSeq()), "second");
  const SeqPtr<WCHAR> accented = back->m_nested->At(2)->m_name->AsSeq();
  EXPECT_EQ(std::u16string(accented.data(), accented.size()), u"R\u00e9pertoire");
}

// A peer controls how deep a settings tree nests: up to 32 levels decode,
// deeper input is refused with a message, without running the stack out.
TEST_F(GenericQuantaWire, SettingsTreeDepthIsBounded) {
  // Builds from the inside out: it starts with the innermost node and wraps it levels - 1 times,
  // so chain(1) is a single node. Encoding must work for the depth asked for, since the bytes come
  // from the real encoder.
  auto chain = [](uint32_t levels) {
    RefPtr<QtNameValueTree> node(new QtNameValueTree);
    for (uint32_t k = 1; k < levels; ++k) {
      RefPtr<QtVectS<QtNameValueTree>> v(new QtVectS<QtNameValueTree>);
      v->Add(node);
      node = RefPtr<QtNameValueTree>(new QtNameValueTree(nullptr, nullptr, v));
    }
    datavect<unsigned char> out;
    BvectEncodeContext ec(&out);
    EXPECT_TRUE(node->Encode(ec).ok);
    return std::vector<unsigned char>(out.p_, out.p_ + out.s_);
  };
  // The limit in the message is 64 levels, yet 32 is the deepest tree because the list between two
  // nodes counts too. 32 nodes with 31 lists make 63 levels; a 33rd node would be the 65th.
  const std::vector<unsigned char> ok = chain(32);
  RefPtr<QtNameValueTree> t(new QtNameValueTree);
  StaticDecodeContext c1(ok.data(), ok.size());
  EXPECT_TRUE(t->Decode(c1).ok);
  // Starts at 1 for the root and follows the first child until a node has no list, so an outcome
  // of 32 shows that no level was dropped on the way.
  uint32_t depth = 1;
  for (const QtNameValueTree* p = t.Get(); p->m_nested; p = p->m_nested->At(0)) ++depth;
  EXPECT_EQ(depth, 32u);

  // 100,000 levels written by hand (a node whose only child is the next),
  // far beyond what the stack could take recursively.
  const uint32_t levels = 100000;
  std::vector<unsigned char> deep;
  // Appends the low 32 bits with the high byte first, by shifts of 24, 16, 8 and 0. The largest
  // value written here is below 1.6 million, so nothing is cut off.
  auto be32 = [&](uint64_t v) {
    for (int s = 24; s >= 0; s -= 8) deep.push_back(static_cast<unsigned char>(v >> s));
  };
  // Level k (0 outermost) is 16 + 16 * (levels - 1 - k) bytes with its size word.
  for (uint32_t k = 0; k + 1 < levels; ++k) {
    // The bytes of all nodes further in. At the last turn, k = 99,998, this is 16: exactly the
    // innermost node that is appended after the loop.
    const uint64_t inner = 16ull * (levels - 1 - k);
    be32(8 + 4 + inner);  // node body: two markers, the list's size word, the child
    be32(0xFFFFFFFF);
    be32(0xFFFFFFFF);
    be32(inner);
  }
  // The innermost node has a body of 12 bytes, three null markers for name, value and children.
  // With it the input is 16 * 100,000 = 1,600,000 bytes long.
  be32(12);
  for (int i = 0; i < 3; ++i) be32(0xFFFFFFFF);
  RefPtr<QtNameValueTree> d(new QtNameValueTree);
  StaticDecodeContext c2(deep.data(), deep.size());
  // The sizes in the input all agree with each other, so the refusal has to come from the depth
  // alone.
  EXPECT_FALSE(d->Decode(c2).ok);
  const Msgs msgs = Messages(c2);
  ASSERT_FALSE(msgs.empty());
  // The first message gives the real cause at the level where decoding stopped; each level on the
  // way out then adds its own, so the last one names the outermost member.
  EXPECT_EQ(msgs.front(), "Nesting deeper than 64 levels in QtNameValueTree::Decode()");
  EXPECT_EQ(msgs.back(), "Error decoding m_nested in QtNameValueTree::Decode()");
  // Although decoding went many levels down, the outer context has moved past just the outermost
  // size word.
  EXPECT_EQ(c2.BytesLeft(), deep.size() - 4);
}

// What encodes, decodes: the writer counts nesting levels as the reader
// does, so the deepest chain it writes reads back, and one level more is
// refused while writing, with the reason first.
TEST_F(GenericQuantaWire, WriterRefusesWhatReaderWouldRefuse) {
  // Nests QtError objects through m_auxInfo, with errors(1) a single one. No list lies between two
  // of them, so each object uses one level and 64 of them still fit.
  auto errors = [](uint32_t n) {
    RefPtr<QuantumS> q(new QtError);
    for (uint32_t k = 1; k < n; ++k) {
      RefPtr<QtError> outer(new QtError);
      outer->m_auxInfo = q;
      q = outer;
    }
    return q;
  };
  // Here a list lies between two nodes, so tree(32) stays within the limit and tree(33), with its
  // 32 lists, reaches 65 levels.
  auto tree = [](uint32_t levels) {
    RefPtr<QtNameValueTree> node(new QtNameValueTree);
    for (uint32_t k = 1; k < levels; ++k) {
      RefPtr<QtVectS<QtNameValueTree>> v(new QtVectS<QtNameValueTree>);
      v->Add(node);
      node = RefPtr<QtNameValueTree>(new QtNameValueTree(nullptr, nullptr, v));
    }
    return RefPtr<QuantumS>(node);
  };
  // The two objects of a case differ by one layer, which puts the limit exactly between them. A
  // limit moved by one in either direction fails one half of the test.
  struct Case {
    const char* name;
    RefPtr<QuantumS> deepest, tooDeep;
    const char* reason;
    const char* outer;
  } cases[] = {
      {"errors", errors(64), errors(65), "Nesting deeper than 64 levels in QtError::Encode()",
       "Error encoding m_auxInfo in QtError::Encode()"},
      {"settings tree", tree(32), tree(33), "Nesting deeper than 64 levels in QtNameValueTree::Encode()",
       "Error encoding m_nested in QtNameValueTree::Encode()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    datavect<unsigned char> out;
    BvectEncodeContext ec(&out);
    // The half that must work comes first: if the deepest allowed object does not encode, there is
    // nothing to read back and the test stops.
    ASSERT_TRUE(c.deepest->Encode(ec).ok);
    // The target is created by type ID, so one loop serves both classes. It relies on Instance()
    // knowing the classes that SetUp() registered.
    RefPtr<QuantumS> back = QuantumRegistry::Instance()->Create(c.deepest->GetTypeId());
    BvectDecodeContext dc(&out);
    EXPECT_TRUE(back->Decode(dc).ok) << ::testing::PrintToString(Messages(dc));
    EXPECT_EQ(dc.BytesLeft(), 0u);

    datavect<unsigned char> none;
    BvectEncodeContext refused(&none);
    EXPECT_FALSE(c.tooDeep->Encode(refused).ok);
    // A refused object must leave no bytes behind. Part of one in the buffer would be taken by a
    // reader as the start of a valid object.
    EXPECT_EQ(none.size(), 0u);
    const Msgs msgs = Messages(refused);
    ASSERT_FALSE(msgs.empty());
    // Same order as when decoding: the reason comes first, then one line for each enclosing
    // member, ending with the outermost.
    EXPECT_EQ(msgs.front(), c.reason);
    EXPECT_EQ(msgs.back(), c.outer);
  }
}

// One malformed input with everything that can be observed of its refusal.
struct FailCase {
  const char* name;
  Maker target;
  const char* input;
  // How far the caller's context has moved after the failure, which is not the place where the
  // fault was met.
  uint64_t consumed;
  // The whole list is compared, so an additional or missing line fails the row as well as a
  // changed wording.
  Msgs msgs;
};

// Input a peer may send that does not decode: the result, what is consumed
// and the message chain, innermost first.
TEST_F(GenericQuantaWire, DecodeFailures) {
  auto make = [](auto f) { return Maker(f); };
  // Consumed is 4 wherever the size word could be read, however far into the body the fault lies,
  // and 0 in the row where the size word itself is cut. The rows cover two kinds of shortage: a
  // body shorter than its size word says, as in "bytes count, body short" with 7 of 8 bytes, and a
  // complete body in which a member runs past the end, as in "bind ack, host cut" with 2 of 5
  // letters.
  const std::vector<FailCase> cases = {
      {"error, empty body",
       make([] { return Make<QtError>(); }),
       "00 00 00 00",
       4,
       {"Error decoding data size of m_component in QtError::Decode()"}},
      {"error, unknown auxiliary class",
       make([] { return Make<QtError>(); }),
       "00 00 00 1E FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 06 51 74 4E 6F 70 65",
       4,
       {"Unrecognized quantum type ID decoded for m_auxInfo in QtError::Decode()"}},
      {"error, auxiliary name cut short",
       make([] { return Make<QtError>(); }),
       "00 00 00 1A FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 06 51 74",
       4,
       {"DecodeString(): premature end of input data", "Error decoding m_auxInfo in QtError::Decode()"}},
      {"error, auxiliary body bad",
       make([] { return Make<QtError>(); }),
       "00 00 00 26 FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF"
       " 00 00 00 0A 51 74 45 78 69 74 43 6F 64 65 00 00 00 00",
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_exitCode in QtExitCode::Decode()",
        "Error decoding m_auxInfo in QtError::Decode()"}},
      {"name/value, empty body",
       make([] { return Make<QtNameValue>(); }),
       "00 00 00 00",
       4,
       {"Error decoding data size of m_name in QtNameValue::Decode()"}},
      {"tree, empty body",
       make([] { return Make<QtNameValueTree>(); }),
       "00 00 00 00",
       4,
       {"Error decoding data size of m_name in QtNameValueTree::Decode()"}},
      {"tree, bad child",
       make([] { return Make<QtNameValueTree>(); }),
       "00 00 00 10 FF FF FF FF FF FF FF FF 00 00 00 04 00 00 00 00",
       4,
       {"Error decoding data size of m_name in QtNameValueTree::Decode()",
        "Error decoding item 0 in QtVectS::Decode()", "Error decoding m_nested in QtNameValueTree::Decode()"}},
      {"connect, empty body",
       make([] { return Make<QtConnect>(); }),
       "00 00 00 00",
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_socketProvider in QtConnect::Decode()"}},
      {"connect, ends in the peek of m_intfList",
       make([] { return Make<QtConnect>(); }),
       "00 00 00 0E 00 00 00 00 FF FF FF FF 00 00 01 01 FF FF",
       4,
       {"Error decoding data size of m_intfList in QtConnect::Decode()"}},
      {"connect, flag missing",
       make([] { return Make<QtConnect>(); }),
       "00 00 00 0A 00 00 00 00 FF FF FF FF 00 00",
       4,
       {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()",
        "Error decoding m_tcpNoDelay in QtConnect::Decode()"}},
      {"proxy connect, cut in the password peek",
       make([] { return Make<QtConnectProxy>(); }),
       "00 00 00 15 FF FF FF FF 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF",
       4,
       {"Error decoding data size of m_proxyPass in QtConnectProxy::Decode()"}},
      {"datagram, port missing",
       make([] { return Make<QtDatagram>(); }),
       "00 00 00 05 FF FF FF FF 00",
       4,
       {"DecodeWord16(): premature end of input data", "Error decoding m_remotePort in QtDatagram::Decode()"}},
      {"datagram send error, size word only",
       make([] { return Make<QtDatagramSendError>(); }),
       "00 00 00",
       0,
       {"DecodeWord32(): premature end of input data", "Error decoding data size in QtDatagramSendError::Decode()"}},
      {"bytes count, body short",
       make([] { return Make<QtBytesCount>(); }),
       "00 00 00 08 00 00 00 00 00 00 03",
       4,
       {"Insufficient input to decode 8 bytes in QtBytesCount::Decode()"}},
      {"bytes count, empty body",
       make([] { return Make<QtBytesCount>(); }),
       "00 00 00 00",
       4,
       {"DecodeWord64(): premature end of input data", "Error decoding m_bytesCount in QtBytesCount::Decode()"}},
      {"buffer, third size missing",
       make([] { return Make<QtBuffer>(); }),
       "00 00 00 08 00 00 00 01 00 00 00 02",
       4,
       {"DecodeWord32(): premature end of input data", "Error decoding m_maxChunkSize in QtBuffer::Decode()"}},
      {"bandwidth, marker cut",
       make([] { return Make<QtBandwidthCtrl>(); }),
       "00 00 00 02 00 00",
       4,
       {"Error decoding data size of m_sharingId in QtBandwidthCtrl::Decode()"}},
      {"listen port, empty body",
       make([] { return Make<QtListenPort>(); }),
       "00 00 00 00",
       4,
       {"DecodeWord16(): premature end of input data", "Error decoding m_port in QtListenPort::Decode()"}},
      {"bind ack, host cut",
       make([] { return Make<QtBindAck>(); }),
       "00 00 00 06 00 00 00 05 61 62",
       4,
       {"DecodeString(): premature end of input data", "DecodeWStrAsUtf8(): error decoding UTF-8 string",
        "Error decoding string in QtStr::Decode()", "Error decoding m_host in QtBindAck::Decode()"}},
  };
  for (const FailCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<unsigned char> in = Hex(tc.input);
    RefPtr<QuantumS> q = tc.target();
    // A new context for each row, so the messages and the position of one failure cannot leak into
    // the next.
    StaticDecodeContext ctx(in.data(), in.size());
    const CodecResult r = q->Decode(ctx);
    EXPECT_FALSE(r.ok);
    // A failed decode reports size 0 even though the context has moved, so a caller must not use
    // the result to find out how much was read.
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(in.size() - ctx.BytesLeft(), tc.consumed);
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

// What decoding keeps, replaces and drops.
TEST_F(GenericQuantaWire, DecodeKeepsAndReplacesFields) {
  // Takes the object by reference, so a test can fill fields beforehand and look at them
  // afterwards. The second value returned is the number of bytes the context moved, which may be
  // checked apart from the size in the result.
  auto decode = [](QuantumS& q, const char* hex) {
    const std::vector<unsigned char> in = Hex(hex);
    StaticDecodeContext ctx(in.data(), in.size());
    const CodecResult r = q.Decode(ctx);
    return std::make_pair(r, in.size() - ctx.BytesLeft());
  };
  {  // Fields before an unknown auxiliary class keep their decoded values.
    QtError e;
    // The auxiliary class name is "Qt", which no class has. It comes last in the body, after
    // component "x", class 7 and code 9, so those are already stored when the decode fails.
    ASSERT_FALSE(
        decode(e, "00 00 00 1B 00 00 00 01 78 00 00 00 07 00 00 00 00 00 00 00 09 FF FF FF FF 00 00 00 02 51 74")
            .first.ok);
    ASSERT_TRUE(e.m_component);
    EXPECT_EQ(Narrow(e.m_component->AsSeq()), "x");
    // Class 7 is taken over as a number; the failure that follows does not set it back to the
    // default.
    EXPECT_EQ(e.m_cls, ErrCls(7));
    EXPECT_EQ(e.m_code, 9u);
  }
  {  // An empty auxiliary name drops the auxiliary quantum held before.
    QtError e;
    // Set beforehand so that the test can tell a member that was cleared from one that was null
    // all along.
    e.m_auxInfo = new QtExitCode(1);
    EXPECT_TRUE(
        decode(e, "00 00 00 18 FF FF FF FF 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00").first.ok);
    EXPECT_FALSE(e.m_auxInfo);
  }
  {  // Any non-zero flag byte is true; written back as 01.
    QtConnect c;
    c.m_host = Str(u"old");
    // The body is 20 bytes, of which the known members use 16. The last four are skipped, so 24
    // bytes are consumed with the size word. Provider 5 has no name and flag 02 is not the usual
    // 01, and both have to be accepted.
    auto [r, used] = decode(c, "00 00 00 14 00 00 00 05 FF FF FF FF 00 16 02 07 FF FF FF FF 12 34 56 78");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(used, 24u);
    EXPECT_FALSE(c.m_host);  // the marker releases the host held before
    EXPECT_TRUE(c.m_tcpNoDelay);
    EXPECT_EQ(c.m_preferredIPversion, 7);
    // What is written back is the normal form: the flag 02 becomes 01, the four extra bytes are
    // gone and the size falls from 0x14 to 0x10. The unnamed provider 5 is kept as it came.
    EXPECT_EQ(Encoded(c), NormHex("00 00 00 10 00 00 00 05 FF FF FF FF 00 16 01 07 FF FF FF FF"));
    // 46 characters are the class line (11) and the provider line (35), each with its line break.
    EXPECT_EQ(DumpText(c, {0, 2}).substr(0, 46), "QtConnect:\nm_socketProvider: SocketProvider.5\n");
  }
  {  // Members before the failing one are stored, the failing one keeps its value.
    QtConnect c;
    // A value that the input does not contain, so its presence afterwards proves that the failing
    // member was left alone.
    c.m_intfList = Str(u"keep");
    // The null marker of m_intfList is cut, while all members before it are complete. The flag is
    // sent as 00 because the default is true; a stored false therefore must come from the input.
    decode(c, "00 00 00 0E 00 00 00 01 00 00 00 01 68 00 16 00 05 FF FF");
    EXPECT_EQ(c.m_socketProvider, SocketProvider::Trusted);
    EXPECT_EQ(Narrow(c.m_host->AsSeq()), "h");
    EXPECT_EQ(c.m_port, 22);
    EXPECT_FALSE(c.m_tcpNoDelay);
    EXPECT_EQ(c.m_preferredIPversion, 5);
    EXPECT_EQ(Narrow(c.m_intfList->AsSeq()), "keep");
  }
  {  // A failing nested QtBytes leaves m_data and m_outAck as they were.
    QtDataAck a(Bytes({1}), RefPtr<QtOutPort<QtTrigger>>(new QtOutPort<QtTrigger>));
    // The address is kept and compared later: the same object has to remain, not just one with
    // equal content.
    const QtBytes* before = a.m_data.Get();
    // The inner size word asks for 5 bytes and 4 follow, so the fault lies inside the nested
    // QtBytes and not in the outer size.
    const std::vector<unsigned char> in = Hex("00 00 00 08 00 00 00 05 01 02 03 04");
    StaticDecodeContext ctx(in.data(), in.size());
    EXPECT_FALSE(a.Decode(ctx).ok);
    EXPECT_EQ(Messages(ctx),
              (Msgs{"DecodeString(): premature end of input data", "Error decoding data in QtBytes::Decode()",
                    "Error decoding m_data in QtDataAck::Decode()"}));
    EXPECT_EQ(a.m_data.Get(), before);
    EXPECT_TRUE(a.m_outAck);
  }
  {  // The reply port never travels and a decoded acknowledgement has none.
    // Two acknowledgements with equal data, one with a reply port and one without. Equal bytes for
    // both show that the port leaves no trace on the wire.
    QtDataAck withPort(Bytes({0x61}), RefPtr<QtOutPort<QtTrigger>>(new QtOutPort<QtTrigger>));
    QtDataAck plain(Bytes({0x61}), nullptr);
    EXPECT_EQ(Encoded(withPort), Encoded(plain));
    EXPECT_EQ(Encoded(plain), NormHex("00 00 00 05 00 00 00 01 61"));
    // The object had a port before this decode, so its absence afterwards is the work of the
    // decoder. The data changes from 0x61 to 0x62, which shows that the member was replaced as
    // well.
    EXPECT_TRUE(decode(withPort, "00 00 00 05 00 00 00 01 62").first.ok);
    EXPECT_FALSE(withPort.m_outAck);
    EXPECT_EQ(ToHex(withPort.m_data->GetData().data(), withPort.m_data->GetData().size()), "62");
  }
  {  // Whatever the body holds, a decoded QtAddTrigger holds no handle and no port.
    QtAddTrigger t;
    // Both members are set first, so that clearing them can be seen. The handle is an invalid one,
    // so no system object is involved.
    t.m_handle = new QtHandle(INVALID_HANDLE_VALUE, false);
    t.m_outTrigger = new QtOutPort<QtTrigger>;
    EXPECT_EQ(Encoded(t), "00 00 00 00");
    // The class has no members on the wire, so the three body bytes are skipped and the size is 4
    // + 3 = 7.
    auto [r, used] = decode(t, "00 00 00 03 AA BB CC");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(used, 7u);
    EXPECT_FALSE(t.m_handle);
    EXPECT_FALSE(t.m_outTrigger);
  }
  {  // A bind acknowledgement loses its port only when the decode gets past m_port.
    QtBindAck b;
    b.m_outAck = new QtOutPort<QtTrigger>;
    // The body ends after one of the two port bytes. The decode fails before it gets past m_port,
    // so the reply port is still there, and the same object is then decoded from complete input.
    EXPECT_FALSE(decode(b, "00 00 00 05 FF FF FF FF 00").first.ok);
    EXPECT_TRUE(b.m_outAck);
    EXPECT_TRUE(decode(b, "00 00 00 06 FF FF FF FF 00 07").first.ok);
    EXPECT_FALSE(b.m_outAck);
    EXPECT_EQ(b.m_port, 7);
  }
  {  // Body bytes after the last field are skipped.
    QtBytesCount c;
    // The count needs 8 of the 12 body bytes. The other four are passed over without an error, and
    // the context ends behind them, at 16, where a following object would start.
    auto [r, used] = decode(c, "00 00 00 0C 00 00 00 00 00 00 00 2A DE AD BE EF");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(c.m_bytesCount, 42u);
  }
  {  // A listen flag of 0x7F is true; an unnamed exclusivity is kept and dumped as a number.
    QtListen l;
    EXPECT_TRUE(
        decode(l, "00 00 00 17 00 00 00 00 FF FF FF FF 00 00 7F 00 00 00 03 00 00 00 00 00 00 00 00").first.ok);
    EXPECT_TRUE(l.m_tcpNoDelay);
    EXPECT_EQ(static_cast<uint32_t>(l.m_listenExclusivity), 3u);
    // The line breaks on both sides make the search match a complete line, so ListenExclusivity.30
    // would not pass for ListenExclusivity.3.
    EXPECT_NE(DumpText(l, {0, 2}).find("\nm_listenExclusivity: ListenExclusivity.3\n"), std::string::npos);
  }
}

TEST_F(GenericQuantaWire, DataRateTravelsBitForBit) {
  // Values that arithmetic or a detour through text could alter: the sign of zero, the payload
  // bits of a NaN, and the smallest number above zero, here negative.
  const double values[] = {2500000.0,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::bit_cast<double>(0x7FF4000000000123ull),  // a NaN with a payload
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::denorm_min()};
  for (double v : values) {
    QtDataRate sent(v);
    datavect<unsigned char> out;
    BvectEncodeContext ec(&out);
    ASSERT_TRUE(sent.Encode(ec).ok);
    uint64_t bits = 0;
    // Skips the four bytes of the size word and puts the 8 bytes after it together, high byte
    // first. This checks the byte order without help from the decoder.
    for (int i = 4; i < 12; ++i) bits = bits << 8 | out.p_[i];
    EXPECT_EQ(bits, std::bit_cast<uint64_t>(v));
    QtDataRate got;
    StaticDecodeContext dc(out.p_, out.s_);
    ASSERT_TRUE(got.Decode(dc).ok);
    EXPECT_EQ(std::bit_cast<uint64_t>(got.m_bytesPerSec), std::bit_cast<uint64_t>(v));
  }
  // Only the sign bit is set, so the first body byte is 80 and the rest are zero.
  EXPECT_EQ(Encoded(QtDataRate(-0.0)), NormHex("00 00 00 08 80 00 00 00 00 00 00 00"));
}

// One object and the exact text of its dump, including each line break and blank. The text ends
// without a line break.
struct DumpCase {
  const char* name;
  Maker make;
  // Varies between rows so that the starting column is checked apart from the step: {1, 2} puts
  // the members at column 1.
  DumpIndent indent;
  const char* text;
};

TEST_F(GenericQuantaWire, Dumps) {
  // Class 17 lies just past the last named one and has to appear as ErrCls.17. The exit code
  // inside moves one step to the right, to column 4.
  auto withAux = [] {
    return RefPtr<QuantumS>(new QtError(Str(u"kroRoot"), ErrCls(17), 3, Str(u"bad"), new QtExitCode(3)));
  };
  // The child of a list stands two steps below the tree: the line with its index at column 2 and
  // its members at column 4 when the tree's own are at column 0.
  auto treeWithChild = [] {
    RefPtr<QtVectS<QtNameValueTree>> v(new QtVectS<QtNameValueTree>);
    v->Add(Make<QtNameValueTree>());
    return RefPtr<QuantumS>(new QtNameValueTree(nullptr, nullptr, v));
  };
  // The returned maker copies v, because it is called after rate() has returned. The rows show
  // that whole numbers have no decimal point and that 2500000 appears as 2.5e+06.
  auto rate = [](double v) { return [v] { return RefPtr<QuantumS>(new QtDataRate(v)); }; };
  const std::vector<DumpCase> cases = {
      {"default error",
       [] { return Make<QtError>(); },
       {2, 2},
       "QtError:\n  m_component: null\n  m_cls: ErrCls.Strell\n  m_code: 0\n  m_desc: null\n  m_auxInfo: null"},
      {"error with everything",
       withAux,
       {2, 2},
       "QtError:\n  m_component: QtStr, 'kroRoot'\n  m_cls: ErrCls.17\n  m_code: 3\n  m_desc: QtStr, 'bad'\n"
       "  m_auxInfo: QtExitCode:\n    m_exitCode: 3"},
      {"error code -1",
       [] { return RefPtr<QuantumS>(new QtError(nullptr, ErrCls::Kro, ~uint64_t(0), nullptr, nullptr)); },
       {0, 2},
       "QtError:\nm_component: null\nm_cls: ErrCls.Kro\nm_code: 18446744073709551615\nm_desc: null\nm_auxInfo: null"},
      {"default tree",
       [] { return Make<QtNameValueTree>(); },
       {0, 2},
       "QtNameValueTree:\nm_name: null\nm_value: null\nm_nested: null"},
      {"tree with a default child",
       treeWithChild,
       {0, 2},
       "QtNameValueTree:\nm_name: null\nm_value: null\nm_nested: QtVectS, 1 objects\n  [0] QtNameValueTree:\n"
       "    m_name: null\n    m_value: null\n    m_nested: null"},
      {"default name/value",
       [] { return Make<QtNameValue>(); },
       {1, 2},
       "QtNameValue:\n m_name: null\n m_value: null"},
      {"default connect",
       [] { return Make<QtConnect>(); },
       {2, 2},
       "QtConnect:\n  m_socketProvider: SocketProvider.Any\n  m_host: null\n  m_port: 0\n  m_tcpNoDelay: true\n"
       "  m_preferredIPversion: 1\n  m_intfList: null"},
      {"proxy connect",
       [] {
         // Combines the forms a member can take in one dump: a nested object with its own lines,
         // an unnamed enumeration value, a flag, a text on the same line, a number and null.
         RefPtr<QtConnectProxy> p(new QtConnectProxy);
         RefPtr<QtConnect> c(new QtConnect);
         c->m_socketProvider = SocketProvider::Trusted;
         p->m_connect = c;
         p->m_proxyType = ProxyType(7);
         p->m_proxyHost = Str(u"proxy");
         p->m_proxyPort = 1080;
         return RefPtr<QuantumS>(p.Get());
       },
       {2, 2},
       "QtConnectProxy:\n  m_connect: QtConnect:\n    m_socketProvider: SocketProvider.Trusted\n    m_host: null\n"
       "    m_port: 0\n    m_tcpNoDelay: true\n    m_preferredIPversion: 1\n    m_intfList: null\n"
       "  m_proxyType: ProxyType.7\n  m_resolveLocally: false\n  m_proxyHost: QtStr, 'proxy'\n  m_proxyPort: 1080\n"
       "  m_proxyUser: null\n  m_proxyPass: null"},
      {"proxy success",
       [] { return RefPtr<QuantumS>(new QtConnectProxySuccess(Str(u"host"), 22)); },
       {0, 2},
       "QtConnectProxySuccess:\nm_targetHost: QtStr, 'host'\nm_targetPort: 22"},
      {"default listen",
       [] { return Make<QtListen>(); },
       {1, 1},
       "QtListen:\n m_socketProvider: SocketProvider.Any\n m_intf: null\n m_port: 0\n m_tcpNoDelay: true\n"
       " m_listenExclusivity: ListenExclusivity.AllowOverride\n m_limit: 0\n m_portRangeFirst: 0\n m_portRangeLast: "
       "0"},
      {"default bind ack",
       [] { return Make<QtBindAck>(); },
       {0, 2},
       "QtBindAck:\nm_host: null\nm_port: 0\nm_outAck: null"},
      {"listen port", [] { return Make<QtListenPort>(); }, {0, 2}, "QtListenPort:\nm_port: 0"},
      {"datagram, port 65535",
       [] {
         // The highest port, which would appear as -1 if the 16 bits were taken as signed.
         RefPtr<QtDatagram> d(new QtDatagram);
         d->m_remotePort = 65535;
         return RefPtr<QuantumS>(d.Get());
       },
       {2, 2},
       "QtDatagram:\n  m_remoteIp: null\n  m_remotePort: 65535\n  m_data: null"},
      {"send error of a default datagram",
       [] {
         // The null m_error after the nested datagram has to return to column 2, so the deeper
         // indent must end with the nested object.
         RefPtr<QtDatagramSendError> e(new QtDatagramSendError);
         e->m_datagram = Make<QtDatagram>();
         return RefPtr<QuantumS>(e.Get());
       },
       {2, 2},
       "QtDatagramSendError:\n  m_datagram: QtDatagram:\n    m_remoteIp: null\n    m_remotePort: 0\n    m_data: "
       "null\n"
       "  m_error: null"},
      {"default bandwidth",
       [] { return Make<QtBandwidthCtrl>(); },
       {0, 2},
       "QtBandwidthCtrl:\nm_sharingId: null\nm_maxBytesPerSecond: 0"},
      {"buffer",
       [] {
         RefPtr<QtBuffer> b(new QtBuffer);
         b->m_maxSize = 65536;
         b->m_minChunkSize = 512;
         b->m_maxChunkSize = 4096;
         return RefPtr<QuantumS>(b.Get());
       },
       {2, 2},
       "QtBuffer:\n  m_maxSize: 65536\n  m_minChunkSize: 512\n  m_maxChunkSize: 4096"},
      {"rate 1500", rate(1500), {0, 2}, "QtDataRate:\nm_bytesPerSec: 1500"},
      {"rate 0.25", rate(0.25), {0, 2}, "QtDataRate:\nm_bytesPerSec: 0.25"},
      {"rate 2.5e6", rate(2500000), {0, 2}, "QtDataRate:\nm_bytesPerSec: 2.5e+06"},
      {"bytes count",
       [] { return RefPtr<QuantumS>(new QtBytesCount(1000)); },
       {0, 2},
       "QtBytesCount:\nm_bytesCount: 1000"},
      {"default data ack", [] { return Make<QtDataAck>(); }, {0, 2}, "QtDataAck:\nm_data: null\nm_outAck: null"},
      {"default add trigger",
       [] { return Make<QtAddTrigger>(); },
       {0, 2},
       "QtAddTrigger:\nm_handle: null\nm_outTrigger: null"},
  };
  for (const DumpCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The temporary RefPtr returned by make() lives until the end of this statement, which keeps
    // the object alive while it is dumped.
    EXPECT_EQ(DumpText(*tc.make().Get(), tc.indent), tc.text);
  }
}

// Reply ports show as their type name and address; secrets only as sizes.
TEST_F(GenericQuantaWire, PortsAndSecretsInDumps) {
  QtBindAck b;
  b.m_outAck = new QtOutPort<QtTrigger>;
  const std::string dump = DumpText(b, {0, 2});
  // The fixed part of the dump. The address after it differs between runs, so it is checked
  // separately and cannot be a row in the table of dumps.
  const std::string head = "QtBindAck:\nm_host: null\nm_port: 0\nm_outAck: QtOutPort[QtTrigger]: 0x";
  ASSERT_EQ(dump.substr(0, head.size()), head);
  const std::string digits = dump.substr(head.size());
  // The digits are compared with the real address of the port in base 16, so there must be no
  // padding and nothing after them.
  EXPECT_EQ(digits, Narrow(ncwstring::FromNumber(reinterpret_cast<uintptr_t>(b.m_outAck.Get()), 16).AsSeq()));
  EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  QtConnectProxy p;
  p.m_proxyUser = Str(u"alice");
  RefPtr<QtCrypt> pass(new QtCrypt);
  const unsigned char secret[] = "hunter2-secret";
  // The size leaves out the zero that ends the literal, so 14 bytes are set as the plain text.
  pass->SetPlainOrThrow(SeqPtr<unsigned char>(secret, sizeof secret - 1), u"test");
  p.m_proxyPass = pass;
  const std::string text = DumpText(p, {0, 2});
  // Looks for a part of the password rather than all of it, so that a shortened copy would be
  // found too.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("\nm_proxyPass: QtCrypt, size "), std::string::npos);

  // On the wire the password is the protected bytes, never the plain text.
  datavect<unsigned char> out;
  BvectEncodeContext ec(&out);
  ASSERT_TRUE(p.Encode(ec).ok);
  // Built with an explicit length because the encoded bytes contain zeros; a search that stopped
  // at the first one would miss nearly everything.
  const std::string wire(reinterpret_cast<const char*>(out.p_), out.s_);
  EXPECT_EQ(wire.find("hunter2"), std::string::npos);
  QtConnectProxy back;
  StaticDecodeContext dc(out.p_, out.s_);
  ASSERT_TRUE(back.Decode(dc).ok);
  ASSERT_TRUE(back.m_proxyPass);
  // Compares only the sizes of the two password objects; this test does not compare their
  // contents.
  EXPECT_EQ(back.m_proxyPass->Footprint(), p.m_proxyPass->Footprint());
  EXPECT_EQ(Narrow(back.m_proxyUser->AsSeq()), "alice");
}

TEST_F(GenericQuantaWire, Footprints) {
  RefPtr<QtStr> name = Str(u"kroRoot");
  // Measured rather than written as a number, so the sums below do not depend on how a text is
  // accounted for.
  const uint64_t f = name->Footprint();
  EXPECT_EQ(QtError().Footprint(), 96u);
  // A member that is held adds its own footprint and 64 more. A null member adds nothing, as the
  // default error just above shows with its plain 96.
  EXPECT_EQ(QtError(name, ErrCls::Strell, 0, nullptr, nullptr).Footprint(), 96 + f + 64);
  EXPECT_EQ(QtNameValue().Footprint(), 72u);
  EXPECT_EQ(QtNameValueTree().Footprint(), 80u);
  // 80 for the node and 64 for holding a member leave 104 for the empty list itself, so an empty
  // list is not free while a null one is.
  EXPECT_EQ(QtNameValueTree(nullptr, nullptr, new QtVectS<QtNameValueTree>).Footprint(), 248u);
  QtConnect c;
  c.m_host = Str(u"example.org");
  c.m_intfList = Str(u"10.0.0.1");
  // Both texts are counted in the same way, each with its own 64.
  EXPECT_EQ(c.Footprint(), 88 + c.m_host->Footprint() + 64 + c.m_intfList->Footprint() + 64);
  EXPECT_EQ(QtConnectProxy().Footprint(), 104u);
  EXPECT_EQ(QtConnectProxySuccess().Footprint(), 72u);
  EXPECT_EQ(QtListen().Footprint(), 88u);
  EXPECT_EQ(QtListenPort().Footprint(), 64u);
  QtBindAck b;
  b.m_outAck = new QtOutPort<QtTrigger>;
  EXPECT_EQ(b.Footprint(), 264u);
  EXPECT_EQ(QtDatagram().Footprint(), 80u);
  EXPECT_EQ(QtDatagramSendError().Footprint(), 72u);
  QtDatagramSendError e;
  e.m_datagram = Make<QtDatagram>();
  // 72 for the error, 80 for the default datagram and 64 for holding it make 216.
  EXPECT_EQ(e.Footprint(), 216u);
  EXPECT_EQ(QtDataRate().Footprint(), 64u);
  EXPECT_EQ(QtBytesCount().Footprint(), 64u);
  EXPECT_EQ(QtBuffer().Footprint(), 72u);
  EXPECT_EQ(QtBandwidthCtrl().Footprint(), 72u);
  EXPECT_EQ(QtDataAck().Footprint(), 72u);
  QtDataAck a(Bytes({1, 2, 3}), RefPtr<QtOutPort<QtTrigger>>(new QtOutPort<QtTrigger>));
  // The data is taken from its own footprint, so the number of bytes in it may change without
  // touching the constants for the rest.
  EXPECT_EQ(a.Footprint(), 72 + a.m_data->Footprint() + 120 + 128);
  QtAddTrigger t;
  t.m_handle = new QtHandle(INVALID_HANDLE_VALUE, false);
  // 72 for the object and 64 + 64 for the handle it holds. m_outTrigger is null and adds nothing.
  EXPECT_EQ(t.Footprint(), 72u + 64 + 64);
}

}  // namespace
