// The session component: the local version line built from the
// application's text, and the byte counts that bypass the session once it
// runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/StrellCtlST.h"
#include "framework/QuantaStore.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "framework/StrellLink.h"
#include "ssh/connection/StrellSshClientUserAuth.h"
#include "ssh/transport/StrellSshPacketDecoder.h"
#include "ssh/transport/StrellSshPacketEncoder.h"
#include "ssh/transport/StrellSshSession.h"
#include "ssh/transport/StrellSshTransport.h"
#include "tests/ssh/SshTransportTestUtil.h"

using namespace transporttest;

TEST(StrellSshSession, VersionLineTable) {
  // The product version comes from the macro, so a version bump leaves the test valid. The space
  // after the colon stays even when the application's text is empty.
  const std::string head = std::string("SSH-2.0-") + KRO_VERSION_TEXT + " StrellSsh: ";
  struct Row {
    const char* app;
    const char* tail;
  };
  // Blanks, tabs, CR and LF are trimmed from both ends, while inner runs such as "a  b\tc" stay as
  // they are. A trailing CR or LF left in place would make the packet encoder refuse the line.
  const Row rows[] = {
      {"  App 1.0\r\n", "App 1.0"},
      {"", ""},
      {" \t\r\n \n", ""},
      {"a  b\tc", "a  b\tc"},
      {"\tx\r", "x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.app);
    EXPECT_EQ(Narrow(RefPtrConst<QtStr>(MakeSshVersionString(Wide(r.app).AsSeq()))), head + r.tail);
  }
}

namespace {

// Replaces just the client's main step, so the rest of the session behaves as in production. The
// flag lives in the Driver, which must outlive this session.
class TestSession : public StrellSshSession {
 public:
  explicit TestSession(bool& ran) : m_ran(ran) {}
  void RunClient() override { m_ran = true; }
  bool& m_ran;
};

// Sits at both ends of the session's count path: m_count feeds the session's in-port, and the
// session's out-port feeds m_seen. A count sent after the session has started must come back
// without the session handling it.
class Driver : public StrellComponent {
 public:
  explicit Driver(uint64_t& got) : m_count(this), m_seen(this, QuantaStore::kNeverFull), m_got(got) {}
  void Run() override {
    StrellCtlST& ctl = *GetController();
    auto* s = new TestSession(m_ran);
    StrellLinks l;
    l.Add(&m_count, &s->m_inEncoderCount);
    l.Add(&s->m_outEncoderCount, &m_seen);
    ctl.AddComponent(OwnPtr<StrellComponent>(s), SeqPtr<WCHAR>(u"session"), l, ComponentRole::Dependent);
    // The count may be sent only after RunClient has been reached; before that the session is
    // still in the path. The wait names no port, so no quantum could end it, which is why
    // SetHaveWork comes before each round.
    while (!m_ran) {
      ctl.SetHaveWork();
      ctl.WaitInPort(nullptr, 0);
    }
    // The session has gone out of the path: the count reaches this
    // component's in-port directly.
    PutQuantum(m_count, RefPtr<QtBytesCount>(new QtBytesCount(1234)));
    InPort* in = &m_seen;
    // A quantum of another type makes the cast null and leaves m_got at 0, so the test fails on
    // the value and does not crash.
    if (RefPtr<QtBytesCount> c = ctl.GetQuantum(&in, 1).DynCast<QtBytesCount>()) m_got = c->m_bytesCount;
  }
  AutoOutPort<QtBytesCount> m_count;
  AutoInPort<QtBytesCount> m_seen;
  bool m_ran = false;
  // Refers to the test's local, since the Driver is destroyed with its controller before the
  // result is checked.
  uint64_t& m_got;
};

}  // namespace

TEST(StrellSshSession, ByteCountsBypassTheSessionOnceItRuns) {
  // Declared outside the block so that it outlives the controller and the Driver writing to it.
  uint64_t got = 0;
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new Driver(got)), SeqPtr<WCHAR>(u"client"));
    ctl.Run();
  }
  EXPECT_EQ(got, 1234u);
}

// --- the session graph -------------------------------------------------------

namespace {

// The byte stream under the session: its eleven ports and nothing else.
class StreamEnd : public StrellComponent {
 public:
  // The ports are set up in declaration order, and the report counts them from 1 in that order:
  // m_outBytes is the eighth, hence "stream out 8", and m_outReadError the eleventh.
  StreamEnd()
      : m_inBytes(this),
        m_inEof(this),
        m_inAbort(this),
        m_inError(this),
        m_outDataRate(this),
        m_outSentCount(this),
        m_outWriteError(this),
        m_outBytes(this),
        m_outEof(this),
        m_outReceivedCount(this),
        m_outReadError(this) {}
  AutoInPort<QtBytes> m_inBytes;
  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtAbort> m_inAbort;
  AutoInPort<QtError> m_inError;
  AutoOutPort<QtDataRate> m_outDataRate;
  AutoOutPort<QtBytesCount> m_outSentCount;
  AutoOutPort<QtError> m_outWriteError;
  AutoOutPort<QtBytes> m_outBytes;
  AutoOutPort<QtEof> m_outEof;
  AutoOutPort<QtBytesCount> m_outReceivedCount;
  AutoOutPort<QtError> m_outReadError;
};

// The full names of the components an out-port feeds, in link order.
std::vector<std::string> Fed(OutPort& out) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < out.Size(); ++i) {
    const StrellComponent* c = out.At(i)->m_owner;
    // A port without an owning component is reported as "?" so that it still takes its place in
    // the list.
    names.push_back(c ? Narrow(c->GetName().AsSeq()) : "?");
  }
  return names;
}

// Finds a fed component by the end of its full name, so "transport" matches "session/transport".
// The first match in link order wins. The result is null when nothing matches or when the
// component is not a T.
template <class T>
T* FedPart(OutPort& out, const std::string& name) {
  for (uint64_t i = 0; i < out.Size(); ++i) {
    const std::string n = Narrow(out.At(i)->m_owner->GetName().AsSeq());
    // The length test must come first: with a shorter name the subtraction would wrap around and
    // compare would throw.
    if (n.size() >= name.size() && n.compare(n.size() - name.size(), name.size(), name) == 0)
      return dynamic_cast<T*>(out.At(i)->m_owner);
  }
  return nullptr;
}

// Works in two steps: SetUpChildren builds the real session graph over the StreamEnd, then
// RunClient walks the finished links and writes one line per port, without any SSH traffic.
class AssembledSession : public StrellSshSession {
 public:
  explicit AssembledSession(std::vector<std::string>& report) : m_report(report) {}
  void SetUpChildren() override {
    auto* end = new StreamEnd;
    // Ownership goes to the controller in the next call, so this plain pointer is kept for wiring
    // the ports and for reading their links later.
    m_end = end;
    GetController()->AddComponent(OwnPtr<StrellComponent>(end), SeqPtr<WCHAR>(u"stream"), StrellLinks(),
                                  ComponentRole::Dependent);
    OwnPtr<StrellSshTransport> t(new StrellSshTransport);
    OwnPtr<StrellSshClientUserAuth> ua(new StrellSshClientUserAuth);
    CreateSessionComponents(
        *this,
        {&end->m_inBytes, &end->m_inEof, &end->m_inAbort, &end->m_inError, &end->m_outDataRate, &end->m_outSentCount,
         &end->m_outWriteError, &end->m_outBytes, &end->m_outEof, &end->m_outReceivedCount, &end->m_outReadError},
        t, ua);
    // CreateSessionComponents takes both owners by reference and is expected to move the
    // components out of them. If either were still set, it would be destroyed at the end of this
    // function.
    m_emptied = !t && !ua;
  }
  void RunClient() override {
    auto line = [&](const std::string& what, std::vector<std::string> names) {
      std::string s = what + ":";
      for (const auto& n : names) s += " " + n;
      m_report.push_back(s);
    };
    m_report.push_back(m_emptied ? "references emptied" : "references kept");
    line("session out 6", Fed(m_outOptions));
    auto* t = FedPart<StrellSshTransport>(m_outAlgs, "transport");
    auto* d = FedPart<StrellSshPacketDecoder>(m_outOptions, "packetDecoder");
    auto* e = FedPart<StrellSshPacketEncoder>(m_outOptions, "packetEncoder");
    // User authentication is reached through the transport because the session's options port does
    // not feed it. The transport must therefore be found first.
    auto* ua = FedPart<StrellSshClientUserAuth>(t->m_outServiceAccept, "userAuth");
    // Asked for as a plain StrellComponent, since nothing but its error port is read.
    auto* dto = FedPart<StrellComponent>(m_outOptions, "disconnectTimeout");
    line("decoder out 1", Fed(d->m_outPeerVersion));
    line("transport out 1", Fed(t->m_outObfuscation));
    line("transport out 13", Fed(t->m_outKexStart));
    line("transport out 17", Fed(t->m_outOutKexDone));
    line("transport out 18", Fed(t->m_outExtInfo));
    line("user authentication out 3", Fed(ua->m_outAuthSuccess));
    line("disconnect timeout out 0", Fed(dto->GetErrorOutPort()));
    line("encoder out 1", Fed(e->m_outBytes));
    line("encoder out 7", Fed(e->m_outObfsSeed));
    line("stream out 8", Fed(m_end->m_outBytes));
    line("stream out 11", Fed(m_end->m_outReadError));
    line("user authentication out 0", Fed(ua->GetErrorOutPort()));
  }
  std::vector<std::string>& m_report;
  StreamEnd* m_end = nullptr;
  bool m_emptied = false;
};

}  // namespace

// The names are compared in link order, so a consumer that is added, lost or linked in another
// order fails the test. A bare "session" in a list means that the port feeds the session itself
// and not one of its children.
TEST(StrellSshSession, AssembledGraphFeedsEveryConsumer) {
  std::vector<std::string> report;
  {
    // The report is declared outside this block because the session that fills it is gone once the
    // controller is destroyed.
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(new AssembledSession(report)), SeqPtr<WCHAR>(u"session"));
    ctl.Run();
  }
  const std::vector<std::string> expected = {
      "references emptied",
      "session out 6: session/packetEncoder session/packetDecoder session/disconnectTimeout session/sessionTimeout "
      "session/transport session/keyRexTimeout",
      "decoder out 1: session/packetEncoder session/transport session/userAuth",
      "transport out 1: session/packetDecoder session/packetEncoder",
      "transport out 13: session/keyRexTimeout session/packetDecoder",
      "transport out 17: session/keyRexTimeout session/userAuth",
      "transport out 18: session/userAuth session/packetEncoder session/packetDecoder",
      "user authentication out 3: session session/packetBuffer session/packetDecoder session/transport",
      "disconnect timeout out 0: session session/stream",
      "encoder out 1: session/stream",
      "encoder out 7: session/packetDecoder",
      "stream out 8: session/packetDecoder",
      "stream out 11: session/disconnect",
      "user authentication out 0: session/disconnect",
  };
  EXPECT_EQ(report, expected);
}
