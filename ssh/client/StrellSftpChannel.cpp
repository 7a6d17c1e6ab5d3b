/*
 * Runs one SFTP session over one SSH channel in a single routine with three stages: opening the
 * channel, asking for the subsystem or command, then converting traffic until a side ends it.
 * Channel bytes collect in a buffer, from which whole packets are decoded and handed to the client
 * side; client packets are encoded and sent the other way. Both directions share the protocol
 * version and the packet size limit, and with activity tracking also a count of unanswered
 * requests and a set of open handles. Two virtual hooks let a derived class follow the byte flow.
 */
#include "ssh/client/StrellSftpChannel.h"

#include <set>
#include <string>

#include "base/ThreadObject.h"
#include "framework/BytesQueue.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpHandle.h"
#include "sftp/messages/QtSftpInit.h"
#include "sftp/messages/QtSftpStatus.h"
#include "sftp/messages/QtSftpVersion.h"

namespace {

constexpr const WCHAR* kUnexpectedData =
    u"StrellSftpChannel: unexpected channel data received while waiting for channel response";
constexpr const WCHAR* kPreSftpBreached = u"StrellSftpChannel: pre-SFTP channel data breached maximal size";
constexpr const WCHAR* kUnsolicitedResponse =
    u"StrellSftpChannel: your SSH server sent an SSH channel response when there is no pending request";
constexpr const WCHAR* kNotSupported = u"StrellSftpChannel: operation is not supported by the SFTP protocol in use.";
// While the end-of-file grace runs the clock is read again at least this
// often, so that a clock other than the controller's is followed.
constexpr uint64_t kGracePollMs = 50;

// Protocol errors leave RunChannel through this exception. Since it does not return, the switch
// cases below that end in it need no break.
[[noreturn]] void Fail(SeqPtr<WCHAR> text) { throw StrellComponent::Exit(ErrCls::Strell, 0, text); }

// The codec's messages follow the prefix as a list. With no messages the separate text is used
// instead, so that the error does not stop at a colon.
[[noreturn]] void FailWith(SeqPtr<WCHAR> prefix, OpCx& messages, SeqPtr<WCHAR> withoutMessages) {
  if (messages.MessageCount() == 0) Fail(withoutMessages);
  basic_ncstring<WCHAR> text(prefix);
  text.append(messages.Join(u"- ", u"\n"));
  Fail(text.AsSeq());
}

// The captured standard-error bytes; null when none came.
RefPtrConst<QtBytes> BytesOf(const datavect<unsigned char>& v) {
  if (v.empty()) return RefPtrConst<QtBytes>();
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(v.data(), v.size());
  return RefPtrConst<QtBytes>(b.Get());
}

// A handle is an opaque byte string that may contain zero bytes, so the key is built with an
// explicit length. A null handle gives the same key as an empty one.
std::string HandleKey(const QtBytes* b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Reads big-endian and checks no length: the caller must have four bytes at p. 00 10 00 00 gives
// 1048576.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

StrellSftpChannel::StrellSftpChannel(const RefPtr<SshClient::ActivityTracker>& tracker, const RefPtr<QtStr>& command,
                                     uint32_t options)
    : SshClient::ActivitySetter(tracker, (options & kTrackActivity) == 0),
      m_inClientError(this),
      m_inClientEof(this),
      m_inClientPacket(this),
      m_outClientOpenCfm(this),
      m_outClientOpenFailure(this),
      m_outClientResponse(this),
      m_outClientResponseFailure(this),
      m_outClientEofEx(this),
      m_outClientCloseEx(this),
      m_outClientEof(this),
      m_outClientPacket(this),
      m_outClientBytes(this),
      m_ticks(&GetTickCount64Compat),
      m_command(command),
      m_options(options) {}

StrellSftpChannel::~StrellSftpChannel() { m_command.Reset(); }

// The maximum read size is the fifth number, at offset 16, hence the minimum of 20 bytes. An m of
// 4194304 gives 5242880; 0 gives 1048576, raised to 4194304; 104000000 gives 105048576, cut to
// 104857600.
uint32_t StrellSftpChannel::MaxPacketFromSupported2(SeqPtr<unsigned char> data, uint32_t current) {
  if (data.size() < 20) return current;
  const uint64_t m = Be32(data.data() + 16);
  if (m >= kLargestMaxPacket) return kLargestMaxPacket;
  uint64_t size = m + 1048576;
  if (size < kInitialMaxPacket) size = kInitialMaxPacket;
  if (size > kLargestMaxPacket) size = kLargestMaxPacket;
  return static_cast<uint32_t>(size);
}

// Returns when the channel ends in an orderly way and throws on protocol, encoding and decoding
// errors. The session's state is local to this call and the lambdas capture it by reference, so
// they must not be kept beyond it.
void StrellSftpChannel::RunChannel() {
  StrellCtlST* ctl = GetController();

  // --- opening ---
  {
    RefPtr<QtSshChannelOpen> open(new QtSshChannelOpen);
    open->m_type = RefPtrConst<QtStr>(new QtStr(u"session"));
    open->m_data = RefPtrConst<QtBytes>(new QtBytes);
    PutQuantum(m_outOpen, open);
    InPort* ins[2] = {&m_inOpenCfm, &m_inOpenFailure};
    // Nothing but the answer to the open is listened for here, as no request may be sent on a
    // channel that is not yet confirmed.
    RefPtr<Quantum> answer = ctl->WaitQuantum(ins, 2);
    if (RefPtr<QtSshChannelOpenFailure> f = answer.DynCast<QtSshChannelOpenFailure>()) {
      PutQuantum(m_outClientOpenFailure, f);
      return;
    }
    PutQuantum(m_outClientOpenCfm, RefPtr<QtSshChannelOpenCfm>(answer.DynCast<QtSshChannelOpenCfm>()));
  }

  // --- starting SFTP ---
  {
    // An empty command counts as none and selects the subsystem.
    const bool exec = m_command && !m_command->empty();
    BvectEncodeContext ctx;
    RefPtr<QtBytes> data(new QtBytes);
    ctx.Attach(&data->GetWritable());
    // Both request kinds carry one string as their data: the command line for "exec", the
    // subsystem's name for "subsystem".
    if (!EncodeWStrAsUtf8(ctx, exec ? m_command->AsSeq() : SeqPtr<WCHAR>(u"sftp")).ok)
      Fail(ctx.Join(u"- ", u"\n").AsSeq());
    // The context still points into the data's buffer, so it is detached before the buffer goes
    // out with the request.
    ctx.Attach(nullptr, false);
    PutQuantum(m_outRequest, RefPtr<QtSshRequest>(new QtSshRequest(
                                 RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(exec ? u"exec" : u"subsystem"))),
                                 RefPtrConst<QtBytes>(data.Get()))));
    m_command.Reset();
  }

  datavect<unsigned char> stdErr;
  // The limit is tested before the block is added, so blocks are kept whole: with 4000 bytes held,
  // a block of 1000 makes 5000, and later blocks are dropped.
  auto keepStdErr = [&](const QtSshChannelData& d) {
    if (stdErr.size() >= kStdErrKeep || !d.m_data) return;
    const SeqPtr<unsigned char> b = d.m_data->GetData();
    stdErr.append(b.data(), b.size());
  };
  // SSH wants an answer just to requests that ask for one, so a notice such as an exit status,
  // sent without that wish, passes silently.
  auto refuse = [&](const QtSshRequest& r) {
    if (r.m_wantReply)
      PutQuantum(m_outResponse, RefPtr<QtSshResponse>(new QtSshResponse(false, RefPtrConst<QtBytes>(new QtBytes))));
  };
  // The notification goes out before the close, so the client side has the standard-error text
  // before the channel is given up.
  auto endByEof = [&] {
    PutQuantum(m_outClientEofEx, RefPtr<QtSshChannelEofEx>(new QtSshChannelEofEx(BytesOf(stdErr))));
    PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
  };
  // Sends the server's close back, because an SSH channel is finished when both sides have sent
  // one.
  auto endByClose = [&](const RefPtr<QtSshChannelClose>& close) {
    PutQuantum(m_outClientCloseEx, RefPtr<QtSshChannelCloseEx>(new QtSshChannelCloseEx(BytesOf(stdErr))));
    PutQuantum(m_outClose, close);
  };

  // --- waiting for the answer ---
  {
    // Zero means that no end of file has come; any other value is the tick at which the grace runs
    // out.
    uint64_t eofDeadline = 0;
    InPort* ins[5] = {&m_inData, &m_inRequest, &m_inResponse, &m_inEof, &m_inClose};
    for (;;) {
      // Queued events are taken before the deadline is looked at, so an answer that is already
      // waiting still counts when the grace has just run out.
      RefPtr<Quantum> q = ctl->GetQuantum(ins, 5);
      if (!q) {
        if (eofDeadline) {
          const uint64_t now = m_ticks();
          if (now >= eofDeadline) {
            endByEof();
            return;
          }
          const uint64_t left = eofDeadline - now;
          // With 700 ms left the timer is set to 50, with 20 ms left to 20, so the last wait does
          // not overshoot the deadline.
          ctl->AddTimerIn(left < kGracePollMs ? left : kGracePollMs, TimerType::Hard);
        }
        ctl->WaitInPort(ins, 5);
        continue;
      }
      if (RefPtr<QtSshChannelData> d = q.DynCast<QtSshChannelData>()) {
        // The SFTP stream may start only after the request is accepted, so standard output at this
        // point is an error, while standard-error text is merely kept.
        if (d->m_type == SshDataType::Normal) Fail(kUnexpectedData);
        if (d->m_type == SshDataType::StdErr) keepStdErr(d.GetRef());
      } else if (RefPtr<QtEof> e = q.DynCast<QtEof>()) {
        // An end of file does not end the channel at once here: the answer to the request, or a
        // close, may still be on its way.
        eofDeadline = m_ticks() + kEofGraceMs;
        PutQuantum(m_outEof, e);
      } else if (RefPtr<QtSshChannelClose> c = q.DynCast<QtSshChannelClose>()) {
        endByClose(c);
        return;
      } else if (RefPtr<QtSshRequest> r = q.DynCast<QtSshRequest>()) {
        refuse(r.GetRef());
      } else if (RefPtr<QtSshResponse> resp = q.DynCast<QtSshResponse>()) {
        if (!resp->m_success) {
          RefPtr<QtSshResponseFailure> f(new QtSshResponseFailure);
          f->m_responseData = resp->m_data;
          f->m_channelStdErr = BytesOf(stdErr);
          PutQuantum(m_outClientResponseFailure, f);
          PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
          return;
        }
        PutQuantum(m_outClientResponse, resp);
        break;
      }
    }
  }

  // --- SFTP phase ---
  const bool track = (m_options & kTrackActivity) != 0;
  // Used by both directions until the outgoing Init and then the server's Version replace it.
  uint32_t version = 6;
  uint32_t maxPacket = kInitialMaxPacket;
  bool preSftp = true;
  BytesQueue buffer;
  // Counts packets sent and not yet answered. Init is counted too and is balanced by the Version
  // reply.
  int32_t outstanding = 0;
  std::set<std::string> openHandles;

  // Looks for the start of the SFTP stream: 00 00 at p and the VERSION
  // type byte at p+4 (a packet shorter than 64 KiB), from `from` on.
  auto findStart = [&](uint64_t from) {
    const uint64_t size = buffer.Size();
    if (size >= 5) {
      // Peek leaves the bytes queued, so a search without a match loses nothing and the next block
      // extends the same run.
      const SeqPtr<unsigned char> all = buffer.Peek(size);
      for (uint64_t p = from; p + 4 < all.size(); ++p) {
        // For "Hi", a line feed and then 00 00 00 05 02 the match is at p = 3: bytes 3 and 4 are
        // zero and byte 7 is 2. The three bytes before it are handed on and the buffer then starts
        // at the packet.
        if (all[p] != 0 || all[p + 1] != 0 || all[p + 4] != 2) continue;
        if (p > 0) PutQuantum(m_outClientBytes, buffer.GetQtBytes(p));
        preSftp = false;
        return;
      }
    }
    // Checked after the search, so a start found in a large block is accepted even when the buffer
    // is over the limit.
    if (size > kMaxPreSftpBytes) Fail(kPreSftpBreached);
  };

  auto decode = [&] {
    // One block may hold several packets or a piece of one. An incomplete packet stays in the
    // buffer until more data comes.
    while (buffer.Size() != 0) {
      OpCx errors;
      RefPtr<QtSftpPacket> packet(new QtSftpPacket);
      const uint64_t held = buffer.Size();
      switch (SftpDecoder::Decode(buffer, errors, version, maxPacket, packet.GetRef(), SftpDecoder::kEscapeBadNames)) {
        case SftpDecoder::kDecoded:
          break;
        case SftpDecoder::kIncomplete:
          return;
        case SftpDecoder::kUnknownType:
          Fail(u"StrellSftpChannel: decoding SFTP packet failed: unrecognized SFTP packet");
        case SftpDecoder::kTooLong:
          Fail(u"StrellSftpChannel: decoding SFTP packet failed: max packet size breached");
        case SftpDecoder::kBadHeader:
        case SftpDecoder::kBadBody:
          FailWith(u"StrellSftpChannel: decoding SFTP packet failed: ", errors,
                   u"StrellSftpChannel: decoding SFTP packet failed.");
        default:
          Fail(u"StrellSftpChannel: decoding SFTP packet failed.");
      }
      const uint32_t type = packet->m_type;
      if (type == kSftpVersion) {
        if (QtSftpVersion* v = QtSftpVersion::Cast(packet->m_content)) {
          // Takes effect from the next packet on, also for packets already in the buffer, since
          // each pass hands the current version to the decoder.
          version = v->m_version;
          if (v->m_extensions) {
            const auto& pairs = v->m_extensions.GetRef();
            for (uint64_t i = 0; i < pairs.Size(); ++i) {
              const QtSftpExtensionPair* pair = pairs.At(i);
              if (pair->m_name && CompareSeq(pair->m_name->AsSeq(), SeqPtr<WCHAR>(u"supported2"), SeqCmpBinary) == 0)
                maxPacket = MaxPacketFromSupported2(
                    pair->m_data ? pair->m_data->GetData() : SeqPtr<unsigned char>(), maxPacket);
            }
          }
        }
      }
      // The handle is recorded before the count is tested. An open sets the count to 1; its Handle
      // reply adds the handle and brings it to 0, and the channel stays busy. The close makes it 1
      // and removes the handle, and its Status reply then ends the busy state.
      if (track) {
        if (type == kSftpHandle)
          if (QtSftpHandle* h = QtSftpHandle::Cast(packet->m_content)) openHandles.insert(HandleKey(h->m_handle.Get()));
        if (--outstanding == 0 && openHandles.empty()) Set(false);
      }
      // Version answers no numbered request, so it is not reported to the hook.
      if (type != kSftpVersion) OnServerReply(packet->m_id, held - buffer.Size());
      PutQuantum(m_outClientPacket, packet);
    }
  };

  auto encode = [&](const RefPtr<QtSftpPacket>& packet) {
    // The version is switched before encoding, so that Init itself is encoded under the version it
    // announces.
    if (packet->m_type == kSftpInit)
      if (QtSftpInit* init = QtSftpInit::Cast(packet->m_content)) version = init->m_version;
    RefPtr<QtBytes> bytes(new QtBytes);
    SftpEncoder::Result r;
    OpCx messages;
    {
      BvectEncodeContext ctx(&bytes->GetWritable());
      r = SftpEncoder::Encode(ctx, version, maxPacket, packet.GetRef(), 0);
      // The context ends with this block, so its messages are copied out for the error text below.
      messages.AddAll(ctx);
    }
    switch (r) {
      case SftpEncoder::kEncoded: {
        PutQuantum(m_outData, RefPtr<QtSshChannelData>(new QtSshChannelData(RefPtrConst<QtBytes>(bytes.Get()))));
        if (track) {
          // Tested before a close removes its handle: while a handle is open the channel is busy
          // already and needs no second Set.
          if (++outstanding == 1 && openHandles.empty()) Set(true);
          if (packet->m_type == kSftpClose)
            if (QtSftpClose* c = QtSftpClose::Cast(packet->m_content)) openHandles.erase(HandleKey(c->m_handle.Get()));
        }
        return;
      }
      case SftpEncoder::kNotExpressible: {
        RefPtr<QtSftpStatus> s(new QtSftpStatus);
        s->m_statusCode = static_cast<decltype(s->m_statusCode)>(8);
        s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(kNotSupported)));
        s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
        RefPtr<QtSftpPacket> reply(new QtSftpPacket);
        reply->m_id = packet->m_id;
        reply->m_type = kSftpStatus;
        reply->m_content = RefPtr<QuantumS>(s.Get());
        // Nothing went to the server, so the outstanding count stays as it is. The hook is still
        // called, with 0 bytes, to keep one call for each reply handed on.
        OnServerReply(reply->m_id, 0);
        PutQuantum(m_outClientPacket, reply);
        return;
      }
      case SftpEncoder::kUnknownType:
        Fail(u"StrellSftpChannel: encoding SFTP packet failed: unrecognized SFTP packet");
      case SftpEncoder::kTooLong:
        Fail(u"StrellSftpChannel: encoding SFTP packet failed: max packet size breached");
      case SftpEncoder::kFieldFailed:
        FailWith(u"StrellSftpChannel: encoding SFTP packet failed: ", messages,
                 u"StrellSftpChannel: encoding SFTP packet failed");
      default:
        Fail(u"StrellSftpChannel: encoding SFTP packet failed");
    }
  };

  InPort* connection[5] = {&m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse};
  InPort* client[3] = {&m_inClientPacket, &m_inClientError, &m_inClientEof};
  InPort* all[8] = {&m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse,
                    &m_inClientPacket, &m_inClientError, &m_inClientEof};
  InPort* others[7] = {&m_inData, &m_inEof, &m_inClose, &m_inRequest, &m_inResponse, &m_inClientPacket,
                       &m_inClientError};
  for (;;) {
    // The connection side is emptied first, so a queued end of file or close from the server ends
    // the channel before waiting client packets are encoded.
    while (RefPtr<Quantum> q = ctl->GetQuantum(connection, 5)) {
      if (RefPtr<QtSshChannelData> d = q.DynCast<QtSshChannelData>()) {
        if (d->m_type == SshDataType::StdErr) {
          keepStdErr(d.GetRef());
        } else if (d->m_type == SshDataType::Normal && d->m_data) {
          OnServerBytes(d->m_data->GetData().size());
          const uint64_t before = buffer.Size();
          // The queue only reads the bytes it keeps.
          buffer.Append(RefPtr<QtBytes>(const_cast<QtBytes*>(d->m_data.Get())));
          // Earlier calls tested the positions whose fifth byte had arrived. With 10 bytes held
          // before, 0 to 5 are done and the search resumes at 6.
          if (preSftp) findStart(before < 4 ? 0 : before - 4);
          if (!preSftp) decode();
        }
      } else if (q.DynCast<QtEof>()) {
        endByEof();
        return;
      } else if (RefPtr<QtSshChannelClose> c = q.DynCast<QtSshChannelClose>()) {
        endByClose(c);
        return;
      } else if (RefPtr<QtSshRequest> r = q.DynCast<QtSshRequest>()) {
        refuse(r.GetRef());
      } else if (q.DynCast<QtSshResponse>()) {
        // A stray response does no harm to the SFTP stream, so it is reported as a debug message
        // and the session goes on.
        PutQuantum(m_outDebug, RefPtr<QtSshDebug>(new QtSshDebug(true, RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(kUnsolicitedResponse))),
                                                                 RefPtrConst<QtStr>(new QtStr(u"en")))));
      }
    }
    while (RefPtr<Quantum> q = ctl->GetQuantum(client, 3)) {
      if (RefPtr<QtSftpPacket> p = q.DynCast<QtSftpPacket>()) {
        encode(p);
      } else if (RefPtr<QtError> e = q.DynCast<QtError>()) {
        // Passes the client side's own error object on instead of wrapping it in a new text.
        throw RelayedExit{e};
      } else if (q.DynCast<QtEof>()) {
        PutQuantum(m_outClientEof, RefPtr<QtEof>(new QtEof));
        PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        return;
      }
    }
    // With this option an abandoned wait is treated like the client's end of file: the same two
    // quanta go out and the routine returns normally.
    if (m_options & kAbandonTolerant) {
      try {
        InPort* eof = &m_inClientEof;
        ctl->WaitInPort(&eof, 1, others, 7, nullptr, 0);
      } catch (WaitAbandoned&) {
        PutQuantum(m_outClientEof, RefPtr<QtEof>(new QtEof));
        PutQuantum(m_outClose, RefPtr<QtSshChannelClose>(new QtSshChannelClose));
        return;
      }
    } else {
      ctl->WaitInPort(all, 8);
    }
  }
}
