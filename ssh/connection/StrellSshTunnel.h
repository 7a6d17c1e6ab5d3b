// StrellSshTunnel: the base of the channels whose data is carried to and
// from a byte stream outside the SSH session (a TCP socket, a pair of
// handles, or the ports of another component).
//
// It supplies two sub-components that translate between channel quanta and
// plain bytes: the Reader ("tunnelReader") turns each QtBytes of the byte
// reader into one QtSshChannelData, the Writer ("tunnelWriter") hands the
// peer's ordinary data to the byte writer and drops standard-error data.
// Once both exist and are wired to the byte stream, BypassTunnel takes the
// tunnel component out of the data path, so channel data passes between the
// connection and the two sub-components directly. The tunnel then runs its
// main loop: it refuses channel requests, answers stray responses with a
// debug message, sends the channel's EOF when the Reader has ended and its
// CLOSE once both have ended.
#pragma once

#include <memory>

#include "framework/QtOutPort.h"
#include "framework/QtSocket.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "net/NetAddress.h"
#include "ssh/connection/StrellSshChannel.h"

class StrellSshTunnel : public StrellSshChannel {
 public:
  // Channel data -> bytes for the byte writer.
  class Writer : public StrellComponent {
   public:
    Writer();
    void Run() override;

    AutoInPort<QtError> m_inError;
    AutoInPort<QtSshChannelData> m_inData;
    AutoInPort<QtEof> m_inEof;
    AutoInPort<QtSshChannelClose> m_inClose;
    AutoOutPort<QtBytes> m_outBytes;
    AutoOutPort<QtEof> m_outEof;
  };

  // Bytes of the byte reader -> channel data.
  class Reader : public StrellComponent {
   public:
    Reader();
    void Run() override;

    AutoInPort<QtError> m_inError;
    AutoInPort<QtBytes> m_inBytes;
    AutoInPort<QtEof> m_inEof;
    AutoInPort<QtSshChannelClose> m_inClose;
    AutoOutPort<QtSshChannelData> m_outData;
  };

  StrellSshTunnel();
  ~StrellSshTunnel() override;

  // Sends the tunnel's channel options: requests and responses need not be
  // kept in step with data, data packets may be merged.
  void SetUpChildren() override;

  // What the subclass puts into the notification field of the open or its
  // confirmation; nothing here.
  virtual RefPtrConst<QuantumS> GetNotifyInfo() const { return RefPtrConst<QuantumS>(); }
  virtual void OnReaderError(const RefPtr<QtError>&) {}
  virtual void OnWriterError(const RefPtr<QtError>&) {}

  AutoInPort<QtError> m_inWriterError;
  AutoInPort<QtError> m_inReaderError;

 protected:
  // The local name of a connected socket (getsockname); empty when it
  // cannot be had.
  static NetAddress SocketLocalName(SOCKET s);

  // Ports mode: six temporary in-ports of the tunnel (the partner's reader
  // data, end and exit, its writer's exit, its reply, its error) and the
  // reply-port quanta that feed them, which travel to the partner. Once the
  // Reader and the Writer exist, MoveTo hands the links over to them.
  template <class Reply>
  struct PartnerPorts {
    explicit PartnerPorts(StrellSshTunnel* tunnel)
        : readerDataIn(new AutoInPort<QtBytes>(tunnel)),
          readerEofIn(new AutoInPort<QtEof>(tunnel)),
          readerExitIn(new AutoInPort<QtError>(tunnel)),
          writerExitIn(new AutoInPort<QtError>(tunnel)),
          replyIn(new AutoInPort<Reply>(tunnel)),
          errorIn(new AutoInPort<QtError>(tunnel)),
          readerData(new QtOutPort<QtBytes>),
          readerEof(new QtOutPort<QtEof>),
          readerExit(new QtOutPort<QtError>),
          writerExit(new QtOutPort<QtError>),
          reply(new QtOutPort<Reply>),
          error(new QtOutPort<QtError>) {
      OutPort* outs[] = {readerData.Get(), readerEof.Get(), readerExit.Get(), writerExit.Get(), reply.Get(), error.Get()};
      InPort* ins[] = {readerDataIn.get(), readerEofIn.get(), readerExitIn.get(),
                       writerExitIn.get(), replyIn.get(),     errorIn.get()};
      tunnel->LinkPairs(outs, ins, 6);
    }
    std::unique_ptr<AutoInPort<QtBytes>> readerDataIn;
    std::unique_ptr<AutoInPort<QtEof>> readerEofIn;
    std::unique_ptr<AutoInPort<QtError>> readerExitIn;
    std::unique_ptr<AutoInPort<QtError>> writerExitIn;
    std::unique_ptr<AutoInPort<Reply>> replyIn;
    std::unique_ptr<AutoInPort<QtError>> errorIn;
    RefPtr<QtOutPort<QtBytes>> readerData;
    RefPtr<QtOutPort<QtEof>> readerEof;
    RefPtr<QtOutPort<QtError>> readerExit;
    RefPtr<QtOutPort<QtError>> writerExit;
    RefPtr<QtOutPort<Reply>> reply;
    RefPtr<QtOutPort<QtError>> error;
  };

  // Puts the quantum, through a temporary out-port, on the in-ports that the
  // partner's reply port feeds.
  template <class T>
  void PutToPartner(const RefPtr<QtOutPort<T>>& partner, const RefPtr<T>& q) {
    AutoOutPort<T> out(this);
    LinkLike(&out, partner.Get());
    PutQuantum(out, q);
  }
  // Hands the partner the six reply ports in the request quantum (whose
  // other fields the caller filled), drops the partner's port and waits for
  // its first answer: its reply or its error.
  template <class Ports, class Reply>
  RefPtr<Quantum> AskPartner(RefPtr<QtOutPort<Ports>>& partner, const RefPtr<Ports>& q, PartnerPorts<Reply>& p) {
    q->m_outSocketReaderData = p.readerData;
    q->m_outSocketReaderEof = p.readerEof;
    q->m_outSocketReaderExit = p.readerExit;
    q->m_outSocketWriterExit = p.writerExit;
    q->m_outReply = p.reply;
    q->m_outError = p.error;
    RefPtr<QtOutPort<Ports>> port = partner;
    partner.Reset();
    PutToPartner(port, q);
    return WaitFirstOf(p.replyIn.get(), p.errorIn.get());
  }
  // Moves the partner's links onto the Reader and the Writer, links the
  // Writer to the partner's writer and takes the tunnel out of the data
  // path; the temporary ports go.
  template <class Reply>
  void WirePartner(PartnerPorts<Reply>& p, const Reply& reply, Writer* writer, Reader* reader) {
    InPort* temps[] = {p.readerDataIn.get(), p.readerEofIn.get(), p.readerExitIn.get(), p.writerExitIn.get()};
    // The reply-port quanta moved along with the partner's links; they must
    // not keep the Reader and the Writer linked once the partner's own
    // ports end.
    OutPort* quanta[] = {p.readerData.Get(), p.readerEof.Get(), p.readerExit.Get(),
                         p.writerExit.Get(), p.reply.Get(),     p.error.Get()};
    MovePartnerLinks(temps, quanta, reply.m_outSocketWriterData.Get(), reply.m_outSocketWriterEof.Get(), writer,
                     reader);
    p.readerDataIn.reset();
    p.readerEofIn.reset();
    p.readerExitIn.reset();
    p.writerExitIn.reset();
    p.replyIn.reset();
    p.errorIn.reset();
  }

  // Adds the Writer and the Reader as dependent children, their error
  // out-ports linked to the tunnel's error in-ports. The Writer first when
  // writerFirst is set. The Writer's data in-port holds up to 256 KiB.
  void CreateReaderWriter(Writer*& writer, Reader*& reader, bool writerFirst = false);
  // A socket reader and writer for the connected socket, feeding the Reader
  // and fed by the Writer (TCP_NODELAY set); the writer's data in-port holds
  // up to 256 KiB.
  void WireSocket(const RefPtr<QtSocket>& socket, Writer* writer, Reader* reader);
  // Moves the peer's data, EOF and CLOSE from the tunnel to the Writer (and
  // CLOSE to the Reader too) and the tunnel's data out-port's receivers to
  // the Reader; anything already queued moves along.
  void BypassTunnel(Writer* writer, Reader* reader);
  // The tunnel's main loop; sends CLOSE and returns when both sub-components
  // have ended.
  void RejectChannelRequests();

 private:
  void LinkPairs(OutPort* const* outs, InPort* const* ins, uint64_t n);
  void LinkLike(OutPort* out, OutPort* model);
  RefPtr<Quantum> WaitFirstOf(InPort* a, InPort* b);
  void MovePartnerLinks(InPort* const* temps, OutPort* const* quanta, OutPort* writerData, OutPort* writerEof,
                        Writer* writer, Reader* reader);
};
