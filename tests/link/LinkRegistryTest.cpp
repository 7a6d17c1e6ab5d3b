// The server-link family in the quantum registry, and its vectors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/QuantumRegistry.h"
#include "link/QtSubsysCtrlEvent.h"
#include "link/QtSubsysStdEof.h"
#include "link/RegisterLinkQuanta.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

std::string Id(SeqPtr<char> s) { return std::string(s.data(), s.size()); }

// The classes of the server link, in the order their names are declared.
const char* const kLinkClasses[] = {
    "QtSubsysKro",      "QtSubsysSftp",         "QtSubsysScp",       "QtSubsysTrterm",
    "QtSubsysTermInfo", "QtSubsysQuillos",      "QtSubsysExecs",     "QtSubsysAgentFwd",
    "QtSubsysWindowChange", "QtSubsysCtrlEvent", "QtSubsysStdErr",   "QtSubsysLog",
    "QtSubsysUpload",   "QtSubsysPasswd",       "QtSubsysPasswdReply", "QtSubsysStdEof",
};

TEST(LinkRegistry, EveryClassAndItsVectorByName) {
  QuantumRegistry r;
  RegisterLinkQuanta(r);
  std::set<std::string> expected;
  for (const char* c : kLinkClasses) {
    expected.insert(c);
    expected.insert(std::string("QtVectS[") + c + "]");
  }
  std::set<std::string> got;
  for (uint64_t i = 0; i < r.Count(); ++i) got.insert(Id(r.NameAt(i)));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.Count(), expected.size());

  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    RefPtr<QuantumS> a = r.Create(SeqPtr<char>(name.data(), name.size()));
    ASSERT_TRUE(a);
    EXPECT_EQ(Id(a->GetTypeId()), name);
    // A new object is held by its creator alone.
    RefPtr<QuantumS> b = r.Create(SeqPtr<char>(name.data(), name.size()));
    EXPECT_NE(a.Get(), b.Get());
  }
  for (const char* name : {"QtVect[QtSubsysKro]", "QtVectS[QtVectS[QtSubsysKro]]", "qtsubsyskro"})
    EXPECT_EQ(r.Find(name), nullptr) << name;
}

// The vectors are the framework's; what the server link adds is their type
// names and the element texts inside their dumps.
TEST(LinkRegistry, VectorsOfLinkMessages) {
  QuantumRegistry r;
  RegisterLinkQuanta(r);
  RefPtr<QuantumS> made = r.Create("QtVectS[QtSubsysCtrlEvent]");
  ASSERT_TRUE(made);
  QtVectS<QtSubsysCtrlEvent>* v = made.DynCast<QtVectS<QtSubsysCtrlEvent>>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Narrow(v->Dump({0, 2}, false).AsSeq()), "QtVectS, 0 objects");
  EXPECT_EQ(Id(QtVect<QtSubsysCtrlEvent>::QtTypeId()), "QtVect[QtSubsysCtrlEvent]");

  const uint64_t empty = v->Footprint();
  for (uint32_t code : {0u, 2u}) {
    RefPtr<QtSubsysCtrlEvent> e(new QtSubsysCtrlEvent);
    e->m_ctrlEvent = code;
    v->Add(e);
  }
  EXPECT_EQ(v->Footprint(), empty + 2 * QtSubsysCtrlEvent().Footprint());
  EXPECT_EQ(Narrow(v->Dump({0, 2}, false).AsSeq()),
            "QtVectS, 2 objects\n[0] QtSubsysCtrlEvent:\n  m_ctrlEvent: 0\n[1] QtSubsysCtrlEvent:\n  m_ctrlEvent: 2");
  EXPECT_EQ(Narrow(v->Dump({4, 2}, false).AsSeq()),
            "QtVectS, 2 objects\n    [0] QtSubsysCtrlEvent:\n      m_ctrlEvent: 0\n    [1] QtSubsysCtrlEvent:\n"
            "      m_ctrlEvent: 2");

  // Two ends of stream: each an empty body behind its own size word.
  QtVectS<QtSubsysStdEof> eofs;
  eofs.Add(RefPtr<QtSubsysStdEof>(new QtSubsysStdEof));
  eofs.Add(RefPtr<QtSubsysStdEof>(new QtSubsysStdEof));
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  const CodecResult res = eofs.Encode(ctx);
  EXPECT_TRUE(res.ok);
  EXPECT_EQ(res.size, 12u);
  EXPECT_EQ(ToHex(out), NormHex("00 00 00 08 00 00 00 00 00 00 00 00"));

  // An element cut short: the one before it stays, the failure names the item.
  const std::vector<unsigned char> in = Hex("00 00 00 0A 00 00 00 04 00 00 00 07 00 00");
  StaticDecodeContext dc(SeqPtr<unsigned char>(in.data(), in.size()));
  QtVectS<QtSubsysCtrlEvent> back;
  EXPECT_FALSE(back.Decode(dc).ok);
  EXPECT_EQ(back.Size(), 1u);
  const std::vector<std::string> msgs = Messages(dc);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Error decoding item 1 in QtVectS::Decode()");
}

}  // namespace
