// StrellSpksClientManager::Channel: a "session" channel that asks for the
// "publickey" subsystem and, once the server runs it, hands its data path
// to the codec components.
#include <cstring>
#include <string>

#include "framework/EncodeContext.h"
#include "framework/CodecPrimitives.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "ssh/client/managers/spks/StrellSpksClientManager.h"
#include "ssh/client/managers/spks/StrellSpksCodec.h"

namespace {

constexpr const char16_t* kStrayResponse =
    u"StrellSpksClientChannel: your SSH client sent an SSH channel response when there is no pending request";

// Gives an object without bytes rather than a null pointer, so the refusal carries a data member
// that is present but empty.
RefPtrConst<QtBytes> EmptyBytes() { return RefPtrConst<QtBytes>(new QtBytes); }

// The refusal the manager gets: the server's response data (null when the
// channel ended without one) and the first 4,096 bytes of standard error
// (null when there were none).
RefPtr<QtSshResponseFailure> Refusal(const RefPtrConst<QtBytes>& responseData, const std::string& stdErr,
                                     uint64_t limit) {
  RefPtr<QtSshResponseFailure> failure(new QtSshResponseFailure);
  failure->m_responseData = responseData;
  if (!stdErr.empty()) {
    RefPtr<QtBytes> b(new QtBytes);
    // The text can be longer than the limit, because RunChannel appends whole chunks: 4,000 bytes
    // and then 1,000 make 5,000, of which 4,096 are copied.
    const uint64_t n = stdErr.size() < limit ? stdErr.size() : limit;
    b->GetWritable().resize(n);
    memcpy(b->GetWritable().p_, stdErr.data(), n);
    failure->m_channelStdErr = RefPtrConst<QtBytes>(b.Get());
  }
  return failure;
}

}  // namespace

StrellSpksClientManager::Channel::Channel(const RefPtr<SshClient::ActivityTracker>& tracker)
    : SshClient::ActivitySetter(tracker),
      m_inPacket(this),
      m_inManagerClose(this),
      m_outManagerOpenCfm(this),
      m_outManagerOpenFailure(this),
      m_outManagerResponse(this),
      m_outManagerResponseFailure(this),
      m_outPacket(this),
      m_outManagerClose(this) {}

StrellSpksClientManager::Channel::~Channel() = default;

// A request sent without m_wantReply is dropped in silence: an answer to it would be one the
// server does not expect.
void StrellSpksClientManager::Channel::RefuseRequest(const QtSshRequest& request) {
  if (request.m_wantReply) PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, EmptyBytes())));
}

// Takes the channel through its stages in order: open it, ask for the subsystem, wait for the
// answer, then hand over to RunCodec. A failed opening, a refusal or an early close is passed to
// the manager and ends the method before the codec exists.
void StrellSpksClientManager::Channel::RunChannel() {
  StrellCtlST& ctl = *GetController();
  PutQuantum(m_outOpen, RefPtr<QtSshChannelOpen>(new QtSshChannelOpen(RefPtrConst<QtStr>(new QtStr(u"session")),
                                                                      RefPtrConst<QtBytes>(), RefPtrConst<QuantumS>())));
  {
    InPort* ins[] = {&m_inOpenCfm, &m_inOpenFailure};
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 2);
    if (q.DynCast<QtSshChannelOpenFailure>()) {
      PutQuantum(m_outManagerOpenFailure, q);
      return;
    }
    PutQuantum(m_outManagerOpenCfm, q);
  }

  // The request's data is itself an SSH string: the length 9 in four bytes, then the nine letters,
  // 13 bytes in all.
  RefPtr<QtBytes> name(new QtBytes);
  {
    BvectEncodeContext c(&name->GetWritable());
    if (!EncodeString(c, SeqPtr<char>("publickey")).ok) {
      ncwstring text(u"StrellSpksClientChannel: error encoding channel request:\n");
      text += c.Join(u"- ", u"\n");
      throw Exit(ErrCls::Strell, 0, text.AsSeq());
    }
  }
  PutQuantum(m_outRequest, RefPtr<QtSshRequest>(new QtSshRequest(RefPtrConst<QtStr>(new QtStr(u"subsystem")),
                                                                  RefPtrConst<QtBytes>(name.Get()))));

  // Waiting for the answer. Standard-error text is kept (its first 4,096
  // bytes) for the manager; after the server's EOF it gets 3 s to answer.
  std::string stdErr;
  uint64_t deadline = 0;
  bool haveDeadline = false;
  // m_inPacket is left out on purpose: the manager's version packet is already queued there and
  // has to wait until RunCodec puts the encoder in the port's place.
  InPort* ins[] = {&m_inData, &m_inRequest, &m_inResponse, &m_inEof, &m_inClose};
  for (;;) {
    // The deadline is an absolute time and is set again before each wait, so other quanta arriving
    // in between do not prolong the grace period.
    if (haveDeadline) ctl.AddTimer(deadline, TimerType::Soft);
    ctl.WaitInPort(ins, 5);
    RefPtr<Quantum> q = ctl.GetQuantum(ins, 5);
    bool closing = false;
    if (!q) {
      // Waking without a quantum is not enough to give up; only a deadline that was set and has
      // passed ends the wait.
      if (!haveDeadline || Now() < deadline) continue;
      closing = true;
    } else if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
      // Ordinary data belongs to the subsystem, which does not run before the server has said yes,
      // so such data ends the channel with an error. Standard error may come early, since the
      // server can use it to explain a refusal.
      if (d->m_type == SshDataType::Normal)
        throw Exit(ErrCls::Strell, 0,
                   u"StrellSpksClientChannel: unexpected channel data received while waiting for channel response");
      if (d->m_type == SshDataType::StdErr && d->m_data && stdErr.size() < kStdErrLimit) {
        const SeqPtr<unsigned char> b = d->m_data->GetData();
        stdErr.append(reinterpret_cast<const char*>(b.data()), b.size());
      }
      continue;
    } else if (q.DynCast<QtEof>()) {
      // The response may still follow the EOF, so the channel is not closed at once.
      deadline = Now() + kEofGraceMs;
      haveDeadline = true;
      PutQuantum(m_outEof, q);
      continue;
    } else if (QtSshRequest* request = q.DynCast<QtSshRequest>()) {
      RefuseRequest(*request);
      continue;
    } else if (QtSshResponse* response = q.DynCast<QtSshResponse>()) {
      // Success leaves the loop for RunCodec; standard-error text gathered so far is not passed
      // on.
      if (response->m_success) {
        PutQuantum(m_outManagerResponse, q);
        break;
      }
      PutQuantum(m_outManagerResponseFailure, Refusal(response->m_data, stdErr, kStdErrLimit));
      PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
      return;
    } else {
      // The other types were handled above, so what remains is the server's close.
      closing = true;
    }
    if (closing) {
      // Without error text the manager sees a plain close and reports kChannelClosed. With text it
      // gets a refusal without response data and reports kSubsystemRefused, so the server's
      // explanation reaches the caller.
      if (stdErr.empty()) {
        PutQuantum(m_outManagerClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
      } else {
        PutQuantum(m_outManagerResponseFailure, Refusal(RefPtrConst<QtBytes>(), stdErr, kStdErrLimit));
      }
      PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
      return;
    }
  }
  RunCodec();
}

// Puts a decoder and an encoder in the place of this channel's data ports, so that data and
// packets no longer pass through this component. What stays here is the supervision: codec errors,
// requests, stray responses and the orderly close.
void StrellSpksClientManager::Channel::RunCodec() {
  StrellCtlST& ctl = *GetController();
  AutoInPort<QtError> errorIn(this);
  AutoInPort<QtEof> eofIn(this);
  AutoInPort<QtSshChannelClose> closeIn(this);
  AutoOutPort<QtSshChannelClose> closeOut(this);

  // AddComponent takes ownership; the raw pointer serves afterwards only to reach the decoder's
  // ports.
  StrellSpksDecoder* decoder = new StrellSpksDecoder;
  {
    StrellLinks l;
    l.Add(&decoder->GetErrorOutPort(), &errorIn);
    l.Add(&decoder->m_outEof, &eofIn);
    l.Add(&decoder->m_outClose, &closeIn);
    ctl.AddComponent(OwnPtr<StrellComponent>(decoder), u"decoder", l, ComponentRole::Dependent);
  }
  // The decoder's port takes over the connection of m_outPacket first, and only then is the
  // channel's own port removed. In the reverse order there would be no connection left to take
  // over. The encoder's three outputs below follow the same rule.
  ctl.LinkOutPort(&decoder->m_outPacket, &m_outPacket);
  ctl.RemoveOutPort(&m_outPacket);
  {
    InPort* d = &decoder->m_inData;
    InPort* e = &decoder->m_inEof;
    InPort* c = &decoder->m_inClose;
    ctl.ReplaceInPort(&m_inData, &d, 1);
    ctl.ReplaceInPort(&m_inEof, &e, 1);
    ctl.ReplaceInPort(&m_inClose, &c, 1);
  }
  StrellSpksEncoder* encoder = new StrellSpksEncoder;
  {
    StrellLinks l;
    l.Add(&encoder->GetErrorOutPort(), &errorIn);
    // The encoder's close input has two sources: this link, used when the server ends the channel,
    // and the manager's close, whose port is replaced further down.
    l.Add(&closeOut, &encoder->m_inClose);
    ctl.AddComponent(OwnPtr<StrellComponent>(encoder), u"encoder", l, ComponentRole::Dependent);
  }
  ctl.LinkOutPort(&encoder->m_outData, &m_outData);
  ctl.LinkOutPort(&encoder->m_outEof, &m_outEof);
  ctl.LinkOutPort(&encoder->m_outClose, &m_outClose);
  ctl.RemoveOutPort(&m_outData);
  ctl.RemoveOutPort(&m_outEof);
  ctl.RemoveOutPort(&m_outClose);
  {
    InPort* p = &encoder->m_inPacket;
    InPort* c = &encoder->m_inClose;
    ctl.ReplaceInPort(&m_inPacket, &p, 1);
    ctl.ReplaceInPort(&m_inManagerClose, &c, 1);
  }

  InPort* ins[] = {&errorIn, &eofIn, &closeIn, &m_inRequest, &m_inResponse};
  for (bool running = true; running;) {
    RefPtr<Quantum> q = ctl.WaitQuantum(ins, 5);
    // A codec error ends the channel and is passed on as it is, so the manager can show the
    // codec's own text.
    if (QtError* e = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(e)};
    if (QtSshRequest* request = q.DynCast<QtSshRequest>()) {
      RefuseRequest(*request);
    } else if (q.DynCast<QtSshResponse>()) {
      // Nothing of this channel waits for a response any more.
      ctl.UnlinkAndClear(&m_inResponse);
      PutQuantum(m_outDebug, RefPtr<QtSshDebug>(new QtSshDebug(true, RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(kStrayResponse))),
                                                                RefPtrConst<QtStr>(new QtStr))));
    } else {
      running = false;  // the server's EOF or close has come through
    }
  }

  RefPtr<QtSshChannelClose> close(new QtSshChannelClose);
  // The manager is told first, then the encoder is asked to close the channel towards the server.
  PutQuantum(m_outManagerClose, close);
  {
    InPort* drop[] = {&eofIn, &closeIn, &m_inRequest, &m_inResponse};
    ctl.UnlinkAndClear(drop, 4);
  }
  PutQuantum(closeOut, close);
  // The codec may still fail while it finishes, and returning at once would lose that error. The
  // loop ends when nothing is linked to errorIn any longer or the wait is abandoned.
  InPort* e = &errorIn;
  while (ctl.IsLinked(&errorIn)) {
    ctl.AddExitChild();
    try {
      ctl.WaitInPort(&e, 1);
    } catch (const WaitAbandoned&) {
      break;
    }
    if (RefPtr<Quantum> q = ctl.GetQuantum(&e, 1))
      if (QtError* err = q.DynCast<QtError>()) throw RelayedExit{RefPtr<QtError>(err)};
  }
}
