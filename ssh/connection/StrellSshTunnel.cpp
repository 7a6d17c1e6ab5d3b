#include "ssh/connection/StrellSshTunnel.h"

#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtStr.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "platform/Sockets.h"
#include "platform/Winsock.h"

namespace {

RefPtrConst<QtBytes> NoBytes() { return RefPtrConst<QtBytes>(new QtBytes); }
RefPtrConst<QtStr> Str(SeqPtr<WCHAR> s) { return RefPtrConst<QtStr>(new QtStr(s)); }

// How much channel data may wait in the Writer's in-port and in the byte
// writer's: the connection hands over what one receive decrypted in one
// pass, and the byte writer sends it in one call, instead of three packets
// at a time (one local write per two or three packets, the data sitting in
// the connection meanwhile).
constexpr uint64_t kDataRoom = 0x40000;

}  // namespace

// --- Writer --------------------------------------------------------------------

StrellSshTunnel::Writer::Writer()
    : m_inError(this), m_inData(this), m_inEof(this), m_inClose(this), m_outBytes(this), m_outEof(this) {
  m_orphanMode = OrphanMode::ExitImmediately;
}

void StrellSshTunnel::Writer::Run() {
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inError, &m_inData, &m_inEof, &m_inClose};
  for (;;) {
    RefPtr<Quantum> q = ctl->GetQuantum(ins, 4);
    if (!q) {
      ctl->WaitInPort(ins, 4);
      continue;
    }
    if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
      // Standard-error data has no place in a byte stream.
      if (d->m_type == SshDataType::Normal && d->m_data)
        PutQuantum(m_outBytes, RefPtr<QtBytes>(const_cast<QtBytes*>(d->m_data.Get())));
    } else if (q.DynCast<QtEof>()) {
      PutQuantum(m_outEof, q);
      // The byte writer reports how it ended; when it ends quietly the wait
      // is abandoned and the Writer ends quietly too.
      InPort* err = &m_inError;
      for (;;) {
        if (RefPtr<QtError> e = ctl->GetQuantum(&err, 1).DynCast<QtError>()) throw RelayedExit{e};
        ctl->WaitInPort(&err, 1);
      }
    } else if (RefPtr<QtError> e = q.DynCast<QtError>()) {
      throw RelayedExit{e};
    } else {
      return;  // the peer's CLOSE
    }
  }
}

// --- Reader --------------------------------------------------------------------

StrellSshTunnel::Reader::Reader() : m_inError(this), m_inBytes(this), m_inEof(this), m_inClose(this), m_outData(this) {
  m_orphanMode = OrphanMode::ExitImmediately;
}

void StrellSshTunnel::Reader::Run() {
  StrellCtlST* ctl = GetController();
  InPort* ins[] = {&m_inBytes, &m_inEof, &m_inError, &m_inClose};
  for (;;) {
    RefPtr<Quantum> q = ctl->GetQuantum(ins, 4);
    if (!q) {
      ctl->WaitInPort(ins, 4);
      continue;
    }
    if (QtBytes* b = q.DynCast<QtBytes>()) {
      // One channel-data quantum per block: the connection cuts it to the
      // peer's packet size and window.
      PutQuantum(m_outData, RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(b))));
    } else if (RefPtr<QtError> e = q.DynCast<QtError>()) {
      throw RelayedExit{e};
    } else {
      return;  // the local stream's end, or the peer's CLOSE
    }
  }
}

// --- the tunnel ----------------------------------------------------------------

StrellSshTunnel::StrellSshTunnel() : m_inWriterError(this), m_inReaderError(this) {}

StrellSshTunnel::~StrellSshTunnel() = default;

void StrellSshTunnel::SetUpChildren() { PutQuantum(m_outOptions, QtSshChannelOptions::ForTunnel()); }

void StrellSshTunnel::CreateReaderWriter(Writer*& writer, Reader*& reader, bool writerFirst) {
  StrellCtlST* ctl = GetController();
  auto addReader = [&] {
    reader = new Reader;
    StrellLinks l;
    l.Add(&reader->GetErrorOutPort(), &m_inReaderError);
    ctl->AddComponent(OwnPtr<StrellComponent>(reader), SeqPtr<WCHAR>(u"tunnelReader"), l, ComponentRole::Dependent);
  };
  auto addWriter = [&] {
    writer = new Writer;
    writer->m_inData.SetByteRoom(kDataRoom);
    StrellLinks l;
    l.Add(&writer->GetErrorOutPort(), &m_inWriterError);
    ctl->AddComponent(OwnPtr<StrellComponent>(writer), SeqPtr<WCHAR>(u"tunnelWriter"), l, ComponentRole::Dependent);
  };
  if (writerFirst) {
    addWriter();
    addReader();
  } else {
    addReader();
    addWriter();
  }
}

void StrellSshTunnel::WireSocket(const RefPtr<QtSocket>& socket, Writer* writer, Reader* reader) {
  StrellCtlST* ctl = GetController();
  const char on = 1;
  if (setsockopt(socket->Get(), IPPROTO_TCP, TCP_NODELAY, &on, 1) != 0)
    throw Exit(ErrCls::WinApi, static_cast<uint32_t>(WSAGetLastError()),
               u"StrellSshTunnelInitiator: Error setting TCP_NODELAY");
  // Receives of up to 64 KiB leave as channel data of the peer's largest
  // packet size; sends gather the packets queued, up to 256 KiB, so a
  // transfer costs fewer system calls than at 16 KiB, and the local peer is
  // woken once per gathered send.
  auto* sr = new StrellSocketReader(0x10000);
  {
    StrellLinks l;
    l.Add(&sr->GetErrorOutPort(), &reader->m_inError);
    l.Add(&sr->m_dataOut, &reader->m_inBytes);
    l.Add(&sr->m_eofOut, &reader->m_inEof);
    ctl->AddComponent(OwnPtr<StrellComponent>(sr), SeqPtr<WCHAR>(u"socketReader"), l, ComponentRole::Dependent);
  }
  auto* sw = new StrellSocketWriter(0x40000, 0x40000);
  sw->m_dataIn.SetByteRoom(kDataRoom);
  sr->SetOrphanMode(OrphanMode::ExitImmediately);
  {
    StrellLinks l;
    l.Add(&sw->GetErrorOutPort(), &writer->m_inError);
    l.Add(&writer->m_outBytes, &sw->m_dataIn);
    l.Add(&writer->m_outEof, &sw->m_eofIn);
    l.Add(&sr->GetErrorOutPort(), &sw->m_errorIn);
    ctl->AddComponent(OwnPtr<StrellComponent>(sw), SeqPtr<WCHAR>(u"socketWriter"), l, ComponentRole::Dependent);
  }
  ctl->Deliver(&sr->m_socketIn, RefPtr<Quantum>(socket.Get()));
  ctl->Deliver(&sw->m_socketIn, RefPtr<Quantum>(socket.Get()));
}

void StrellSshTunnel::BypassTunnel(Writer* writer, Reader* reader) {
  StrellCtlST* ctl = GetController();
  InPort* data[] = {&writer->m_inData};
  ctl->ReplaceInPort(&m_inData, data, 1);
  InPort* eof[] = {&writer->m_inEof};
  ctl->ReplaceInPort(&m_inEof, eof, 1);
  InPort* close[] = {&writer->m_inClose, &reader->m_inClose};
  ctl->ReplaceInPort(&m_inClose, close, 2);
  ctl->LinkOutPort(&reader->m_outData, &m_outData);
  ctl->RemoveOutPort(&m_outData);
}

void StrellSshTunnel::RejectChannelRequests() {
  StrellCtlST* ctl = GetController();
  bool eofSent = false;
  for (;;) {
    InPort* in = &m_inRequest;
    while (RefPtr<QtSshRequest> r = ctl->GetQuantum(&in, 1).DynCast<QtSshRequest>())
      if (r->m_wantReply) PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, NoBytes())));
    in = &m_inResponse;
    while (ctl->GetQuantum(&in, 1))
      PutQuantum(m_outDebug, RefPtr<QtSshDebug>(new QtSshDebug(
                                 true,
                                 Str(u"StrellSshTunnel: your SSH program sent an SSH channel response when there is "
                                     u"no pending request"),
                                 Str(SeqPtr<WCHAR>()))));
    in = &m_inWriterError;
    while (RefPtr<QtError> e = ctl->GetQuantum(&in, 1).DynCast<QtError>()) OnWriterError(e);
    in = &m_inReaderError;
    while (RefPtr<QtError> e = ctl->GetQuantum(&in, 1).DynCast<QtError>()) OnReaderError(e);
    if (!eofSent && !ctl->IsLinked(&m_inReaderError)) {
      PutQuantum(m_outEof, RefPtr<QtEof>(new QtEof));
      eofSent = true;
    }
    // EOF before CLOSE: while the Reader lives, the Writer's end alone does
    // not close the channel.
    if (eofSent && !ctl->IsLinked(&m_inWriterError)) break;
    ctl->AddExitChild();
    ctl->WaitInPort(GetInPorts());
  }
  PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
}

void StrellSshTunnel::LinkPairs(OutPort* const* outs, InPort* const* ins, uint64_t n) {
  StrellLinks l;
  for (uint64_t i = 0; i < n; ++i) l.Add(outs[i], ins[i]);
  GetController()->AddLinks(l);
}

void StrellSshTunnel::LinkLike(OutPort* out, OutPort* model) {
  if (model) GetController()->LinkOutPort(out, model);
}

RefPtr<Quantum> StrellSshTunnel::WaitFirstOf(InPort* a, InPort* b) { return GetController()->WaitAnyOf2(a, b); }

void StrellSshTunnel::MovePartnerLinks(InPort* const* temps, OutPort* const* quanta, OutPort* writerData,
                                       OutPort* writerEof, Writer* writer, Reader* reader) {
  StrellCtlST* ctl = GetController();
  InPort* targets[] = {&reader->m_inBytes, &reader->m_inEof, &reader->m_inError, &writer->m_inError};
  for (int i = 0; i < 4; ++i) ctl->ReplaceInPort(temps[i], &targets[i], 1);
  for (int i = 0; i < 6; ++i) ctl->RemoveOutPort(quanta[i]);
  LinkLike(&writer->m_outBytes, writerData);
  LinkLike(&writer->m_outEof, writerEof);
  BypassTunnel(writer, reader);
}

NetAddress StrellSshTunnel::SocketLocalName(SOCKET s) {
  NetAddress a;
  SOCKADDR_STORAGE ss;
  int length = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &length) == 0) a.FromSockAddr(reinterpret_cast<SOCKADDR*>(&ss));
  return a;
}
