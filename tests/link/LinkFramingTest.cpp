// Server-link messages in the framed streams of the pipes: the frames the
// multiplexer writes for them, and a demultiplexer that hands the server's
// standard-input messages to their ports by registered name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QuantumRegistry.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "link/QtSubsysAgentFwd.h"
#include "link/QtSubsysCtrlEvent.h"
#include "link/QtSubsysExecs.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysQuillos.h"
#include "link/QtSubsysStdEof.h"
#include "link/QtSubsysStdErr.h"
#include "link/QtSubsysWindowChange.h"
#include "link/RegisterLinkQuanta.h"
#include "tests/framework/FramingTestGraph.h"

using namespace framingtest;

namespace {

std::string AsciiHex(const char* s) { return Hex(std::string(s)); }

// The standard-output side of the process: data, notices and the end of
// output, framed into one byte stream.
class OutMux : public StrellMultiplexer {
 public:
  OutMux() : StrellMultiplexer(0, 0), bytesIn(this), stdErrIn(this), stdEofIn(this) {}
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtSubsysStdErr> stdErrIn;
  AutoInPort<QtSubsysStdEof> stdEofIn;
};

// What the server sends: the client's data, the end of its input, terminal
// events, and the control requests the front end does not act on.
class InDemux : public StrellDeMultiplexer {
 public:
  InDemux()
      : StrellDeMultiplexer(0x100000),
        bytesOut(this),
        stdEofOut(this),
        windowOut(this),
        ctrlOut(this),
        quillosOut(this),
        execsOut(this),
        agentOut(this) {}
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtSubsysStdEof> stdEofOut;
  AutoOutPort<QtSubsysWindowChange> windowOut;
  AutoOutPort<QtSubsysCtrlEvent> ctrlOut;
  AutoOutPort<QtSubsysQuillos> quillosOut;
  AutoOutPort<QtSubsysExecs> execsOut;
  AutoOutPort<QtSubsysAgentFwd> agentOut;
};

struct Result {
  std::vector<std::string> got;  // "B:<hex>", "EOF", or the dump of a message
  std::vector<std::string> errors;
};

// Feeds quanta into its child (a demultiplexer or a multiplexer) and records
// in order what comes back. The controller owns it; the result lives outside.
class LinkHarness : public StrellComponent {
 public:
  LinkHarness(bool demux, Result& result)
      : m_demux(demux),
        m_result(result),
        errIn(this),
        bytesIn(this),
        stdEofIn(this),
        windowIn(this),
        ctrlIn(this),
        quillosIn(this),
        execsIn(this),
        agentIn(this),
        eofIn(this),
        bytesOut(this),
        stdErrOut(this),
        stdEofOut(this),
        eofOut(this) {}

  void SetUpChildren() override {
    StrellLinks links;
    StrellComponent* child;
    if (m_demux) {
      InDemux* d = new InDemux;
      links.Add(&bytesOut, &d->m_bytesIn);
      links.Add(&eofOut, &d->m_eofIn);
      links.Add(&d->bytesOut, &bytesIn);
      links.Add(&d->stdEofOut, &stdEofIn);
      links.Add(&d->windowOut, &windowIn);
      links.Add(&d->ctrlOut, &ctrlIn);
      links.Add(&d->quillosOut, &quillosIn);
      links.Add(&d->execsOut, &execsIn);
      links.Add(&d->agentOut, &agentIn);
      links.Add(&d->m_eofOut, &eofIn);
      child = d;
    } else {
      OutMux* m = new OutMux;
      links.Add(&bytesOut, &m->bytesIn);
      links.Add(&stdErrOut, &m->stdErrIn);
      links.Add(&stdEofOut, &m->stdEofIn);
      links.Add(&eofOut, &m->m_eofIn);
      links.Add(&m->m_framesOut, &bytesIn);
      links.Add(&m->m_eofOut, &eofIn);
      child = m;
    }
    links.Add(&child->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(child), u"child", links, ComponentRole::Dependent);
  }

  void Run() override {
    for (RefPtr<Quantum>& q : feed) {
      OutPort& port = q.DynCast<QtSubsysStdEof>()  ? static_cast<OutPort&>(stdEofOut)
                      : q.DynCast<QtSubsysStdErr>() ? static_cast<OutPort&>(stdErrOut)
                      : q.DynCast<QtEof>()          ? static_cast<OutPort&>(eofOut)
                                                    : static_cast<OutPort&>(bytesOut);
      PutQuantum(port, q);
    }
    InPort* ins[] = {&errIn, &bytesIn, &stdEofIn, &windowIn, &ctrlIn, &quillosIn, &execsIn, &agentIn, &eofIn};
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins, std::size(ins));
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins, std::size(ins))) {
        if (QtError* e = q.DynCast<QtError>())
          m_result.errors.push_back(e->m_desc ? Narrow(e->m_desc->AsSeq()) : "(error)");
        else if (QtBytes* b = q.DynCast<QtBytes>())
          m_result.got.push_back("B:" + Hex(BytesOf(*b)));
        else if (q.DynCast<QtEof>())
          m_result.got.push_back("EOF");
        else
          m_result.got.push_back(Narrow(q->Dump({2, 2}, false).AsSeq()));
      }
    }
  }

  std::vector<RefPtr<Quantum>> feed;

 private:
  bool m_demux;
  Result& m_result;

 public:
  AutoInPort<QtError> errIn;
  AutoInPort<QtBytes> bytesIn;
  AutoInPort<QtSubsysStdEof> stdEofIn;
  AutoInPort<QtSubsysWindowChange> windowIn;
  AutoInPort<QtSubsysCtrlEvent> ctrlIn;
  AutoInPort<QtSubsysQuillos> quillosIn;
  AutoInPort<QtSubsysExecs> execsIn;
  AutoInPort<QtSubsysAgentFwd> agentIn;
  AutoInPort<QtEof> eofIn;
  AutoOutPort<QtBytes> bytesOut;
  AutoOutPort<QtSubsysStdErr> stdErrOut;
  AutoOutPort<QtSubsysStdEof> stdEofOut;
  AutoOutPort<QtEof> eofOut;
};

Result RunGraph(bool demux, std::vector<RefPtr<Quantum>> feed) {
  Result r;
  LinkHarness* h = new LinkHarness(demux, r);
  h->feed = std::move(feed);
  StrellCtlST ctl;
  ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
  ctl.Run();
  return r;
}

}  // namespace

TEST(LinkFraming, EndOfOutputAndNoticesLeaveAsFrames) {
  const std::string eofFrame = "0000001A0000000E" + AsciiHex("QtSubsysStdEof") + "00000000";
  EXPECT_EQ(Hex(Frame(RefPtr<Quantum>(new QtSubsysStdEof))), eofFrame);

  const Result r = RunGraph(false, {RefPtr<Quantum>(MakeBytes("ab").Get()),
                                    RefPtr<Quantum>(new QtSubsysStdErr(MakeBytes("no"))),
                                    RefPtr<Quantum>(new QtSubsysStdEof), RefPtr<Quantum>(new QtEof)});
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const std::vector<std::string> want = {
      "B:0000001500000007" + AsciiHex("QtBytes") + "00000002" + AsciiHex("ab"),
      "B:000000200000000E" + AsciiHex("QtSubsysStdErr") + "0000000600000002" + AsciiHex("no"),
      "B:" + eofFrame,
      "EOF",
  };
  EXPECT_EQ(r.got, want);
}

// The server's standard-input stream: every message reaches the port of its
// type in order, a frame of a class the side has no port for (a log record,
// which only the process sends) is skipped, and the stream can be cut
// anywhere.
TEST(LinkFraming, StandardInputMessagesReachTheirPorts) {
  QuantumRegistry registry;
  RegisterGenericQuanta(registry);
  RegisterLinkQuanta(registry);

  RefPtr<QtSubsysWindowChange> window(new QtSubsysWindowChange);
  window->m_newWidth = 132;
  window->m_newHeight = 43;
  RefPtr<QtSubsysCtrlEvent> ctrl(new QtSubsysCtrlEvent);
  ctrl->m_ctrlEvent = 2;
  const std::string stream = Frame(RefPtr<Quantum>(MakeBytes("ab").Get())) + Frame(RefPtr<Quantum>(window.Get())) +
                             Frame(RefPtr<Quantum>(new QtSubsysLog)) + Frame(RefPtr<Quantum>(ctrl.Get())) +
                             Frame(RefPtr<Quantum>(new QtSubsysStdEof));
  const std::vector<std::string> want = {
      "B:" + AsciiHex("ab"),
      "QtSubsysWindowChange:\n  m_newWidth: 132\n  m_newHeight: 43",
      "QtSubsysCtrlEvent:\n  m_ctrlEvent: 2",
      "QtSubsysStdEof",
      "EOF",
  };
  for (size_t cut : {size_t(0), size_t(3), size_t(30), stream.size() - 2}) {
    SCOPED_TRACE(cut);
    std::vector<RefPtr<Quantum>> feed;
    if (cut) feed.push_back(RefPtr<Quantum>(MakeBytes(stream.substr(0, cut)).Get()));
    feed.push_back(RefPtr<Quantum>(MakeBytes(stream.substr(cut)).Get()));
    feed.push_back(RefPtr<Quantum>(new QtEof));
    const Result r = RunGraph(true, feed);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.got, want);
  }
}

// The control requests the front end ignores come from a server that may
// know more than this side: unknown values and fields it does not know must
// still decode, or the demultiplexer would end the control pipe.
TEST(LinkFraming, IgnoredControlRequestsStillDecode) {
  QuantumRegistry registry;
  RegisterGenericQuanta(registry);
  RegisterLinkQuanta(registry);

  // Frame: size, type name, body; each body has two bytes this side does
  // not know after its last field.
  auto frame = [](const std::string& type, const std::string& body) {
    const std::string withExtra = body + "\xAB\xCD";
    auto be32 = [](size_t v) {
      return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    return be32(4 + 4 + type.size() + 4 + withExtra.size()) + be32(type.size()) + type + be32(withExtra.size()) +
           withExtra;
  };
  const std::string ff(4, '\xFF');
  const std::string z2(2, '\0'), z4(4, '\0');
  const std::string quillos = ff + z4 + ff + ff + ff + "\x07" + ff + ff + ff + z2 + z2 + ff +
                              std::string("\0\0\x20\0", 4) + std::string("\0\0\0\x14", 4);
  const std::string execs = ff + ff + std::string("\0\0\0\x02ls", 6) + "\xC8" + ff + z2 + z2 + ff;
  const std::string agent = std::string("\x05\0\0\0\0\x09", 6);
  const std::string stream = frame("QtSubsysQuillos", quillos) + frame("QtSubsysExecs", execs) +
                             frame("QtSubsysAgentFwd", agent);
  const Result r = RunGraph(true, {RefPtr<Quantum>(MakeBytes(stream).Get()), RefPtr<Quantum>(new QtEof)});
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_NE(r.got[0].find("m_execType: SubsysExecType.7"), std::string::npos) << r.got[0];
  EXPECT_NE(r.got[0].find("m_msgsWaitDelayMs: 20"), std::string::npos) << r.got[0];
  EXPECT_NE(r.got[1].find("m_command: QtStr, 'ls'\n  m_execType: SubsysExecType.200"), std::string::npos) << r.got[1];
  EXPECT_EQ(r.got[2], "QtSubsysAgentFwd:\n  m_acceptCygwin: true\n  m_acceptPutty: false\n"
                      "  m_socketProvider: SocketProvider.9");
  EXPECT_EQ(r.got[3], "EOF");
}
