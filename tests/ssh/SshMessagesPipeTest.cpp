// Every class of the SSH message family, and a vector of each, crosses a
// real pipe: a multiplexer frames them by registered name, a handle writer
// and a handle reader carry the bytes, a demultiplexer creates each by name
// from the registry and hands it to the port of its type. What arrives
// encodes and dumps as what was sent, without reply ports or signer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "platform/File.h"
#include "tests/framework/FramingTestGraph.h"
#include "tests/ssh/AllSshMessages.h"
#include "tests/ssh/SshMessageFill.h"
#include "tests/ssh/SshTestUtil.h"

namespace {

// Sends one message and one two-element vector per class through a multiplexer, a pipe and a
// demultiplexer, then compares what comes out with records made at sending. Each type has its own
// slot base, so a port is picked by naming its type. PipeHarness is both ends of the graph: Send()
// records a message and puts it out, Run() collects the arrivals. RunPipe() owns the records and
// reads them after the controller has returned. It compares by index, so messages have to arrive
// in the order of sending.
template <class T>
struct InSlot {
  explicit InSlot(StrellComponent* c) : in(c) {}
  StrellComponent::AutoInPort<T> in;
};
template <class T>
struct OutSlot {
  explicit OutSlot(StrellComponent* c) : out(c) {}
  StrellComponent::AutoOutPort<T> out;
};

// The packs give one base per message type and one per vector type. The same type twice in the
// list would be a duplicate direct base and would not compile, and the port name "in" is ambiguous
// unless qualified with its slot.
template <class... T>
class SshMux : public StrellMultiplexer, public InSlot<T>..., public InSlot<QtVectS<T>>... {
 public:
  SshMux() : StrellMultiplexer(0, 0), InSlot<T>(this)..., InSlot<QtVectS<T>>(this)... {}
};

template <class... T>
class SshDemux : public StrellDeMultiplexer, public OutSlot<T>..., public OutSlot<QtVectS<T>>... {
 public:
  SshDemux() : StrellDeMultiplexer(0x100000), OutSlot<T>(this)..., OutSlot<QtVectS<T>>(this)... {}
};

struct Sent {
  std::string name;
  std::vector<unsigned char> encoding;  // of the message as sent
  std::string dump;                     // of the same message without ports and signer
};

int NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::vector<unsigned char> Encoding(const QuantumS& q) {
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  EXPECT_TRUE(q.Encode(ctx).ok);
  return std::vector<unsigned char>(out.p_, out.p_ + out.s_);
}

template <class... T>
class PipeHarness : public StrellComponent,
                    public OutSlot<T>...,
                    public OutSlot<QtVectS<T>>...,
                    public InSlot<T>...,
                    public InSlot<QtVectS<T>>... {
 public:
  PipeHarness(HANDLE writeEnd, HANDLE readEnd, std::vector<Sent>& sent, std::vector<std::string>& withLocals,
              std::vector<RefPtr<QuantumS>>& got, std::vector<std::string>& errors)
      : OutSlot<T>(this)...,
        OutSlot<QtVectS<T>>(this)...,
        InSlot<T>(this)...,
        InSlot<QtVectS<T>>(this)...,
        m_writeEnd(writeEnd),
        m_readEnd(readEnd),
        m_sent(sent),
        m_withLocals(withLocals),
        m_got(got),
        m_errors(errors),
        errIn(this),
        eofIn(this),
        eofOut(this) {}

  void SetUpChildren() override {
    SshMux<T...>* m = new SshMux<T...>;
    StrellHandleWriter* w = new StrellHandleWriter(0x1000, 0x4000);
    StrellHandleReader* r = new StrellHandleReader(7);  // frames arrive in small pieces
    SshDemux<T...>* d = new SshDemux<T...>;
    // Each link is held in the list of one of its ends. The mux and demux lists name the ports of
    // the writer and reader too, so those two lists get just the error link from Add().
    StrellLinks mux, writer, reader, demux;
    (mux.Add(&this->OutSlot<T>::out, &m->InSlot<T>::in), ...);
    (mux.Add(&this->OutSlot<QtVectS<T>>::out, &m->InSlot<QtVectS<T>>::in), ...);
    // The end of input travels on its own ports beside the data. No link joins the sending and the
    // receiving half: the pipe does, and its reader sees end of file once the write end is closed.
    mux.Add(&eofOut, &m->m_eofIn);
    mux.Add(&m->m_framesOut, &w->m_bytesIn);
    mux.Add(&m->m_eofOut, &w->m_eofIn);
    demux.Add(&r->m_dataOut, &d->m_bytesIn);
    demux.Add(&r->m_eofOut, &d->m_eofIn);
    (demux.Add(&d->OutSlot<T>::out, &this->InSlot<T>::in), ...);
    (demux.Add(&d->OutSlot<QtVectS<T>>::out, &this->InSlot<QtVectS<T>>::in), ...);
    demux.Add(&d->m_eofOut, &eofIn);
    Add(u"writer", w, writer);
    Add(u"mux", m, mux);
    Add(u"demux", d, demux);
    Add(u"reader", r, reader);
    GetController()->Deliver(&w->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_writeEnd).Get()));
    GetController()->Deliver(&r->m_handleIn, RefPtr<Quantum>(QtHandle::Create(m_readEnd).Get()));
  }

  void Run() override {
    (Send<T>(), ...);
    PutQuantum(eofOut, RefPtr<Quantum>(new QtEof));
    // Lists the plain ports first and the vector ports after them, while Send() alternates the
    // two. The check by index therefore relies on quanta being taken in order of arrival, not in
    // order of this list.
    datavect<InPort*> ins;
    ins.push_back(&errIn);
    ins.push_back(&eofIn);
    (ins.push_back(&this->InSlot<T>::in), ...);
    (ins.push_back(&this->InSlot<QtVectS<T>>::in), ...);
    // Has no break or return: the loop ends when a controller call inside it does not come back.
    // The inner loop takes everything that is waiting, until it gets null, before the next wait.
    for (;;) {
      GetController()->AddExitChild();
      GetController()->WaitInPort(ins);
      while (RefPtr<Quantum> q = GetController()->GetQuantum(ins.p_, ins.s_)) {
        // Errors are kept apart from messages, and end of input is skipped, because the number of
        // entries in m_got must equal the number sent.
        if (QtError* e = q.DynCast<QtError>())
          m_errors.push_back(e->m_desc ? Narrow(e->m_desc->AsSeq()) : "(error)");
        else if (QuantumS* s = q->AsSerializable(); s && !q.DynCast<QtEof>())
          m_got.push_back(RefPtr<QuantumS>(s));
      }
    }
  }

  // The harness ends with its children, before the controller returns: what
  // it records lives outside.
 private:
  template <class C>
  void Add(const char16_t* name, C* c, StrellLinks& links) {
    links.Add(&c->GetErrorOutPort(), &errIn);
    GetController()->AddComponent(OwnPtr<StrellComponent>(c), SeqPtr<WCHAR>(name), links, ComponentRole::Dependent);
  }

  template <class C>
  void Send() {
    // The first has the reply ports or signer, the second has not. These do not cross the pipe, so
    // the encoding is taken from the full message but the expected dump from the bare one.
    RefPtr<C> full = sshfill::Make<C>(true);
    RefPtr<C> bare = sshfill::Make<C>(false);
    // A class without serialised fields encodes like a default one, so the check would fail for
    // it.
    if (sshfill::SerialisedFields<C>() > 0) {
      EXPECT_NE(Encoding(full.GetRef()), Encoding(C())) << Str(C::QtTypeId());  // every field set
    }
    m_sent.push_back({Str(C::QtTypeId()), Encoding(full.GetRef()), Dump(bare.GetRef())});
    // The two dumps differ just where the class has something that stays local. Vectors are not
    // checked here, so a class is noted at most once.
    if (Dump(full.GetRef()) != m_sent.back().dump) m_withLocals.push_back(m_sent.back().name);
    PutQuantum(this->OutSlot<C>::out, RefPtr<Quantum>(full.Get()));
    RefPtr<QtVectS<C>> v(new QtVectS<C>);
    v->Add(sshfill::Make<C>(true, 2));
    v->Add(sshfill::Make<C>(true, 3));
    RefPtr<QtVectS<C>> vbare(new QtVectS<C>);
    vbare->Add(sshfill::Make<C>(false, 2));
    vbare->Add(sshfill::Make<C>(false, 3));
    m_sent.push_back({Str(QtVectS<C>::QtTypeId()), Encoding(v.GetRef()), Dump(vbare.GetRef())});
    PutQuantum(this->OutSlot<QtVectS<C>>::out, RefPtr<Quantum>(v.Get()));
  }

  HANDLE m_writeEnd, m_readEnd;
  std::vector<Sent>& m_sent;

 public:
  std::vector<std::string>& m_withLocals;

 private:
  std::vector<RefPtr<QuantumS>>& m_got;
  std::vector<std::string>& m_errors;

 public:
  AutoInPort<QtError> errIn;
  AutoInPort<QtEof> eofIn;
  AutoOutPort<QtEof> eofOut;
};

template <class... T>
void RunPipe(SshTypeList<T...>) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<Sent> sent;
  std::vector<std::string> withLocals;
  std::vector<RefPtr<QuantumS>> got;
  std::vector<std::string> errors;
  auto* h = new PipeHarness<T...>(plat::FileObject::Insert(NonBlocking(fds[1])),
                                  plat::FileObject::Insert(NonBlocking(fds[0])), sent, withLocals, got, errors);
  {
    StrellCtlST ctl;
    ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
    ctl.Run();
    EXPECT_TRUE(errors.empty()) << errors.front();
    // Two arrivals per class, the message and its vector. The size checks are fatal because the
    // loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), 2 * sizeof...(T));
    ASSERT_EQ(sent.size(), got.size());
    // The classes that were sent with reply ports or a signer.
    EXPECT_EQ(
        withLocals,
        (std::vector<std::string>{
            "QtSshVersionVerify", "QtSshHostKey", "QtSshKexInfo", "QtSshChannelSetup", "QtSshSendRequest",
            "QtSshSendChannelOpen", "QtSshAddRequestHandlerFactory", "QtSshRemoveRequestHandlerFactory",
            "QtSshAddRemoteChannelFactory", "QtSshRemoveRemoteChannelFactory", "QtSshTunnelInitiatorPorts",
            "QtSshTunnelInitiatorPortsReply", "QtSshTunnelResponderTarget", "QtSshTunnelResponderPorts",
            "QtSshTunnelResponderPortsReply", "QtSshShutdownHigherLayers", "QtSshLifelinePort", "QtSshReorderAlgs"}));
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(sent[i].name);
      EXPECT_EQ(Str(got[i]->GetTypeId()), sent[i].name);
      EXPECT_EQ(Encoding(got[i].GetRef()), sent[i].encoding);
      EXPECT_EQ(Dump(got[i].GetRef()), sent[i].dump);
    }
  }
}

}  // namespace

TEST(SshMessagesPipe, EveryClassAndItsVectorCrossByName) { RunPipe(AllSshMessages{}); }
