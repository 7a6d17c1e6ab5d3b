#include "server/ServerPipes.h"

#include "framework/QtHandle.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "platform/Handle.h"
#include "server/SubsystemProcess.h"

namespace {

// Frames on the server's pipes may be as large as the size field allows.
constexpr uint32_t kAnyFrameSize = 0xFFFFFFFF;
// Reads of up to 256 KiB and writes of 256 KiB to 1 MiB: a DATA reply or a
// WRITE request of the largest common size crosses the pipe in one system
// call, and many smaller ones share one. Output waits for the controller's
// idle moment unless 256 KiB are queued, so that what one burst of
// requests produced leaves together.
constexpr uint64_t kReadSize = 0x40000;
constexpr uint64_t kWriteSize = 0x40000;
constexpr uint64_t kLargestWrite = 0x100000;

HANDLE OrStd(HANDLE h, DWORD which) { return h ? h : GetStdHandle(which); }

void GiveHandle(StrellCtlST* ctl, InPort* handleIn, HANDLE h) {
  // Not owning: the process's handles stay open for the final record.
  ctl->Deliver(handleIn, RefPtr<Quantum>(new QtHandle(h, false)));
}

template <class T>
T* AddChild(StrellCtlST* ctl, T* c, SeqPtr<WCHAR> name, const StrellLinks& links) {
  ctl->AddComponent(OwnPtr<StrellComponent>(c), name, links, ComponentRole::Dependent);
  return c;
}

// The reader of a pipe that is read: its failure, byte blocks and end of
// stream go to the demultiplexer behind it, and it reads h.
void AddPipeReader(StrellCtlST* ctl, StrellDeMultiplexer* demux, StrellHandleReader* reader, SeqPtr<WCHAR> name,
                   HANDLE h) {
  StrellLinks links;
  links.Add(&reader->GetErrorOutPort(), &demux->m_errorIn);
  links.Add(&reader->m_dataOut, &demux->m_bytesIn);
  links.Add(&reader->m_eofOut, &demux->m_eofIn);
  AddChild(ctl, reader, name, links);
  GiveHandle(ctl, &reader->m_handleIn, h);
}

// The writer of a pipe that is written: it takes the frames and the end of
// the multiplexer in front of it, reports its failure there, and writes h.
void AddPipeWriter(StrellCtlST* ctl, StrellMultiplexer* mux, SeqPtr<WCHAR> name, HANDLE h) {
  auto* writer = new StrellHandleWriter(kWriteSize, kLargestWrite);
  writer->SetGatherUntilIdle(true);
  StrellLinks links;
  links.Add(&mux->m_framesOut, &writer->m_bytesIn);
  links.Add(&mux->m_eofOut, &writer->m_eofIn);
  links.Add(&writer->GetErrorOutPort(), &mux->m_errorIn);
  AddChild(ctl, writer, name, links);
  GiveHandle(ctl, &writer->m_handleIn, h);
}

}  // namespace

CtrlDeMultiplexer::CtrlDeMultiplexer()
    : StrellDeMultiplexer(kAnyFrameSize),
      m_passwdReplyOut(this),
      m_kroOut(this),
      m_sftpOut(this),
      m_scpOut(this),
      m_quillosOut(this),
      m_execsOut(this),
      m_agentFwdOut(this) {}
CtrlDeMultiplexer::~CtrlDeMultiplexer() = default;

StdInDeMultiplexer::StdInDeMultiplexer(bool clientStream)
    : StrellDeMultiplexer(kAnyFrameSize),
      m_bytesOut(this),
      m_stdEofOut(this),
      m_windowChangeOut(this),
      m_ctrlEventOut(this),
      m_clientStream(clientStream) {}
StdInDeMultiplexer::~StdInDeMultiplexer() = default;

void StdInDeMultiplexer::Run() {
  if (!m_clientStream) return StrellDeMultiplexer::Run();
  StrellCtlST* ctl = GetController();
  InPort* ins[3] = {&m_errorIn, &m_bytesIn, &m_eofIn};
  for (;;) {
    RefPtr<Quantum> q = ctl->WaitQuantum(ins, 3);
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      PutQuantum(m_bytesOut, RefPtr<QtBytes>(b));
      continue;
    }
    // The client's stream ended, or can no longer be read: either is the
    // end of its data, behind every byte it sent.
    if (q.DynCast<QtEof>() || q.DynCast<QtError>()) break;
    throw Exit(ErrCls::Strell, 0, u"StdInDeMultiplexer: Unexpected quantum type");
  }
  PutQuantum(m_stdEofOut, RefPtr<QtSubsysStdEof>(new QtSubsysStdEof));
}

namespace {
int g_clientInput = -1;
ClientOutput* g_clientOutput = nullptr;
}  // namespace

void SetClientInput(int fd) { g_clientInput = fd; }
int ClientInput() { return g_clientInput; }
void SetClientOutput(ClientOutput* client) { g_clientOutput = client; }
ClientOutput* GetClientOutput() { return g_clientOutput; }

// Grouped mode (1), no merged-bytes port (0).
StdOutMultiplexer::StdOutMultiplexer(ClientOutput* client)
    : StrellMultiplexer(1, 0),
      m_bytesIn(this),
      m_stdErrIn(this),
      m_stdEofIn(this),
      m_exitCodeIn(this),
      m_client(client) {}
StdOutMultiplexer::~StdOutMultiplexer() = default;

void StdOutMultiplexer::Run() {
  if (m_client)
    RunForClient();
  else
    StrellMultiplexer::Run();
}

void StdOutMultiplexer::RunForClient() {
  StrellCtlST* ctl = GetController();
  // The front end's ports first, the writer's error last.
  InPort* ins[6] = {&m_bytesIn, &m_stdErrIn, &m_stdEofIn, &m_exitCodeIn, &m_eofIn, &m_errorIn};
  constexpr uint64_t kFromFrontEnd = 5;
  bool ended = false;          // the writer has the end of the client's output
  bool gone = false;           // the client takes no more output
  bool frontEndEnded = false;  // its output ended: what it queued is still taken
  auto endOutput = [&] {
    if (!ended && !gone) PutQuantum(m_eofOut, RefPtr<QtEof>(new QtEof));
    ended = true;
  };
  // The writer failed and ended: the client is gone. The front end hears
  // of it as of a failed standard-output pipe, so that it stops serving.
  auto writerFailed = [&](RefPtr<Quantum> error) {
    if (gone) return;
    gone = true;
    m_client->ClientGone();
    // Without waiting: after the front end's last pass nothing reads it.
    (void)GetController()->TryPutQuantum(&GetErrorOutPort(), static_cast<RefPtr<Quantum>&&>(error));
  };
  for (;;) {
    // The front end is done without an end of data: what it sent is still
    // written, then the client's output ends.
    if (!ended && !frontEndEnded) {
      bool done = true;
      for (uint64_t i = 0; i < kFromFrontEnd && done; ++i) done = !ctl->IsLinked(ins[i]) && !ctl->HasInput(ins[i]);
      if (done) endOutput();
    }
    RefPtr<Quantum> q;
    if (frontEndEnded) {
      q = ctl->GetQuantum(ins, 6);
      if (!q) break;
    } else {
      try {
        q = ctl->WaitQuantum(ins, 6);
      } catch (const WaitAbandoned&) {
        break;  // the front end and the writer are both done
      }
    }
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      if (!ended && !gone) PutQuantum(m_framesOut, RefPtr<QtBytes>(b));
    } else if (QtSubsysStdErr* e = q.DynCast<QtSubsysStdErr>()) {
      if (!gone && e->m_data) {
        const SeqPtr<unsigned char> d = e->m_data->GetData();
        m_client->WriteError(d.data(), d.size());
      }
    } else if (q.DynCast<QtSubsysStdEof>()) {
      endOutput();
    } else if (q.DynCast<QtEof>()) {
      // Nothing new comes from the front end; what is queued still goes.
      frontEndEnded = true;
      for (uint64_t i = 0; i < kFromFrontEnd; ++i) ctl->RemoveInPort(ins[i]);
    } else if (QtExitCode* c = q.DynCast<QtExitCode>()) {
      m_client->ExitCode(c->m_exitCode);
    } else if (q.DynCast<QtError>()) {
      writerFailed(q);
    } else {
      throw Exit(ErrCls::Strell, 0, u"StdOutMultiplexer: Unexpected quantum type");
    }
  }
  endOutput();
  // The writer writes what it holds and ends; then the client's output ends.
  InPort* writerError = &m_errorIn;
  while (ctl->IsLinked(writerError) || ctl->HasInput(writerError)) {
    RefPtr<Quantum> q;
    try {
      q = ctl->WaitQuantum(&writerError, 1);
    } catch (const WaitAbandoned&) {
      break;
    }
    if (q.DynCast<QtError>()) writerFailed(q);
  }
  m_client->OutputEnded();
}

StdErrMultiplexer::StdErrMultiplexer() : StrellMultiplexer(1, 0), m_logIn(this), m_uploadIn(this), m_passwdIn(this) {}
StdErrMultiplexer::~StdErrMultiplexer() = default;

void SetUpServerPipes(StrellComponent& frontEnd, const ServerPipePorts& p, const ServerPipeHandles& handles) {
  StrellCtlST* ctl = frontEnd.GetController();

  // Control pipe.
  {
    frontEnd.AddInPort(p.ctrlError);
    auto* demux = new CtrlDeMultiplexer;
    StrellLinks links;
    links.Add(&demux->GetErrorOutPort(), p.ctrlError);
    links.Add(&demux->m_eofOut, p.ctrlEof);
    links.Add(&demux->m_passwdReplyOut, p.passwdReply);
    links.Add(&demux->m_kroOut, p.kro);
    links.Add(&demux->m_sftpOut, p.sftp);
    links.Add(&demux->m_scpOut, p.scp);
    links.Add(&demux->m_quillosOut, p.quillos);
    links.Add(&demux->m_execsOut, p.execs);
    links.Add(&demux->m_agentFwdOut, p.agentFwd);
    AddChild(ctl, demux, u"ctrlDeMultiplexer", links);
    auto* reader = new StrellHandleReader(kReadSize);
    reader->SetIdleIo(true);
    // The settings come this way, a mount's password and keys among them:
    // their frames are dumped once decoded, secrets by their length, never
    // as the bytes read.
    reader->SetWithheld(true);
    AddPipeReader(ctl, demux, reader, u"ctrlPipeReader", handles.control ? handles.control : SubsystemControlPipe());
  }

  // Standard input, or the client's own stream read here.
  {
    const int client = handles.input ? -1 : ClientInput();
    frontEnd.AddInPort(p.inputError);
    auto* demux = new StdInDeMultiplexer(handles.input ? handles.clientInput : client >= 0);
    StrellLinks links;
    links.Add(&demux->GetErrorOutPort(), p.inputError);
    links.Add(&demux->m_eofOut, p.inEof);
    links.Add(&demux->m_bytesOut, p.inBytes);
    links.Add(&demux->m_stdEofOut, p.inStdEof);
    links.Add(&demux->m_windowChangeOut, p.windowChange);
    links.Add(&demux->m_ctrlEventOut, p.ctrlEvent);
    AddChild(ctl, demux, u"stdInDeMultiplexer", links);
    auto* reader = new StrellHandleReader(kReadSize);
    reader->SetReadWhenIdle(true);
    AddPipeReader(ctl, demux, reader, u"stdInPipeReader",
                  client >= 0 ? HandleFromInheritedFd(client) : OrStd(handles.input, STD_INPUT_HANDLE));
  }

  // Standard output, or the client's own output written here.
  {
    ClientOutput* client = handles.output ? handles.clientOutput : GetClientOutput();
    frontEnd.AddInPort(p.outputError);
    auto* mux = new StdOutMultiplexer(client);
    StrellLinks links;
    links.Add(&mux->GetErrorOutPort(), p.outputError);
    links.Add(p.outEof, &mux->m_eofIn);
    links.Add(p.outBytes, &mux->m_bytesIn);
    links.Add(p.outStdErr, &mux->m_stdErrIn);
    links.Add(p.outStdEof, &mux->m_stdEofIn);
    links.Add(p.outExitCode, &mux->m_exitCodeIn);
    AddChild(ctl, mux, u"stdOutMultiplexer", links);
    AddPipeWriter(ctl, mux, u"stdOutPipeWriter",
                  handles.output ? handles.output
                                 : client ? HandleFromInheritedFd(client->OutputFd()) : GetStdHandle(STD_OUTPUT_HANDLE));
  }

  // Standard error.
  {
    frontEnd.AddInPort(p.logError);
    auto* mux = new StdErrMultiplexer;
    StrellLinks links;
    links.Add(&mux->GetErrorOutPort(), p.logError);
    links.Add(p.errEof, &mux->m_eofIn);
    links.Add(p.errLog, &mux->m_logIn);
    links.Add(p.errUpload, &mux->m_uploadIn);
    links.Add(p.errPasswd, &mux->m_passwdIn);
    AddChild(ctl, mux, u"stdErrMultiplexer", links);
    AddPipeWriter(ctl, mux, u"stdErrPipeWriter", OrStd(handles.error, STD_ERROR_HANDLE));
  }
}
