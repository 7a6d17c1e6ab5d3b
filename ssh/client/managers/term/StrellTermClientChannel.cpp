// StrellTermClientManager::Channel: one terminal session. It opens a
// "session" channel, sends its requests one at a time, starts the terminal
// program (TerminalLaunch.h) and hands the session's data to six child
// components that frame quanta over the program's three pipes:
//
//   connection -> stdInMultiplexer -> stdInWriter -> "StdIn" pipe
//   "StdOut" pipe -> stdOutReader -> stdOutDeMultiplexer -> connection
//   "StdErr" pipe -> stdErrReader -> stdErrDeMultiplexer -> channel
//
// From then on the channel keeps only the server's requests, end of file
// and close, its children's errors and the program's messages and console
// settings.
#include <string>

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellHandleReader.h"
#include "framework/StrellHandleWriter.h"
#include "framework/StrellLink.h"
#include "ssh/client/managers/term/StrellTermClientManager.h"
#include "ssh/client/managers/term/TerminalLaunch.h"
#include "ssh/transport/StrellSshPeer.h"

using namespace SshClient::Terminal;

namespace {

constexpr const char16_t* kUnexpectedData =
    u"StrellTermClientChannel: received unexpected channel data while waiting for channel response";
constexpr const char16_t* kUnexpectedWhileWaiting =
    u"StrellTermClientChannel: received an unexpected quantum while waiting for channel response";
constexpr const char16_t* kUnexpectedInLoop = u"StrellTermClientChannel: received an unexpected quantum in the main loop";

[[noreturn]] void ExitWith(const char16_t* text) { throw StrellComponent::Exit(ErrCls::Strell, 0, text); }

RefPtrConst<QtStr> Str(const char16_t* s) { return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

// Builds a request's data; an encoder out of room ends the channel with its
// messages.
class RequestData {
 public:
  // The encoder writes straight into the buffer of m_data, so Done() hands out the same bytes
  // without a copy.
  RequestData() : m_data(new QtBytes), m_c(&m_data->GetWritable()) {}
  RequestData& U32(uint32_t v) { return Check(EncodeWord32(m_c, v)); }
  RequestData& Bool(bool v) { return Check(EncodeBoolean(m_c, v)); }
  RequestData& Utf8(const ncwstring& s) { return Check(EncodeWStrAsUtf8(m_c, s.AsSeq())); }
  RequestData& Utf8(const char16_t* s) { return Check(EncodeWStrAsUtf8(m_c, SeqPtr<WCHAR>(s))); }
  RequestData& Bytes(const void* p, uint64_t n) { return Check(EncodeString(m_c, p, n)); }
  RefPtrConst<QtBytes> Done() { return RefPtrConst<QtBytes>(m_data.Get()); }

 private:
  // Runs after each field, so a chain stops at the first field that does not fit and no truncated
  // request is sent.
  RequestData& Check(CodecResult r) {
    if (!r.ok) {
      ncwstring text(u"StrellTermClientChannel: error encoding channel request:\n");
      text += m_c.Join(u"- ", u"\n");
      throw StrellComponent::Exit(ErrCls::Strell, 0, text.AsSeq());
    }
    return *this;
  }
  // Must be declared before m_c, whose construction takes a pointer into this object's buffer.
  RefPtr<QtBytes> m_data;
  BvectEncodeContext m_c;
};

// Rejects negative sizes because the cast would turn them into huge ones: -1 would be sent as
// 4294967295. Zero passes.
uint32_t Size(int16_t v) {
  if (v < 0) ExitWith(u"StrellTermClientChannel: a terminal size is negative");
  return static_cast<uint32_t>(v);
}

}  // namespace

// --- framing components -------------------------------------------------------------------

StrellTermClientManager::Channel::StdInMultiplexer::StdInMultiplexer()
    : StrellMultiplexer(0, 0), m_dataIn(this), m_sessionEofIn(this), m_triggerIn(this), m_configIn(this), m_stdErrOut(this) {}

// Splits the session's input: standard error is taken out here, and whatever else arrives goes to
// the base class to be framed for the program.
void StrellTermClientManager::Channel::StdInMultiplexer::SendQuantum(RefPtr<Quantum> q) {
  if (const QtSshChannelData* d = q.DynCast<QtSshChannelData>())
    if (d->m_type == SshDataType::StdErr) {
      // Standard error goes to the channel's collector, never to the
      // program; with nobody collecting any more it is dropped.
      if (d->m_data && GetController()->IsLinked(&m_stdErrOut))
        PutQuantum(m_stdErrOut, RefPtr<QtBytes>(const_cast<QtBytes*>(d->m_data.Get())));
      // Returns even when the block was empty or could not be passed on, so standard error never
      // reaches the framing below.
      return;
    }
  // Other quanta, including ordinary channel data, take the base class's path to the "StdIn" pipe.
  StrellMultiplexer::SendQuantum(q);
}

StrellTermClientManager::Channel::StdOutDeMultiplexer::StdOutDeMultiplexer()
    : StrellDeMultiplexer(kMaxFrame),
      m_dataOut(this),
      m_sessionEofOut(this),
      m_requestOut(this),
      m_configRequestOut(this),
      m_configOut(this) {}

StrellTermClientManager::Channel::StdErrDeMultiplexer::StdErrDeMultiplexer()
    : StrellDeMultiplexer(kMaxFrame), m_logOut(this) {}

// --- the channel ------------------------------------------------------------------------------

StrellTermClientManager::Channel::Channel(const RefPtr<SshClient::ActivityTracker>& tracker)
    : SshClient::ActivitySetter(tracker), m_triggerOut(this) {}

// Catches the ways out that gave no outcome, such as an exception during the requests, so that a
// client waiting on the result is released. Complete and Launch clear m_result, so a result they
// have finished is not touched again. The non-throwing form is used because this is a destructor.
StrellTermClientManager::Channel::~Channel() {
  if (m_result && !m_result->Done()) m_result->CompleteNoThrow(ClientManager::kNotAccepted);
}

// The body's state for one run.
class StrellTermClientManager::Channel::Body {
 public:
  // Holds references into the channel and its settings, so both must outlive the body and
  // m_settings must be set before the run.
  explicit Body(Channel& ch) : m_ch(ch), m_ctl(*ch.GetController()), m_s(ch.m_settings.GetRef()) {}

  // The steps depend on each other in this order. A step that returns false has already raised its
  // event and completed the result, so the run just ends.
  void Run() {
    m_shell = !m_s.m_enableExec;
    m_trterm = m_s.m_protocol == ncwstring(u"trterm");
    // Without transport setup data the peer is identified from a null version string.
    const StrellSsh::PeerSoftware peer = StrellSsh::IdentifyPeer(
        m_ch.m_setup ? RefPtr<QtStr>(const_cast<QtStr*>(m_ch.m_setup->m_remoteVersionUnsanitized.Get())) : RefPtr<QtStr>());
    m_peerIsOwnServer = peer.m_product == StrellSsh::kProductTarvaneServer;
    // Tries the own terminal protocol unasked when the settings allow it and the peer is the own
    // server. m_automatic records that the client did not demand it, which lets Answered fall back
    // to "pty-req" on a refusal.
    if (!m_trterm && m_s.m_useTrtermIfAvail && m_peerIsOwnServer) {
      m_trterm = true;
      m_automatic = true;
    }
    if (!Open()) return;
    if (!Requests()) return;
    TerminalLaunch::Started started;
    if (!Launch(started)) return;
    RunSession(started);
  }

 private:
  template <class E>
  RefPtr<E> Event() {
    // Fills in what the session events have in common, the channel number and the settings;
    // callers add the rest before Raise.
    RefPtr<E> e(new E);
    e->m_channel = m_ch.GetChannelNr();
    e->m_settings = RefPtr<RefCountable>(m_ch.m_settings.Get());
    return e;
  }
  template <class E>
  void Raise(const RefPtr<E>& e) {
    // Without a logger the event is dropped; the session itself goes on the same way.
    if (m_ch.m_logger) m_ch.m_logger->Log(RefPtr<Log>(e.Get()));
  }
  void RaiseClosed(int32_t reason, const SshClient::ErrorInfo& error) {
    RefPtr<ChannelClosedLog> e = Event<ChannelClosedLog>();
    e->m_reason = reason;
    e->m_error = error;
    Raise(e);
  }
  // Stores the outcome, signals it and lets go of the result.
  void Complete(uint8_t status, const SshClient::ErrorInfo& error) {
    // The result is taken out of the channel first, so neither a second call nor the destructor
    // can complete it again. The error is stored before Complete because the client may read it as
    // soon as the event is signalled.
    RefPtr<Result> r = m_ch.m_result;
    m_ch.m_result.Reset();
    if (!r) return;
    r->m_errorInfo = error;
    r->Complete(status);
  }
  // Copies the text collected so far, so later output does not change an error already handed out.
  // With no text the buffer is empty, not null.
  SshClient::ErrorInfo StdErrInfo() const {
    SshClient::ErrorInfo e;
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().resize(m_stdErr.size());
    if (!m_stdErr.empty()) memcpy(b->GetWritable().p_, m_stdErr.data(), m_stdErr.size());
    e.SetStdErr(b);
    return e;
  }
  // Appends the whole block without looking at the cap. The callers test the cap beforehand, so
  // the text can pass kStdErrCap by up to one block: with one byte of room left, a 100-byte block
  // is still stored in full.
  void Collect(const QtBytes& b) {
    const SeqPtr<unsigned char> d = b.GetData();
    m_stdErr.append(reinterpret_cast<const char*>(d.data()), d.size());
  }

  // Waits for the server's answer on the two open ports alone, so whatever is not a confirmation
  // is handled as an open failure.
  bool Open() {
    m_ch.PutQuantum(m_ch.m_outOpen, RefPtr<QtSshChannelOpen>(new QtSshChannelOpen(
                                        Str(u"session"), RefPtrConst<QtBytes>(new QtBytes), RefPtrConst<QuantumS>())));
    InPort* ins[] = {&m_ch.m_inOpenCfm, &m_ch.m_inOpenFailure};
    RefPtr<Quantum> q = m_ctl.WaitQuantum(ins, 2);
    if (q.DynCast<QtSshChannelOpenCfm>()) {
      Raise(Event<ChannelOpenedLog>());
      return true;
    }
    SshClient::ErrorInfo error;
    error.SetChannelOpenFailure(RefPtr<QtSshChannelOpenFailure>(q.DynCast<QtSshChannelOpenFailure>()));
    RefPtr<ChannelOpenFailedLog> e = Event<ChannelOpenFailedLog>();
    e->m_error = error;
    Raise(e);
    Complete(kChannelOpenFailed, error);
    return false;
  }

  // The failure reason of the request in flight.
  int32_t PendingReason() const {
    // Follows the stage numbers of SendStage. Stage 3, the environment variables, has no reason of
    // its own and is reported as the shell or exec request that comes after it.
    switch (m_stage) {
      case 0: return m_trterm ? kReasonTrterm : kReasonPty;
      case 1: return kReasonAuthAgent;
      case 2: return kReasonX11;
      default: return m_shell ? kReasonShell : kReasonExec;
    }
  }
  // Turns a reason into the result's status by adding 5, so the request reasons must stay in the
  // order of the statuses listed for Result. A reason of 1, for example, gives status 6,
  // PtyRequestFailed.
  void Fail(int32_t reason) {
    const SshClient::ErrorInfo error = StdErrInfo();
    RaiseClosed(reason, error);
    Complete(static_cast<uint8_t>(reason + 5), error);
  }

  void Send(const char16_t* name, const RefPtrConst<QtBytes>& data) {
    m_ch.PutQuantum(m_ch.m_outRequest, RefPtr<QtSshRequest>(new QtSshRequest(Str(name), data)));
  }
  // Sends the one request that m_stage stands for: 0 the terminal, 1 agent forwarding, 2 X11
  // forwarding, 3 one environment variable, 4 the shell or command. Answered and PendingReason use
  // the same numbers and must change together with this switch.
  void SendStage() {
    switch (m_stage) {
      case 0:
        if (m_trterm) {
          static const unsigned char kVersions[] = {0x21, 0x20, 0x12, 0x11, 0x10};
          // The own protocol gets both the buffer and the window size, whereas "pty-req" below has
          // room for only one pair.
          Send(u"trterm-req", RequestData()
                                  .U32(Size(m_s.m_bufWidth))
                                  .U32(Size(m_s.m_bufHeight))
                                  .U32(Size(m_s.m_wndWidth))
                                  .U32(Size(m_s.m_wndHeight))
                                  .Bytes(kVersions, sizeof kVersions)
                                  .Done());
        } else {
          // A mode list with one entry: the opcode, its value as four big-endian bytes, and the 0
          // that ends the list. Code page 65001 gives 42, 0, 0, 0, 1, 0; another code page gives
          // the value 0, which switches the mode off explicitly.
          const unsigned char modes[] = {42, 0, 0, 0, static_cast<unsigned char>(m_s.m_codePage == 65001 ? 1 : 0), 0};
          // Columns come from the buffer but rows from the window: a buffer of 120 by 9000 with a
          // window of 100 by 30 is announced as 120 by 30. The two zeros are the pixel sizes,
          // which the server then ignores.
          Send(u"pty-req", RequestData()
                               .Utf8(m_s.m_protocol)
                               .U32(Size(m_s.m_bufWidth))
                               .U32(Size(m_s.m_wndHeight))
                               .U32(0)
                               .U32(0)
                               .Bytes(modes, sizeof modes)
                               .Done());
        }
        break;
      case 1: Send(u"auth-agent-req@openssh.com", RefPtrConst<QtBytes>(new QtBytes)); break;
      case 2: {
        static const char16_t kHex[] = u"0123456789ABCDEF";
        std::u16string cookie;
        // The request carries the cookie as hexadecimal text, two digits a byte: 0x3F becomes
        // "3F", and 16 bytes become 32 characters.
        for (uint8_t b : m_s.m_x11MitMagicCookie1) {
          cookie += kHex[b >> 4];
          cookie += kHex[b & 15];
        }
        // The leading false asks for forwarding that is not limited to a single X11 connection.
        Send(u"x11-req", RequestData()
                             .Bool(false)
                             .Utf8(u"MIT-MAGIC-COOKIE-1")
                             .Utf8(cookie.c_str())
                             .U32(m_s.m_x11Screen)
                             .Done());
        break;
      }
      case 3: {
        // StageWanted has checked that m_env is within the list.
        const Settings::EnvVar& v = m_s.m_envVars[m_env];
        Send(u"env", RequestData().Utf8(v.m_name).Utf8(v.m_value).Done());
        break;
      }
      default:
        if (m_shell) Send(u"shell", RefPtrConst<QtBytes>(new QtBytes));
        else Send(u"exec", RequestData().Utf8(m_s.m_exec).Done());
    }
  }
  // Decides whether the current stage has something to send. Stage 3 stays wanted until m_env
  // reaches the number of variables, which is what repeats it. The X11 test can rely on m_trterm
  // because a fallback to "pty-req" happens in stage 0, before this stage is reached.
  bool StageWanted() const {
    switch (m_stage) {
      case 1: return m_s.m_enableAuthAgentForwarding;
      case 2: return m_s.m_enableX11Forwarding && !m_trterm;
      case 3: return m_env < m_s.m_envVars.size();
      default: return true;
    }
  }
  // Reads the variable at m_env, so it must run before Answered advances the index.
  template <class E>
  void RaiseEnv() {
    RefPtr<E> e = Event<E>();
    e->m_index = m_env;
    e->m_name = m_s.m_envVars[m_env].m_name;
    e->m_value = m_s.m_envVars[m_env].m_value;
    Raise(e);
  }

  // The answer to the request in flight: true to go on, false when the
  // session has ended (result completed).
  bool Answered(bool success) {
    // Only a refused terminal, shell or exec request ends the session. Refused agent forwarding,
    // X11 forwarding or environment variables are logged and the next request follows.
    switch (m_stage) {
      case 0:
        if (m_trterm) {
          if (success) {
            Raise(Event<TrtermRequestSucceededLog>());
          } else if (m_automatic) {
            Raise(Event<TrtermRequestFailedLog>());
            // Clearing m_trterm also brings the X11 stage back into play and makes Launch start
            // the program for an ordinary terminal. With m_automatic cleared as well, the fallback
            // can happen only once.
            m_trterm = false;
            m_automatic = false;
            return true;  // stage 0 again, with "pty-req"
          } else {
            Fail(kReasonTrterm);
            return false;
          }
        } else {
          if (!success) {
            Fail(kReasonPty);
            return false;
          }
          Raise(Event<PtyRequestSucceededLog>());
        }
        break;
      case 1:
        if (success) Raise(Event<AuthAgentRequestSucceededLog>());
        else Raise(Event<AuthAgentRequestFailedLog>());
        break;
      case 2:
        if (success) Raise(Event<X11RequestSucceededLog>());
        else Raise(Event<X11RequestFailedLog>());
        break;
      case 3:
        if (success) RaiseEnv<EnvRequestSucceededLog>();
        else RaiseEnv<EnvRequestFailedLog>();
        // Moves to the next variable but stays in stage 3. With two variables the index goes 0, 1,
        // 2; then StageWanted finds 2 < 2 false and Requests moves on.
        ++m_env;
        return true;
      default:
        if (!success) {
          Fail(m_shell ? kReasonShell : kReasonExec);
          return false;
        }
        if (m_shell) Raise(Event<ShellRequestSucceededLog>());
        else Raise(Event<ExecRequestSucceededLog>());
    }
    ++m_stage;
    return true;
  }

  // Keeps a single request in flight: the inner loop leaves only on its answer, so Answered can
  // tell from m_stage what was answered. Stage 5 means that the shell or command has been
  // accepted.
  bool Requests() {
    InPort* ins[] = {&m_ch.m_inData, &m_ch.m_inRequest, &m_ch.m_inResponse, &m_ch.m_inEof, &m_ch.m_inClose};
    while (m_stage < 5) {
      if (!StageWanted()) {
        if (m_stage == 3) m_env = 0;
        ++m_stage;
        continue;
      }
      SendStage();
      for (bool waiting = true; waiting;) {
        RefPtr<Quantum> q = m_ctl.WaitQuantum(ins, 5);
        // Ordinary data is an error here, since no terminal program exists yet to take it.
        // Standard error is kept, because it often explains the refusal or close that follows.
        if (const QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
          if (d->m_type == SshDataType::Normal) ExitWith(kUnexpectedData);
          if (d->m_type == SshDataType::StdErr && d->m_data && m_stdErr.size() < kStdErrCap) Collect(d->m_data.GetRef());
        } else if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
          ServerRequest(*r);
        } else if (q.DynCast<QtEof>()) {
          Raise(Event<ChannelEofReceivedLog>());
          // The quantum is used up here, so RunSession needs this flag to give the program its own
          // end of file later.
          m_eofSeen = true;
          m_ch.PutQuantum(m_ch.m_outEof, q);
        } else if (IsQtSshChannelClose(q.Get())) {
          // Text on standard error makes the close count as a failure of the pending request, with
          // that text as the error. Closed during "exec", the result is ExecRequestFailed with
          // text and ClosedPrematurely without.
          if (!m_stdErr.empty()) {
            Fail(PendingReason());
          } else {
            RaiseClosed(kReasonClosedPrematurely, SshClient::ErrorInfo());
            Complete(kClosedPrematurely, SshClient::ErrorInfo());
          }
          return false;
        } else if (const QtSshResponse* resp = q.DynCast<QtSshResponse>()) {
          if (!Answered(resp->m_success)) return false;
          waiting = false;
        } else {
          ExitWith(kUnexpectedWhileWaiting);
        }
      }
    }
    return true;
  }

  // Completes the result as soon as the program runs, not when the session ends. What happens
  // later reaches the client through events alone.
  bool Launch(TerminalLaunch::Started& started) {
    SshClient::ErrorInfo error;
    try {
      TerminalLaunch::Session session;
      session.trterm = m_trterm;
      session.peerIsOwnServer = m_peerIsOwnServer;
      session.channelNr = m_ch.GetChannelNr();
      TerminalLaunch::Start(m_s, session, started);
      Raise(Event<TerminalLaunchedLog>());
      RefPtr<Result> r = m_ch.m_result;
      // Taken from the channel so that neither Complete nor the destructor sets another outcome.
      m_ch.m_result.Reset();
      if (r) {
        // Ownership of the process handle passes to the result. The handle and the process id are
        // stored before Complete signals the client.
        r->m_process = QtHandle::Create(started.process.Release());
        r->m_processId = started.processId;
        r->Complete(ClientManager::kSucceeded);
      }
      return true;
    } catch (const SystemError& e) {
      error.SetSystemError(e);
    } catch (const WException& e) {
      error.SetException(e);
    }
    RaiseClosed(kReasonLaunch, error);
    Complete(kLaunchFailed, error);
    return false;
  }

  // A request of the server; answered when it wants a reply.
  void ServerRequest(const QtSshRequest& r) {
    // Stays false for a request name that is not known here, and the server then gets a failure
    // reply if it wants one.
    bool handled = false;
    const ncwstring name = r.m_name ? ncwstring(r.m_name->AsSeq()) : ncwstring();
    const SeqPtr<unsigned char> data = r.m_data ? r.m_data->GetData() : SeqPtr<unsigned char>();
    if (name == ncwstring(u"exit-status")) {
      StaticDecodeContext c(data);
      uint32_t code = 0;
      if (!DecodeWord32(c, code).ok)
        ExitWith(u"StrellTermClientChannel: error decoding exit code in 'exit-status' request");
      // Only exit code 0 triggers the stdin multiplexer, over the link that RunSession makes;
      // other codes are just reported in the event.
      if (code == 0) m_ch.PutQuantum(m_ch.m_triggerOut, RefPtr<QtTrigger>(new QtTrigger));
      RefPtr<ExitStatusReceivedLog> e = Event<ExitStatusReceivedLog>();
      e->m_exitCode = code;
      Raise(e);
      handled = true;
    } else if (name == ncwstring(u"exit-signal")) {
      StaticDecodeContext c(data);
      RefPtr<ExitSignalReceivedLog> e = Event<ExitSignalReceivedLog>();
      if (!DecodeWStrAsUtf8(c, e->m_signal, 507).ok)
        ExitWith(u"StrellTermClientChannel: error decoding signal name in 'exit-signal' request");
      if (!DecodeBoolean(c, e->m_coreDumped).ok)
        ExitWith(u"StrellTermClientChannel: error decoding core dumped flag in 'exit-signal' request");
      // The message and the language tag are read only if bytes remain, so a request that stops
      // after the core-dump flag is accepted.
      if (c.AnyLeft() && !DecodeWStrAsUtf8(c, e->m_errorMessage).ok)
        ExitWith(u"StrellTermClientChannel: error decoding error message in 'exit-signal' request");
      if (c.AnyLeft() && !DecodeWStrAsUtf8(c, e->m_languageTag, 255).ok)
        ExitWith(u"StrellTermClientChannel: error decoding language tag in 'exit-signal' request");
      Raise(e);
      handled = true;
    }
    // Sent after decoding, so a malformed request ends the channel through the exception and gets
    // no reply.
    if (r.m_wantReply)
      m_ch.PutQuantum(m_ch.m_outResponse,
                      RefPtr<QtSshResponse>(new QtSshResponse(handled, RefPtrConst<QtBytes>(new QtBytes))));
  }

  void RunSession(TerminalLaunch::Started& started);

  Channel& m_ch;
  StrellCtlST& m_ctl;
  const Settings& m_s;
  bool m_shell = true;
  bool m_trterm = false;
  // True while the own protocol was chosen by Run and not by the settings; a refusal is then not
  // final.
  bool m_automatic = false;
  bool m_peerIsOwnServer = false;
  bool m_eofSeen = false;
  // The request being sent or awaited, 0 to 4 as in SendStage; 5 when all are done.
  int m_stage = 0;
  size_t m_env = 0;
  // Standard error of the session, gathered during the requests and while the program runs, and
  // attached to failures and to the server's close.
  std::string m_stdErr;
};

// Builds the three pipe chains, moves the channel's data ports over to them and then serves events
// until the session ends. The ports declared here are the channel's ends of the links to its
// children and last only for this call.
void StrellTermClientManager::Channel::Body::RunSession(TerminalLaunch::Started& started) {
  Channel& ch = m_ch;
  AutoInPort<QtError> inErr(&ch), outErr(&ch), errErr(&ch);
  AutoInPort<QtBytes> stdErrIn(&ch);
  AutoInPort<QtTerminalLog> logIn(&ch);
  AutoInPort<QtTerminalConfigRequest> configRequestIn(&ch);
  AutoInPort<QtTerminalConfig> configIn(&ch);
  AutoOutPort<QtTerminalConfig> configOut(&ch);

  // The controller owns the component once it is added; the plain pointer stays in use only to
  // link its ports and deliver its handle.
  auto* writer = new StrellHandleWriter(0x4000);
  m_ctl.AddComponent(OwnPtr<StrellComponent>(writer), u"stdInWriter", StrellLinks(), ComponentRole::Dependent);
  auto* mux = new StdInMultiplexer;
  {
    StrellLinks l;
    // The writer's errors go to the multiplexer and not to the channel, which listens to the
    // multiplexer's error port alone. The two reader chains below are wired the same way.
    l.Add(&mux->GetErrorOutPort(), &inErr);
    l.Add(&mux->m_framesOut, &writer->m_bytesIn);
    l.Add(&writer->GetErrorOutPort(), &mux->m_errorIn);
    l.Add(&mux->m_stdErrOut, &stdErrIn);
    l.Add(&configOut, &mux->m_configIn);
    l.Add(&ch.m_triggerOut, &mux->m_triggerIn);
    m_ctl.AddComponent(OwnPtr<StrellComponent>(mux), u"stdInMultiplexer", l, ComponentRole::Dependent);
  }
  // The handle is delivered last, when the links are in place, so no work on the pipe starts with
  // nobody to take its output or errors. Release passes ownership from started to the new
  // QtHandle.
  m_ctl.Deliver(&writer->m_handleIn, QtHandle::Create(started.stdIn.Release()));

  auto* errReader = new StrellHandleReader(0x4000);
  m_ctl.AddComponent(OwnPtr<StrellComponent>(errReader), u"stdErrReader", StrellLinks(), ComponentRole::Dependent);
  auto* errDemux = new StdErrDeMultiplexer;
  {
    StrellLinks l;
    l.Add(&errDemux->GetErrorOutPort(), &errErr);
    l.Add(&errReader->GetErrorOutPort(), &errDemux->m_errorIn);
    l.Add(&errReader->m_dataOut, &errDemux->m_bytesIn);
    l.Add(&errReader->m_eofOut, &errDemux->m_eofIn);
    // The program's standard error carries framed log messages, which the loop below turns into
    // events. It is separate from the session's standard error, which arrives at stdErrIn.
    l.Add(&errDemux->m_logOut, &logIn);
    m_ctl.AddComponent(OwnPtr<StrellComponent>(errDemux), u"stdErrDeMultiplexer", l, ComponentRole::Dependent);
  }
  m_ctl.Deliver(&errReader->m_handleIn, QtHandle::Create(started.stdErr.Release()));

  auto* outReader = new StrellHandleReader(0x4000);
  m_ctl.AddComponent(OwnPtr<StrellComponent>(outReader), u"stdOutReader", StrellLinks(), ComponentRole::Dependent);
  auto* outDemux = new StdOutDeMultiplexer;
  {
    StrellLinks l;
    l.Add(&outDemux->GetErrorOutPort(), &outErr);
    l.Add(&outReader->GetErrorOutPort(), &outDemux->m_errorIn);
    l.Add(&outReader->m_dataOut, &outDemux->m_bytesIn);
    l.Add(&outReader->m_eofOut, &outDemux->m_eofIn);
    l.Add(&outDemux->m_configRequestOut, &configRequestIn);
    l.Add(&outDemux->m_configOut, &configIn);
    m_ctl.AddComponent(OwnPtr<StrellComponent>(outDemux), u"stdOutDeMultiplexer", l, ComponentRole::Dependent);
  }
  m_ctl.Deliver(&outReader->m_handleIn, QtHandle::Create(started.stdOut.Release()));

  // The program's output goes to the connection as the channel's would.
  m_ctl.LinkOutPort(&outDemux->m_dataOut, &ch.m_outData);
  // Once the demultiplexer's port has taken over the connection's link, the channel's own port is
  // removed. From here on the body must not send data, EOF or requests itself; replies still go
  // out through m_outResponse.
  m_ctl.RemoveOutPort(&ch.m_outData);
  m_ctl.LinkOutPort(&outDemux->m_sessionEofOut, &ch.m_outEof);
  m_ctl.RemoveOutPort(&ch.m_outEof);
  m_ctl.LinkOutPort(&outDemux->m_requestOut, &ch.m_outRequest);
  m_ctl.RemoveOutPort(&ch.m_outRequest);
  // The session's input goes to the program; its end of file to both.
  {
    InPort* data = &mux->m_dataIn;
    // The call takes an array of replacement ports, here with a single element.
    m_ctl.ReplaceInPort(&ch.m_inData, &data, 1);
  }
  m_ctl.LinkInPort(&mux->m_sessionEofIn, &ch.m_inEof);
  // An EOF that came before the link was made would not reach the multiplexer, so it is delivered
  // by hand, whether Requests has consumed it or it still waits in the channel's port. In the
  // second case the loop below still takes the queued one and raises its event.
  if (m_eofSeen || m_ctl.HasInput(&ch.m_inEof)) m_ctl.Deliver(&mux->m_sessionEofIn, RefPtr<QtEof>(new QtEof));
  // Answers to the program's requests go nowhere.
  m_ctl.RemoveInPort(&ch.m_inResponse);

  // The count of 10 passed to the two calls below must match this list.
  InPort* ins[] = {&inErr,        &outErr, &errErr, &stdErrIn, &ch.m_inRequest, &ch.m_inEof, &ch.m_inClose,
                   &logIn,        &configRequestIn,  &configIn};
  for (;;) {
    m_ctl.AddExitChild();
    // An abandoned wait does not end the session by itself. The queues are still emptied, and the
    // link check at the end of the loop decides.
    try {
      m_ctl.WaitInPort(ins, 10);
    } catch (const WaitAbandoned&) {
    }
    // Takes everything queued before the links are checked, so a child's last error or the
    // server's close is reported as such and not as a plain end.
    while (RefPtr<Quantum> q = m_ctl.GetQuantum(ins, 10)) {
      if (QtError* e = q.DynCast<QtError>()) {
        SshClient::ErrorInfo error;
        if (e->m_cls != ErrCls::WinApi && e->m_code != 109)
          error.SetQtError(RefPtr<QtError>(e));
        // An error from one child ends the whole session. No result is completed here because
        // Launch has already done that.
        RaiseClosed(kReasonClosedByClient, error);
        return;
      }
      if (QtBytes* b = q.DynCast<QtBytes>()) {
        if (m_stdErr.size() < kStdErrCap) Collect(*b);
        // Once the cap is reached the link is cut; the multiplexer sees this with IsLinked and
        // drops further standard error at its source.
        if (m_stdErr.size() >= kStdErrCap) m_ctl.UnlinkAndClear(&stdErrIn);
      } else if (QtSshRequest* r = q.DynCast<QtSshRequest>()) {
        ServerRequest(*r);
      } else if (q.DynCast<QtEof>()) {
        // Only the event is raised here; the multiplexer receives the EOF through its own port.
        Raise(Event<ChannelEofReceivedLog>());
      } else if (IsQtSshChannelClose(q.Get())) {
        RaiseClosed(kReasonClosedByServer, StdErrInfo());
        return;
      } else if (QtTerminalLog* log = q.DynCast<QtTerminalLog>()) {
        const ncwstring text = log->m_msg ? ncwstring(log->m_msg->AsSeq()) : ncwstring();
        switch (log->m_type) {
          case TerminalLogType::Error: {
            RefPtr<TerminalErrorLog> ev = Event<TerminalErrorLog>();
            ev->m_message = text;
            Raise(ev);
            break;
          }
          case TerminalLogType::Warning: {
            RefPtr<TerminalWarningLog> ev = Event<TerminalWarningLog>();
            ev->m_message = text;
            Raise(ev);
            break;
          }
          case TerminalLogType::Info: {
            RefPtr<TerminalInfoLog> ev = Event<TerminalInfoLog>();
            ev->m_message = text;
            Raise(ev);
            break;
          }
          default:
            ExitWith(u"StrellTermClientChannel: received an unexpected terminal log type in QtTerminalLog.");
        }
      } else if (QtTerminalConfigRequest* req = q.DynCast<QtTerminalConfigRequest>()) {
        if (req->m_type != TerminalConfigType::ConsoleSettings)
          ExitWith(u"StrellTermClientChannel: received an unexpected request type in QtTerminalConfigRequest");
        // Stays null without a store or with nothing stored. The answer is sent all the same, so
        // the program gets a reply to its request.
        RefPtr<QtBytes> content;
        if (m_s.m_configStore) content = m_s.m_configStore->Get();
        RefPtr<QtTerminalConfig> answer(new QtTerminalConfig);
        answer->m_type = TerminalConfigType::ConsoleSettings;
        answer->m_content = RefPtrConst<QuantumS>(content.Get());
        ch.PutQuantum(configOut, answer);
      } else if (QtTerminalConfig* config = q.DynCast<QtTerminalConfig>()) {
        if (!m_s.m_configStore)
          ExitWith(u"StrellTermClientChannel: received an unexpected terminal configuration type in QtTerminalConfig");
        if (config->m_type == TerminalConfigType::ConsoleSettings)
          m_s.m_configStore->Set(RefPtr<QtBytes>(const_cast<QtBytes*>(
              config->m_content ? dynamic_cast<const QtBytes*>(config->m_content.Get()) : nullptr)));
      } else {
        ExitWith(kUnexpectedInLoop);
      }
    }
    // A lost error link means that this child has ended. The session cannot go on with one of its
    // three chains missing, so it closes with empty error information.
    if (!m_ctl.IsLinked(&inErr) || !m_ctl.IsLinked(&outErr) || !m_ctl.IsLinked(&errErr)) {
      RaiseClosed(kReasonClosedByClient, SshClient::ErrorInfo());
      return;
    }
  }
}

// The body lives for this one run. If it throws, the exception passes on and the channel's
// destructor completes a result that is still pending.
void StrellTermClientManager::Channel::RunChannel() {
  Body body(*this);
  body.Run();
}
