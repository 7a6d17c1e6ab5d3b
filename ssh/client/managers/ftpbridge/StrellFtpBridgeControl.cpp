// The FTP control connection of one bridge session: session start, the
// line reader and dispatcher, and every command handler.
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/TextConv.h"
#include "base/WException.h"
#include "crypto/TextEncodings.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "framework/quanta/QtConnect.h"
#include "framework/quanta/QtListen.h"
#include "framework/quanta/QtListenPort.h"
#include "net/StrellSocketConnector.h"
#include "net/StrellSocketListener.h"
#include "net/StrellSocketReader.h"
#include "net/StrellSocketWriter.h"
#include "platform/Time.h"
#include "sftp/messages/QtSftpAttrs.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpHandle.h"
#include "sftp/messages/QtSftpInit.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpOpen.h"
#include "sftp/messages/QtSftpOpenDir.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpSetStat.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpVersion.h"
#include "ssh/client/managers/ftpbridge/StrellFtpBridge.h"

using namespace FtpBridgeText;
using namespace SshClient::FtpBridge;
using FtpControl = StrellFtpBridge::FtpControl;
using FtpReply = StrellFtpBridge::FtpReply;

namespace {

// Bits of m_validAttrFlags. The handlers pass one as the attributes wanted in a stat request, test
// it in the reply before reading the field, and set it to mark which field a set-stat request
// carries.
constexpr uint32_t kAttrSize = 0x1;
constexpr uint32_t kAttrPermissions = 0x4;
constexpr uint32_t kAttrModifyTime = 0x20;
constexpr uint32_t kAttrOwnerGroup = 0x80;

// The result points either into the reply's content or at a static fallback, so it must not
// outlive the reply. A reply that is no status at all reads as a plain failure, which spares
// callers a null check.
const QtSftpStatus& StatusOf(const QtSftpPacket& reply) {
  static const QtSftpStatus kNoStatus = [] {
    QtSftpStatus s;
    s.m_statusCode = static_cast<decltype(s.m_statusCode)>(kSftpStatusFailure);
    return s;
  }();
  const QtSftpStatus* s = QtSftpStatus::Cast(reply.m_content);
  return s ? *s : kNoStatus;
}

// An answer of an unexpected kind counts as a failure here too, so callers need only compare with
// kSftpStatusOk.
uint32_t StatusCode(const QtSftpPacket& reply) {
  const QtSftpStatus* s = QtSftpStatus::Cast(reply.m_content);
  return s ? static_cast<uint32_t>(s->m_statusCode) : kSftpStatusFailure;
}

RefPtr<QtStr> Str(SeqPtr<WCHAR> text) { return RefPtr<QtStr>(new QtStr(text)); }

template <class T>
RefPtr<QuantumS> Content(T* t) {
  return RefPtr<QuantumS>(t);
}

}  // namespace

FtpControl::FtpControl(const StrellFtpBridgeCommon& common)
    : StrellFtpBridgeCommon(common),
      m_readerError(this),
      m_writerError(this),
      m_ctrlIn(this),
      m_ctrlInEof(this),
      m_channelError(this),
      m_channelOpenCfm(this),
      m_channelOpenFailure(this),
      m_channelResponse(this),
      m_channelResponseFailure(this),
      m_channelEof(this),
      m_channelClose(this),
      m_sftpReplies(this),
      m_transferError(this),
      m_pasvAccepted(this),
      m_pasvListenerError(this),
      m_ctrlOut(this),
      m_ctrlOutEof(this),
      m_sftpRequests(this),
      m_transferSftpRequests(this),
      m_transferReplyPorts(this),
      m_transferAbort(this),
      m_sessionEnd(this) {
  m_orphanMode = OrphanMode::ExitImmediately;
}

FtpControl::~FtpControl() {
  m_dataAddress.Clear();
  m_pasvAddress.Clear();
}

// --- run -----------------------------------------------------------------------------------------

void FtpControl::Run() {
  StrellCtlST& ctl = *GetController();
  // Only FtpReply is caught. An Exit or RelayedExit thrown while serving passes out of Run and
  // skips the orderly closing below.
  try {
    StartSession();
    ServeCommands();
  } catch (const FtpReply& reply) {
    // A thrown FtpReply is the last line the client gets: a failed session start, a lost SFTP
    // channel, too many bad passwords and QUIT all end this way. When ServeCommands returns
    // normally, no reply is sent here.
    PutQuantum(m_ctrlOut, reply.m_reply);
  }
  // Closing: nothing more reaches the component; the writer sends what it
  // holds, shuts the connection down and ends.
  for (InPort* in : datavect<InPort*>(GetInPorts()))
    if (in != &m_writerError) ctl.UnlinkAndClear(in);
  PutQuantum(m_ctrlOutEof, RefPtr<QtEof>(new QtEof));
  try {
    // This port was spared in the unlinking loop because it shows the writer's end. A quantum and
    // WaitAbandoned both mean that the wait is over, and neither is reported any more.
    InPort* w = &m_writerError;
    ctl.WaitQuantum(&w, 1);
  } catch (const WaitAbandoned&) {
  }
}

// Only logs the end of the session; the caller must still return or throw to bring it about.
// Reasons used here: 0 channel open failed, 1 channel request failed, 2 channel lost, 3 control
// connection error, 4 client input ended, 5 QUIT.
void FtpControl::CloseSession(int32_t reason, const SshClient::ErrorInfo& info) {
  RefPtr<FtpCtrlClosedLog> e(new FtpCtrlClosedLog);
  e->m_closeReason = reason;
  e->m_errorInfo = info;
  Emit(e);
}

void FtpControl::StartSession() {
  StrellCtlST& ctl = *GetController();
  // The control connection is wired up before anything is asked of the SSH side, so that a 421
  // thrown by a later step can still reach the client.
  StrellFtpBridge::AddSocketPair(ctl, m_setup->m_socket, m_readerError, m_ctrlIn, m_ctrlInEof, m_writerError, m_ctrlOut,
                                 m_ctrlOutEof);
  m_setup->m_socket.Reset();

  {
    // WaitForQuantum turns anything from m_channelError into an exception, so what comes back is
    // either the confirmation or the open failure.
    InPort* w[3] = {&m_channelError, &m_channelOpenCfm, &m_channelOpenFailure};
    RefPtr<Quantum> q = WaitForQuantum(w, 3);
    if (auto* failure = q.DynCast<QtSshChannelOpenFailure>()) {
      SshClient::ErrorInfo info;
      info.SetChannelOpenFailure(RefPtr<QtSshChannelOpenFailure>(failure));
      CloseSession(0, info);
      throw FtpReply(421, "Could not open SFTP session channel");
    }
    Emit(RefPtr<SftpChnlOpenedLog>(new SftpChnlOpenedLog));
  }
  {
    InPort* w[3] = {&m_channelError, &m_channelResponse, &m_channelResponseFailure};
    RefPtr<Quantum> q = WaitForQuantum(w, 3);
    if (auto* failure = q.DynCast<QtSshResponseFailure>()) {
      SshClient::ErrorInfo info;
      // Text the server wrote to standard error is optional, hence the test before it goes into
      // the log entry.
      if (failure->m_channelStdErr) info.SetStdErr(failure->m_channelStdErr);
      CloseSession(1, info);
      throw FtpReply(421, "Failed to setup the SFTP session channel");
    }
    Emit(RefPtr<SftpChnlReqSucceededLog>(new SftpChnlReqSucceededLog));
  }

  RefPtr<QtSftpPacket> reply = Request(kSftpInit, Content(new QtSftpInit));
  RefPtr<QtSftpVersion> version(QtSftpVersion::Cast(reply->m_content));
  // Cast gives null for any other kind of packet. Without a version the session cannot go on, so
  // this ends it instead of falling back.
  if (!version) throw FtpReply(421, "SFTP server sent an unexpected response to SSH_FXP_INIT");
  Setup& setup = m_setup.GetRef();
  setup.OnSftpVersion(version, RefPtr<QtStr>(const_cast<QtStr*>(setup.m_remoteVersion.Get())));
  // Kinds 1 and 2 leave m_newline as it stands. For other kinds the setting decides: 1 gives CR
  // LF, 2 LF, 3 CR. Any other setting follows the kind, with CR LF for kind 3 and LF for the rest.
  if (setup.m_newlineKind != 1 && setup.m_newlineKind != 2) {
    switch (m_settings->m_sftpNewline) {
      case 1:
        setup.m_newline = NText("\r\n");
        break;
      case 2:
        setup.m_newline = NText("\n");
        break;
      case 3:
        setup.m_newline = NText("\r");
        break;
      default:
        setup.m_newline = NText(setup.m_newlineKind == 3 ? "\r\n" : "\n");
        break;
    }
  }
  {
    RefPtr<SftpVerNegotiatedLog> e(new SftpVerNegotiatedLog);
    e->m_version = version->m_version;
    Emit(e);
  }

  const WText& start = m_settings->m_sftpStartDir;
  // With no start directory configured, the server is asked to resolve an empty path and then ".".
  // A configured path the server cannot resolve is resolved locally against "/". A plain "/" needs
  // no request and is filled in below.
  if (start.empty()) {
    m_currentDir = RealPath(Str(SeqPtr<WCHAR>()));
    if (!m_currentDir) m_currentDir = RealPath(Str(u"."));
  } else if (!Is(start.AsSeq(), u"/")) {
    m_currentDir = RealPath(Str(start.AsSeq()));
    if (!m_currentDir) m_currentDir = NormalizePath(ResolvePath(Str(u"/"), start.AsSeq())->AsSeq());
  }
  // From here on m_currentDir is neither null nor empty. Resolve, CurrentDirText and the listing
  // code use it without checking.
  if (!m_currentDir || m_currentDir->empty()) m_currentDir = Str(u"/");

  const SshClient::FtpBridge::Log::Ctrl& ctrl = m_setup->m_ctrl.GetRef();
  // Active transfers connect to the client's address as seen on the control connection, at port 20
  // until PORT or EPRT sets another. The passive port stays 0 until a listener reports the one it
  // got.
  m_dataAddress.FromText(ctrl.m_clientAddress.ToText().AsSeq(), 20);
  m_pasvAddress.FromText(ctrl.m_localAddress.ToText().AsSeq(), 0);
  SendReply(220, "FtpBridge ready");
}

// The first entry of a NAME reply to REALPATH, or null.
RefPtr<QtStr> FtpControl::RealPath(const RefPtr<QtStr>& path) {
  RefPtr<QtSftpRealPath> rp(new QtSftpRealPath);
  rp->m_originalPath = path;
  RefPtr<QtSftpPacket> reply = Request(kSftpRealPath, RefPtr<QuantumS>(rp.Get()));
  const QtSftpNames* names = QtSftpNames::Cast(reply->m_content);
  // A reply of the wrong type, without names or with an empty list gives null, not an error,
  // because callers have a fallback of their own, such as NormalizePath.
  if (reply->m_type != kSftpNames || !names || !names->m_names || names->m_names->Size() == 0) return RefPtr<QtStr>();
  const QtSftpName* first = names->m_names->At(0);
  if (!first || !first->m_fileName) return RefPtr<QtStr>();
  return Str(first->m_fileName->AsSeq());
}

// --- waiting and replies -------------------------------------------------------------------------

RefPtr<Quantum> FtpControl::WaitForQuantum(InPort* const* ins, uint64_t count) {
  StrellCtlST& ctl = *GetController();
  uint64_t index = 0;
  // Looks for a quantum before checking the channel, so a reply that arrived just before the
  // channel closed is still delivered.
  RefPtr<Quantum> q = ctl.GetQuantum(ins, count, &index);
  while (!q) {
    // A closed channel shows as an unlinked port and not as a quantum on it, so it is checked
    // before each wait. Otherwise the wait could go on for an answer that cannot come.
    CheckSftpChannel();
    ctl.AddExitChild();
    ctl.WaitInPort(ins, count);
    q = ctl.GetQuantum(ins, count, &index);
  }
  // The index tells which port delivered. An error of the channel becomes a 421 here, so callers
  // that list m_channelError need not handle it.
  if (ins[index] == &m_channelError) throw FtpReply(421, "SFTP session channel has failed");
  return q;
}

RefPtr<QtSftpPacket> FtpControl::WaitSftpReply() {
  InPort* w[2] = {&m_channelError, &m_sftpReplies};
  RefPtr<Quantum> q = WaitForQuantum(w, 2);
  return RefPtr<QtSftpPacket>(q.DynCast<QtSftpPacket>());
}

RefPtr<QtSftpPacket> FtpControl::Request(uint8_t type, const RefPtr<QuantumS>& content) {
  RefPtr<QtSftpPacket> p(new QtSftpPacket);
  // The id is always 0, and the next packet on m_sftpReplies is taken as the answer. Requests must
  // therefore go one at a time, each with its reply read before the next is sent. A running
  // transfer has a request port of its own.
  p->m_id = 0;
  p->m_type = static_cast<SftpPacketType>(type);
  p->m_content = content;
  PutQuantum(m_sftpRequests, p);
  return WaitSftpReply();
}

void FtpControl::CheckSftpChannel() {
  StrellCtlST& ctl = *GetController();
  // A reported error is looked at before the link, since an error may be waiting when the link has
  // already gone.
  if (ctl.HasInput(&m_channelError)) {
    ctl.ClearPortQueue(&m_channelError);
    throw FtpReply(421, "SFTP session channel has failed");
  }
  // While the port is linked the channel is taken to be alive. Past this point the method always
  // throws.
  if (ctl.IsLinked(&m_channelError)) return;
  SshClient::ErrorInfo info;
  InPort* eof = &m_channelEof;
  InPort* close = &m_channelClose;
  // The end-of-data and close messages may both carry the server's standard error text. The first
  // is preferred and the second is read only when the first is absent; with neither, the log entry
  // has no text.
  if (RefPtr<Quantum> q = ctl.GetQuantum(&eof, 1)) {
    if (auto* e = q.DynCast<QtSshChannelEofEx>(); e && e->m_channelStdErr) info.SetStdErr(e->m_channelStdErr);
  } else if (RefPtr<Quantum> c = ctl.GetQuantum(&close, 1)) {
    if (auto* e = c.DynCast<QtSshChannelCloseEx>(); e && e->m_channelStdErr) info.SetStdErr(e->m_channelStdErr);
  }
  CloseSession(2, info);
  throw FtpReply(421, "SFTP session channel has been closed by the server");
}

void FtpControl::SendReply(uint32_t code, SeqPtr<char> text) { PutQuantum(m_ctrlOut, MakeFtpReply(code, text)); }
void FtpControl::SendReply(const RefPtr<QtBytes>& line) { PutQuantum(m_ctrlOut, line); }

void FtpControl::SendError(uint32_t code, const QtSftpPacket& reply, SeqPtr<char> prefix) {
  SendReply(MakeSftpErrorReply(code, StatusOf(reply), prefix));
}

RefPtr<QtStr> FtpControl::Resolve(SeqPtr<WCHAR> path) const { return ResolvePath(m_currentDir, path); }

// The link is the only record of a running transfer; there is no separate flag. StartTransfer
// makes it when adding the component, and commands that must wait for the transfer ask here.
bool FtpControl::TransferRunning() const { return GetController()->IsLinked(&m_transferError); }

// A quotation mark inside the path is doubled, so that a client can find
// where the name ends (RFC 959).
NText FtpControl::CurrentDirText() const {
  const NText dir = Utf8(m_currentDir->AsSeq());
  NText out("\"");
  // Works on bytes, which is enough for UTF-8, as a quotation mark byte cannot occur inside a
  // longer character. The directory /a"b comes out as "/a""b" is current directory.
  for (uint64_t i = 0; i < dir.size(); ++i) {
    out.push_back(dir[i]);
    if (dir[i] == '"') out.push_back('"');
  }
  out.append("\" is current directory");
  return out;
}

// --- the line reader -----------------------------------------------------------------------------

void FtpControl::ServeCommands() {
  StrellCtlST& ctl = *GetController();
  static const unsigned char kEol[2] = {'\r', '\n'};
  const SeqPtr<unsigned char> eol(kEol, 2);
  // Bytes received but not yet split wait in input, and parsed commands wait in lines. The limit
  // on lines keeps a client from piling up commands behind a held one.
  BytesQueue input;
  std::deque<FtpLine> lines;
  bool inputEnded = false;

  for (;;) {
    // 1. Wait, unless a complete line is already there to be read, or the
    // client's input has ended and nothing is left to do: its end may have
    // come with the last lines, and then no further event would ever wake
    // this wait (the reader has already ended).
    const bool lineReady =
        !inputEnded && lines.size() < kMaxQueuedLines && input.Find(false, eol, 0) != BytesQueue::npos;
    const bool finished = inputEnded && lines.empty() && !TransferRunning();
    if (!lineReady && !finished) {
      InPort* w[6];
      uint64_t n = 0;
      w[n++] = &m_readerError;
      w[n++] = &m_writerError;
      // With the queue full, the input ports are left out of the wait. Otherwise unread data there
      // could wake the loop again and again with nothing able to take it.
      if (!inputEnded && lines.size() < kMaxQueuedLines) {
        w[n++] = &m_ctrlIn;
        w[n++] = &m_ctrlInEof;
      }
      w[n++] = &m_channelError;
      // The end of a transfer must wake the loop, because a line held back for it is tried again
      // only after this wait.
      w[n++] = &m_transferError;
      ctl.AddExitChild();
      ctl.WaitInPort(w, n);
    }
    // 2. The control connection failed.
    {
      InPort* errs[2] = {&m_readerError, &m_writerError};
      if (RefPtr<Quantum> q = ctl.GetQuantum(errs, 2)) {
        SshClient::ErrorInfo info;
        info.SetQtError(RefPtr<QtError>(q.DynCast<QtError>()));
        CloseSession(3, info);
        // The connection itself is broken, so no reply is thrown; Run goes straight to its closing
        // steps.
        return;
      }
    }
    // 3. The running transfer failed.
    {
      InPort* t = &m_transferError;
      // The transfer's own error is passed on as this component's. It is not an FtpReply, so Run
      // does not turn it into a reply.
      if (RefPtr<Quantum> q = ctl.GetQuantum(&t, 1)) throw RelayedExit{RefPtr<QtError>(q.DynCast<QtError>())};
    }
    // 4.
    CheckSftpChannel();
    // 5. Complete lines into the queue.
    while (!inputEnded && lines.size() < kMaxQueuedLines) {
      // Finds the first CR or LF, so either alone ends a line. If "NOOP" and CR arrive first and
      // LF and "QUIT" later, NOOP is queued at once, and the LF then stands at position 0 and is
      // skipped as an empty line.
      const uint64_t at = input.Find(false, eol, 0);
      if (at == BytesQueue::npos) {
        // Bounds the buffer when a client sends no line end. The same limit is applied below to a
        // line that does have its end; exactly kMaxLine bytes still pass.
        if (input.Size() > kMaxLine)
          throw Exit(ErrCls::Strell, 0, u"StrellFtpBridge.FtpControl: FTP line received is too long");
        InPort* in = &m_ctrlIn;
        if (RefPtr<Quantum> q = ctl.GetQuantum(&in, 1)) {
          input.Append(RefPtr<QtBytes>(q.DynCast<QtBytes>()));
          continue;
        }
        // The end of input is looked at only when m_ctrlIn has nothing more, so the last bytes are
        // split first. A remainder without a line end is not run as a command.
        InPort* eofIn = &m_ctrlInEof;
        if (ctl.GetQuantum(&eofIn, 1)) inputEnded = true;
        break;
      }
      if (at > 0) {
        if (at > kMaxLine)
          throw Exit(ErrCls::Strell, 0, u"StrellFtpBridge.FtpControl: FTP line received is too long");
        // Get also takes the bytes out of the buffer, which leaves the line end at the front for
        // the skip below.
        const SeqPtr<unsigned char> bytes = input.Get(at);
        WText text;
        if (!Utf8ToUtf16(SeqPtr<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text))
          throw Exit(ErrCls::WinApi, GetLastError(),
                     u"StrellFtpBridge.FtpControl: Error converting FTP line received to Unicode");
        lines.push_back(SplitFirstWord(text.AsSeq()));
      }
      // Find with true looks for the first byte that is neither CR nor LF. The whole run of line
      // ends is skipped in one go, or the buffer is emptied if nothing else is in it.
      const uint64_t other = input.Find(true, eol, 0);
      input.Skip(other == BytesQueue::npos ? input.Size() : other);
    }
    // 6. The client is done and nothing is left to do.
    if (inputEnded && lines.empty() && !TransferRunning()) {
      CloseSession(4, SshClient::ErrorInfo());
      return;
    }
    // 7., 8. Dispatch in order; a held line stays with those behind it.
    while (!lines.empty()) {
      // False means "not now": the line stays in front and is dispatched afresh after the next
      // wake-up. A handler must therefore decide to hold a line before it replies or changes
      // anything.
      if (!Dispatch(lines.front())) break;
      lines.pop_front();
    }
  }
}

// --- the dispatcher ------------------------------------------------------------------------------

bool FtpControl::Dispatch(const FtpLine& line) {
  const WText word = ToLowerAscii(line.m_command->AsSeq());
  const SeqPtr<WCHAR> w = word.AsSeq();
  // RNFR counts only for the command right after it. Anything but RNTO forgets the path.
  if (m_renameFrom && !Is(w, u"rnto")) m_renameFrom.Reset();
  // The restart offset outlives only the step to RETR or STOR. After "REST 100", a NOOP and then
  // RETR, the transfer begins at 0. APPE drops the offset as well.
  if (m_restartOffset != 0 && !Is(w, u"retr") && !Is(w, u"stor")) m_restartOffset = 0;

  if (Is(w, u"user")) {
    HandleUser();
  } else if (Is(w, u"pass")) {
    HandlePass(line);
  } else if (Is(w, u"rein")) {
    SendReply(220, "Command has no impact");
  } else if (Is(w, u"quit")) {
    return HandleQuit();
  } else if (Is(w, u"noop")) {
    SendReply(200, "OK");
  } else if (Is(w, u"syst")) {
    SendReply(215, "UNIX");
  } else if (Is(w, u"lang")) {
    SendReply(200, "FtpBridge only supports English, and the SFTP server cannot be influenced.");
  } else if (Is(w, u"feat")) {
    HandleFeat();
  } else if (Is(w, u"opts")) {
    HandleOpts(line);
  } else if (!m_loggedIn) {
    SendReply(530, "Not logged in");
  } else if (Is(w, u"abor")) {
    HandleAbor();
  } else if (Is(w, u"pwd") || Is(w, u"xpwd")) {
    SendReply(257, CurrentDirText().AsSeq());
  } else if (Is(w, u"cwd") || Is(w, u"xcwd")) {
    HandleCwd(line, Is(w, u"xcwd"));
  } else if (Is(w, u"cdup") || Is(w, u"xcup")) {
    // Going up is an ordinary change of directory, with the same check by the server.
    ChangeDirectory(u"..");
  } else if (Is(w, u"rnfr")) {
    HandleRnfr(line);
  } else if (Is(w, u"rnto")) {
    HandleRnto(line);
  } else if (Is(w, u"dele")) {
    HandleDele(line);
  } else if (Is(w, u"mkd") || Is(w, u"xmkd")) {
    HandleMkd(line);
  } else if (Is(w, u"rmd") || Is(w, u"xrmd")) {
    HandleRmd(line);
  } else if (Is(w, u"mdtm")) {
    HandleMdtm(line);
  } else if (Is(w, u"size")) {
    HandleSize(line);
  } else if (Is(w, u"site")) {
    HandleSite(line);
  } else if (Is(w, u"stru")) {
    HandleStru(line);
  } else if (Is(w, u"mode")) {
    HandleMode(line);
  } else if (Is(w, u"type")) {
    HandleType(line);
  } else if (Is(w, u"pasv") || Is(w, u"epsv")) {
    // Passes the handler's answer through, since a passive listener cannot be set up while a
    // transfer runs.
    return HandlePasv(Is(w, u"epsv"));
  } else if (Is(w, u"port")) {
    HandlePort(line);
  } else if (Is(w, u"eprt")) {
    HandleEprt(line);
  } else if (Is(w, u"rest")) {
    HandleRest(line);
  } else if (Is(w, u"nlst") || Is(w, u"list") || Is(w, u"retr") || Is(w, u"stor") || Is(w, u"appe")) {
    return HandleTransfer(w, line);
  } else {
    SendReply(502, "Command not implemented");
  }
  return true;
}

// --- login, options, quit ------------------------------------------------------------------------

void FtpControl::HandleUser() {
  // The user name is not looked at; login depends on the password alone.
  if (m_loggedIn)
    SendReply(230, "Command has no impact");
  else
    SendReply(331, "User name OK, need password");
}

void FtpControl::HandlePass(const FtpLine& line) {
  if (m_loggedIn) {
    SendReply(202, "Command has no impact");
    return;
  }
  const datavect<unsigned char>& digest = m_settings->m_ftpPasswordDigest;
  // With no password digest in the settings, any PASS logs the client in.
  if (digest.size() == 0) {
    m_loggedIn = true;
  } else {
    try {
      // Verify may throw as well as return false. Either counts as a failed attempt, so a digest
      // it cannot handle does not end the session with an exception.
      m_loggedIn = SettingsPassword::Verify(SeqPtr<unsigned char>(digest.p_, digest.s_), line.m_params->AsSeq());
    } catch (const WException&) {
      m_loggedIn = false;
    }
  }
  if (m_loggedIn) {
    SendReply(230, "User logged in");
    return;
  }
  // A wrong password costs time, and a few of them end the connection.
  ++m_passFailures;
  {
    RefPtr<FtpLoginFailedLog> e(new FtpLoginFailedLog);
    e->m_attempt = m_passFailures;
    Emit(e);
  }
  StrellCtlST& ctl = *GetController();
  const uint64_t deadline = GetTickCount64() + kPassFailureDelayMs;
  // Other events can end a wait early, so the loop goes by the clock and sets the timer anew each
  // round. No further line is dispatched meanwhile, so a queued PASS waits as well. A lost channel
  // still ends the session at once.
  while (GetTickCount64() < deadline) {
    CheckSftpChannel();
    ctl.AddTimer(deadline, TimerType::Hard);
    InPort* w = &m_channelError;
    ctl.WaitInPort(&w, 1);
  }
  // Checked after the delay, so the last allowed attempt costs as much time as the others.
  if (m_passFailures >= kMaxPassFailures) throw FtpReply(421, "Too many failed login attempts, closing control connection");
  SendReply(530, "Bad password");
}

bool FtpControl::HandleQuit() {
  // QUIT is held until the running transfer is over, so that the transfer is not cut off. After
  // that it leaves by the exception, which carries the 221 to Run.
  if (TransferRunning()) return false;
  CloseSession(5, SshClient::ErrorInfo());
  throw FtpReply(221, "Service closing control connection");
}

void FtpControl::HandleFeat() {
  static const SeqPtr<char> kLines[] = {"Features:", " LANG EN*", " UTF8", " MDTM", " SIZE",
                                        " REST STREAM", " TVFS", " EPSV", " EPRT", "End"};
  // The count must match the number of entries in kLines. Feature lines begin with a space, which
  // tells them from the first and last line.
  SendReply(MakeFtpMultiLineReply(kLines, 10));
}

void FtpControl::HandleOpts(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No option specified");
  // The parameters are split once more: "UTF8 ON" gives the word utf8 and the rest on. Both are
  // compared in lower case.
  const FtpLine opt = SplitFirstWord(line.m_params->AsSeq());
  const WText word = ToLowerAscii(opt.m_command->AsSeq());
  const SeqPtr<WCHAR> w = word.AsSeq();
  if (Is(w, u"lang") || Is(w, u"mdtm") || Is(w, u"size") || Is(w, u"rest") || Is(w, u"tvfs"))
    return SendReply(501, "No options for this command");
  if (Is(w, u"utf8")) {
    const WText rest = ToLowerAscii(opt.m_params->AsSeq());
    if (Is(rest.AsSeq(), u"on")) return SendReply(202, "The UTF8 option is already enabled");
    if (Is(rest.AsSeq(), u"off")) return SendReply(504, "The UTF8 option cannot be disabled");
    return SendReply(501, "Unrecognized UTF8 option parameter");
  }
  SendReply(501, "Unrecognized option");
}

void FtpControl::HandleAbor() {
  StrellCtlST& ctl = *GetController();
  if (TransferRunning()) {
    // The acknowledgement comes over a port made for this one abort, whose sending end travels
    // inside the abort message.
    AutoInPort<QtSuccess> ack(this);
    RefPtr<QtOutPort<QtSuccess>> port(new QtOutPort<QtSuccess>);
    {
      StrellLinks l;
      l.Add(port.Get(), &ack);
      ctl.AddLinks(l);
    }
    PutQuantum(m_transferAbort, RefPtr<QtFtpBridgeAbort>(new QtFtpBridgeAbort(port)));
    // Lets go of the sending end here, so that this method no longer holds it while it waits for
    // the transfer.
    port.Reset();
    bool acknowledged = false;
    try {
      for (;;) {
        // The acknowledgement is checked before the transfer's error port, so a transfer that
        // answered and then ended still counts as having answered.
        if (ctl.HasInput(&ack)) {
          acknowledged = true;
          break;
        }
        // The transfer ended without taking the abort. An error waiting on the port is only looked
        // at, not removed, so ServeCommands still finds it.
        if (ctl.HasInput(&m_transferError) || !ctl.IsLinked(&m_transferError)) break;
        ctl.AddExitChild();
        InPort* w[2] = {&ack, &m_transferError};
        ctl.WaitInPort(w, 2);
      }
    } catch (const WaitAbandoned&) {
    }
    // The transfer itself answers an abort it took.
    if (acknowledged) return;
  }
  // Reached with no transfer, or with one that ended on its own. ABOR then also gives up a
  // listener that PASV left waiting.
  if (ExitPassiveMode(m_pasvAddress, 0))
    SendReply(226, "Passive mode exited");
  else
    SendReply(226, "Nothing to abort");
}

// --- directories and files -----------------------------------------------------------------------

void FtpControl::HandleCwd(const FtpLine& line, bool xcwd) {
  if (!line.m_params->empty()) return ChangeDirectory(line.m_params->AsSeq());
  if (xcwd) return SendReply(501, "No directory specified");
  // CWD without a path just reports the current directory, while XCWD without one is refused.
  SendReply(250, CurrentDirText().AsSeq());
}

void FtpControl::ChangeDirectory(SeqPtr<WCHAR> path) {
  const RefPtr<QtStr> resolved = Resolve(path);
  // The server's own form of the path is preferred; a locally normalized one is used when the
  // server gives none.
  RefPtr<QtStr> dir = RealPath(resolved);
  if (!dir) dir = NormalizePath(resolved->AsSeq());
  // Opening the directory proves that it exists and can be read. m_currentDir changes only after
  // that, so a failed CWD leaves it as it was.
  RefPtr<QtSftpPacket> reply = Request(kSftpOpenDir, Content(new QtSftpOpenDir(dir)));
  const QtSftpHandle* handle = QtSftpHandle::Cast(reply->m_content);
  if (reply->m_type != kSftpHandle || !handle) return SendError(550, reply.GetRef());
  // The result does not matter, but the reply must be read, or the next request would take it for
  // its own answer.
  Request(kSftpClose, Content(new QtSftpClose(handle->m_handle)));
  m_currentDir = dir;
  SendReply(250, CurrentDirText().AsSeq());
}

void FtpControl::HandleRnfr(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No file or directory specified");
  // The path is kept as typed and not checked. RNTO resolves it, and since any command in between
  // clears it, the current directory cannot have changed by then.
  m_renameFrom = line.m_params;
  SendReply(350, "Specify destination path");
}

void FtpControl::HandleRnto(const FtpLine& line) {
  // This return keeps m_renameFrom, so the client can repeat RNTO with a path.
  if (line.m_params->empty()) return SendReply(501, "No destination path specified");
  if (!m_renameFrom) return SendReply(503, "No origin file or directory specified (use RNFR)");
  RefPtr<QtSftpRename> rename(new QtSftpRename);
  rename->m_oldPath = Resolve(m_renameFrom->AsSeq());
  rename->m_newPath = Resolve(line.m_params->AsSeq());
  rename->m_flags = 0;
  RefPtr<QtSftpPacket> reply = Request(kSftpRename, RefPtr<QuantumS>(rename.Get()));
  // The origin is used up whether or not the server accepts the rename.
  m_renameFrom.Reset();
  if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(250, "File or directory successfully renamed");
  SendError(553, reply.GetRef());
}

void FtpControl::HandleDele(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No file specified");
  RefPtr<QtSftpPacket> reply = Request(kSftpRemove, Content(new QtSftpRemove(Resolve(line.m_params->AsSeq()))));
  if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(250, "File deleted successfully");
  SendError(550, reply.GetRef());
}

void FtpControl::HandleMkd(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No directory name specified");
  RefPtr<QtSftpPacket> reply = Request(
      kSftpMkDir, Content(new QtSftpMkDir(Resolve(line.m_params->AsSeq()), RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
  if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(257, "Directory created successfully");
  SendError(550, reply.GetRef());
}

void FtpControl::HandleRmd(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No directory name specified");
  RefPtr<QtSftpPacket> reply = Request(kSftpRmDir, Content(new QtSftpRmDir(Resolve(line.m_params->AsSeq()))));
  if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(250, "Directory removed successfully");
  SendError(550, reply.GetRef());
}

void FtpControl::HandleMdtm(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No file or directory specified");
  // The whole parameter is tried as a name first. For "20240102030405 a.txt" a file of that full
  // name wins; only if there is none does the text split into a time stamp and a.txt, whose time
  // is then set.
  RefPtr<QtSftpPacket> reply =
      Request(kSftpStat, Content(new QtSftpStat(Resolve(line.m_params->AsSeq()), kAttrModifyTime)));
  if (const QtSftpAttrs* attrs = QtSftpAttrs::Cast(reply->m_content); reply->m_type == kSftpAttrs && attrs) {
    if (!(attrs->m_validAttrFlags & kAttrModifyTime))
      return SendReply(550, "Server did not include modification time in file attributes");
    NText stamp;
    if (!FormatMdtm(static_cast<int64_t>(attrs->m_modifyTime), stamp))
      return SendReply(550, "Failed to convert file modification time");
    return SendReply(213, stamp.AsSeq());
  }
  // No file of that whole name: a time stamp and a path set the time.
  const FtpLine set = SplitFirstWord(line.m_params->AsSeq());
  int64_t seconds = 0;
  // Without a valid stamp and a path this was a plain query, so the client gets the error of the
  // first stat request.
  if (set.m_params->empty() || !ParseMdtmStamp(set.m_command->AsSeq(), seconds)) return SendError(550, reply.GetRef());
  RefPtr<QtSftpAttrs> attrs(new QtSftpAttrs);
  attrs->m_validAttrFlags = kAttrModifyTime;
  // A negative count is kept in two's complement. The query branch casts back to signed before
  // formatting.
  attrs->m_modifyTime = static_cast<uint64_t>(seconds);
  RefPtr<QtSftpPacket> setReply = Request(kSftpSetStat, Content(new QtSftpSetStat(Resolve(set.m_params->AsSeq()), attrs)));
  if (StatusCode(setReply.GetRef()) == kSftpStatusOk) return SendReply(200, "File modification time set");
  SendError(501, setReply.GetRef());
}

void FtpControl::HandleSize(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No file specified");
  // In ASCII type line ends may be converted on the way, so the stored size need not be the number
  // of bytes transferred.
  if (m_asciiType) return SendReply(550, "Not available for ASCII representation type");
  RefPtr<QtSftpPacket> reply = Request(kSftpStat, Content(new QtSftpStat(Resolve(line.m_params->AsSeq()), kAttrSize)));
  const QtSftpAttrs* attrs = QtSftpAttrs::Cast(reply->m_content);
  if (reply->m_type != kSftpAttrs || !attrs) return SendError(550, reply.GetRef());
  if (static_cast<uint32_t>(attrs->m_type) == kSftpTypeDirectory)
    return SendReply(550, "The specified name identifies a directory");
  // Some servers leave the size out; the field means nothing unless its bit is set.
  if (!(attrs->m_validAttrFlags & kAttrSize)) return SendReply(550, "Server did not include size in file attributes");
  SendReply(213, NText::FromNumber(attrs->m_size).AsSeq());
}

void FtpControl::HandleSite(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No parameter specified");
  const FtpLine sub = SplitFirstWord(line.m_params->AsSeq());
  const WText word = ToLowerAscii(sub.m_command->AsSeq());
  if (Is(word.AsSeq(), u"chmod")) {
    const FtpLine args = SplitFirstWord(sub.m_params->AsSeq());
    const QtStr& mode = args.m_command.GetRef();
    // Exactly three octal digits are accepted. "644" builds up as 6, then 6*8+4 = 52, then 52*8+4
    // = 420, which is octal 644. A wrong character stops the loop and the partial value is not
    // used.
    bool ok = mode.size() == 3;
    uint32_t bits = 0;
    for (uint64_t i = 0; ok && i < 3; ++i) {
      ok = mode[i] >= u'0' && mode[i] <= u'7';
      bits = bits * 8 + (mode[i] - u'0');
    }
    if (!ok) return SendReply(501, "Unrecognized mode parameter");
    if (args.m_params->empty()) return SendReply(501, "No file or directory specified");
    RefPtr<QtSftpAttrs> attrs(new QtSftpAttrs);
    attrs->m_validAttrFlags = kAttrPermissions;
    attrs->m_permissions = bits;
    RefPtr<QtSftpPacket> reply =
        Request(kSftpSetStat, Content(new QtSftpSetStat(Resolve(args.m_params->AsSeq()), attrs)));
    if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(200, "File permissions altered");
    return SendError(501, reply.GetRef());
  }
  if (Is(word.AsSeq(), u"chown")) {
    // Owner and group travel as names from SFTP version 4 on; earlier versions carry numeric ids.
    if (m_setup->m_sftpVersion < 4) return SendReply(501, "SITE CHOWN not possible with SFTP version lower than 4");
    const FtpLine args = SplitFirstWord(sub.m_params->AsSeq());
    if (args.m_params->empty()) return SendReply(501, "No file or directory specified");
    const SeqPtr<WCHAR> spec = args.m_command->AsSeq();
    // Splits at the first colon. "bob:staff" gives both names, "bob" and "bob:" leave the group
    // empty, and ":staff" leaves the owner empty.
    uint64_t colon = 0;
    while (colon < spec.size() && spec[colon] != u':') ++colon;
    RefPtr<QtStr> owner = Str(SeqPtr<WCHAR>(spec.data(), colon));
    RefPtr<QtStr> group = Str(colon < spec.size() ? SeqPtr<WCHAR>(spec.data() + colon + 1, spec.size() - colon - 1)
                                                  : SeqPtr<WCHAR>());
    const RefPtr<QtStr> path = Resolve(args.m_params->AsSeq());
    // One attribute bit covers owner and group together, so they can only be set as a pair. A half
    // the client left out is filled with the server's present value.
    if (owner->empty() || group->empty()) {
      RefPtr<QtSftpPacket> reply = Request(kSftpStat, Content(new QtSftpStat(path, kAttrOwnerGroup)));
      const QtSftpAttrs* attrs = QtSftpAttrs::Cast(reply->m_content);
      if (reply->m_type != kSftpAttrs || !attrs) return SendError(550, reply.GetRef());
      if (!(attrs->m_validAttrFlags & kAttrOwnerGroup) || !attrs->m_owner || !attrs->m_group)
        return SendReply(550, "Server did not include owner and group in file attributes");
      if (owner->empty()) owner = Str(attrs->m_owner->AsSeq());
      if (group->empty()) group = Str(attrs->m_group->AsSeq());
    }
    RefPtr<QtSftpAttrs> attrs(new QtSftpAttrs);
    attrs->m_validAttrFlags = kAttrOwnerGroup;
    attrs->m_owner = owner;
    attrs->m_group = group;
    RefPtr<QtSftpPacket> reply = Request(kSftpSetStat, Content(new QtSftpSetStat(path, attrs)));
    if (StatusCode(reply.GetRef()) == kSftpStatusOk) return SendReply(200, "File ownership altered");
    return SendError(501, reply.GetRef());
  }
  SendReply(501, "Unsupported parameter");
}

// --- data connection commands --------------------------------------------------------------------

void FtpControl::HandleStru(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No structure type specified");
  const WText w = ToLowerAscii(SplitFirstWord(line.m_params->AsSeq()).m_command->AsSeq());
  // File structure is the only one offered, so there is nothing to store; MODE treats stream mode
  // the same way.
  if (Is(w.AsSeq(), u"f")) return SendReply(200, "Structure type set to 'File'");
  SendReply(504, "Structure type not supported");
}

void FtpControl::HandleMode(const FtpLine& line) {
  if (line.m_params->empty()) return SendReply(501, "No transfer mode specified");
  const WText w = ToLowerAscii(SplitFirstWord(line.m_params->AsSeq()).m_command->AsSeq());
  if (Is(w.AsSeq(), u"s")) return SendReply(200, "Transfer mode set to 'Stream'");
  SendReply(504, "Transfer mode not supported");
}

void FtpControl::HandleType(const FtpLine& line) {
  const ParamResult r = ParseType(line.m_params->AsSeq());
  // A code of 0 means that the parameter was parsed; otherwise it is the reply code to send, and
  // the type stays unchanged. PORT, EPRT and REST use the result in the same way.
  if (r.code == 0) m_asciiType = r.value == 1;
  SendReply(r.code ? r.code : 200, r.text.AsSeq());
}

void FtpControl::HandlePort(const FtpLine& line) {
  const ParamResult r = ParsePort(line.m_params->AsSeq());
  // Only the port is taken over. The host in m_dataAddress remains the client's address from the
  // control connection, whatever the command names.
  if (r.code == 0) m_dataAddress.m_port = static_cast<uint32_t>(r.value);
  SendReply(r.code ? r.code : 200, r.text.AsSeq());
}

void FtpControl::HandleEprt(const FtpLine& line) {
  const ParamResult r = ParseEprt(line.m_params->AsSeq());
  if (r.code == 0) m_dataAddress.m_port = static_cast<uint32_t>(r.value);
  SendReply(r.code ? r.code : 200, r.text.AsSeq());
}

void FtpControl::HandleRest(const FtpLine& line) {
  const ParamResult r = ParseRest(line.m_params->AsSeq(), m_asciiType);
  // The offset waits for the RETR or STOR that must follow at once, which is why the reply is 350
  // and not 200.
  if (r.code == 0) m_restartOffset = r.value;
  SendReply(r.code ? r.code : 350, r.text.AsSeq());
}

bool FtpControl::PassiveInForce() const {
  const StrellCtlST& ctl = *GetController();
  // An ended listener may have left an error or an accepted connection in a queue. Both still
  // count, so that the next transfer picks them up instead of connecting actively.
  return ctl.IsLinked(&m_pasvListenerError) || ctl.HasInput(&m_pasvListenerError) || ctl.HasInput(&m_pasvAccepted);
}

bool FtpControl::ExitPassiveMode(const NetAddress& address, int32_t reason) {
  // When there is nothing to leave, no log entry is written and the false result tells ABOR which
  // text to send.
  if (!PassiveInForce()) return false;
  StrellCtlST& ctl = *GetController();
  // Clearing the queues as well keeps an old connection from being taken for that of a later PASV.
  // Exit reason 0 comes from ABOR, 1 from a new PASV or EPSV.
  ctl.UnlinkAndClear(&m_pasvAccepted);
  ctl.UnlinkAndClear(&m_pasvListenerError);
  RefPtr<FtpPasvExitedLog> e(new FtpPasvExitedLog);
  e->m_pasvAddress = address;
  e->m_exitReason = reason;
  Emit(e);
  return true;
}

bool FtpControl::HandlePasv(bool epsv) {
  if (TransferRunning()) return false;
  // The 227 reply has room for four address bytes only, while EPSV names just a port.
  if (!epsv && m_pasvAddress.m_kind == NetAddress::kIpv6) {
    SendReply(500, "PASV is not supported over IPv6, use EPSV instead");
    return true;
  }
  // The new listener is linked to the same two ports, so the old one must be gone first.
  ExitPassiveMode(m_pasvAddress, 1);
  StrellCtlST& ctl = *GetController();
  AutoInPort<QtListenPort> portIn(this);
  RefPtr<QtListen> listen(new QtListen);
  listen->m_socketProvider = static_cast<SocketProvider>(m_settings->m_socketProvider);
  listen->m_intf = RefPtrConst<QtStr>(new QtStr(m_pasvAddress.ToText().AsSeq()));
  listen->m_listenExclusivity = static_cast<ListenExclusivity>(m_settings->m_ftpPasvListenExclusivity);
  // The listener stays until the transfer takes its connection: a
  // connection from another address than the client's is refused there
  // and the listener keeps waiting for the client's own.
  listen->m_limit = 0;
  // The port range applies only when both its ends are set, that is, neither is 0.
  if (m_settings->m_ftpPasvStartPort && m_settings->m_ftpPasvEndPort) {
    listen->m_portRangeFirst = m_settings->m_ftpPasvStartPort;
    listen->m_portRangeLast = m_settings->m_ftpPasvEndPort;
    listen->m_port = m_settings->m_ftpPasvStartPort;
  }
  auto* listener = new StrellSocketListener;
  StrellLinks l;
  l.Add(&listener->GetErrorOutPort(), &m_pasvListenerError);
  l.Add(&listener->m_outAccepted, &m_pasvAccepted);
  l.Add(&listener->m_outPort, &portIn);
  ctl.AddComponent(OwnPtr<StrellComponent>(listener), u"listener", l, ComponentRole::Dependent);
  // The request is delivered after the links are made, so neither the port number nor an early
  // error can be missed.
  ctl.Deliver(&listener->m_in, RefPtr<Quantum>(listen.Get()));
  InPort* w[2] = {&portIn, &m_pasvListenerError};
  RefPtr<Quantum> q = ctl.WaitQuantum(w, 2);
  if (auto* error = q.DynCast<QtError>()) {
    // Leaves PassiveInForce false after the failure, so that the next transfer uses the active
    // address.
    ctl.UnlinkAndClear(&m_pasvListenerError);
    ctl.UnlinkAndClear(&m_pasvAccepted);
    RefPtr<FtpPasvEnterFailedLog> e(new FtpPasvEnterFailedLog);
    e->m_pasvAddress = m_pasvAddress;
    e->m_errorInfo.SetQtError(RefPtr<QtError>(error));
    Emit(e);
    SendReply(421, "Failed to enter passive mode");
    return true;
  }
  // The port the listener really got goes into the log, the reply and the next transfer's
  // instructions.
  m_pasvAddress.m_port = q.DynCast<QtListenPort>()->m_port;
  {
    RefPtr<FtpPasvEnteredLog> e(new FtpPasvEnteredLog);
    e->m_pasvAddress = m_pasvAddress;
    Emit(e);
  }
  // Neither text can exceed 47 characters, so the buffer does not cut them off.
  char buf[100];
  if (epsv) {
    std::snprintf(buf, sizeof buf, "Entering Extended Passive Mode (|||%u|)", unsigned(m_pasvAddress.m_port));
    SendReply(229, SeqPtr<char>(buf, std::strlen(buf)));
  } else {
    const uint32_t ip = m_pasvAddress.GetIpv4();
    // The address goes out highest byte first and the port as two bytes: 50000 becomes 195,80, as
    // 195*256 + 80 = 50000.
    std::snprintf(buf, sizeof buf, "Entering Passive Mode (%u,%u,%u,%u,%u,%u)", ip >> 24, (ip >> 16) & 255,
                  (ip >> 8) & 255, ip & 255, (m_pasvAddress.m_port >> 8) & 255, m_pasvAddress.m_port & 255);
    SendReply(227, SeqPtr<char>(buf, std::strlen(buf)));
  }
  return true;
}

bool FtpControl::HandleTransfer(SeqPtr<WCHAR> word, const FtpLine& line) {
  using Instr = StrellFtpBridgeTransferInstr;
  if (TransferRunning()) return false;
  try {
    RefPtr<Instr> instr(new Instr);
    // Type, offset and address are copied into the instructions, so a TYPE or PORT handled during
    // the transfer affects only the next one.
    instr->m_offset = m_restartOffset;
    instr->m_ascii = m_asciiType;
    instr->m_passive = PassiveInForce();
    instr->m_address = instr->m_passive ? m_pasvAddress : m_dataAddress;
    const char* mode = m_asciiType ? "ASCII" : "BINARY";
    const char* operation = "list";
    const SeqPtr<WCHAR> p = line.m_params->AsSeq();
    if (Is(word, u"nlst") || Is(word, u"list")) {
      instr->m_cmd = Is(word, u"nlst") ? Instr::Nlst : Instr::List;
      // The directory and the name pattern. A first word of options
      // ("-la") is dropped when the whole text names nothing.
      RefPtr<QtStr> dir;
      WText pattern;
      SeqPtr<WCHAR> a = p;
      const FtpLine options = SplitFirstWord(p);
      // The first pass takes the whole text as a path, the second what follows a leading option
      // word. For "-la *.txt" nothing has the full name, so the second pass lists by the pattern
      // *.txt. For "-la" alone it has an empty text and lists the current directory.
      for (int pass = 0; pass < 2; ++pass) {
        dir.Reset();
        pattern = WText();
        if (a.empty()) {
          dir = m_currentDir;
          break;
        }
        const RefPtr<QtStr> resolved = Resolve(a);
        // Ends up just behind the last slash. For /a/b.txt it is 3, so the parent is /a and the
        // last part b.txt; for /b it is 1 and the parent is "/".
        uint64_t slash = resolved->size();
        while (slash > 0 && resolved->AsSeq()[slash - 1] != u'/') --slash;
        const RefPtr<QtStr> parent =
            Str(slash <= 1 ? SeqPtr<WCHAR>(u"/") : SeqPtr<WCHAR>(resolved->data(), slash - 1));
        const SeqPtr<WCHAR> last(resolved->data() + slash, resolved->size() - slash);
        RefPtr<QtSftpPacket> st = Request(kSftpStat, Content(new QtSftpStat(resolved, 0)));
        const QtSftpAttrs* attrs = QtSftpAttrs::Cast(st->m_content);
        if (st->m_type == kSftpAttrs && attrs) {
          if (static_cast<uint32_t>(attrs->m_type) == kSftpTypeDirectory) {
            dir = resolved;
          } else {
            // A single file is listed through its directory, with its name as the pattern.
            dir = parent;
            pattern = WText(last);
          }
          break;
        }
        bool wildcard = false;
        for (uint64_t i = 0; i < last.size(); ++i)
          if (last[i] == u'*' || last[i] == u'?') wildcard = true;
        bool optionWord = false;
        if (pass == 0 && a[0] == u'-') {
          optionWord = true;
          for (uint64_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == u'/') optionWord = false;
        }
        bool found = false;
        if (wildcard && !optionWord) {
          dir = parent;
          pattern = WText(last);
          // A pattern is accepted only if its directory exists; otherwise a text beginning with a
          // dash gets its second pass.
          RefPtr<QtSftpPacket> ds = Request(kSftpStat, Content(new QtSftpStat(parent, 0)));
          found = ds->m_type == kSftpAttrs;
        }
        if (found) break;
        if (pass == 0 && a[0] == u'-') {
          a = options.m_params->AsSeq();
          continue;
        }
        // Nothing was found, but dir is still set, so that the open request below fails and its
        // status gives the client the reason. Every way out of the loop leaves dir set.
        if (!wildcard) {
          dir = resolved;
          pattern = WText();
        }
        break;
      }
      // Opened before the 150 reply, so a missing directory is answered with 550 and no data
      // connection is tried.
      RefPtr<QtSftpPacket> reply = Request(kSftpOpenDir, Content(new QtSftpOpenDir(dir)));
      const QtSftpHandle* handle = QtSftpHandle::Cast(reply->m_content);
      if (reply->m_type != kSftpHandle || !handle)
        throw FtpReply(MakeSftpErrorReply(550, StatusOf(reply.GetRef()), "Directory could not be opened, SFTP server sent "));
      instr->m_handle = handle->m_handle;
      instr->m_dirPath = dir;
      instr->m_pattern = pattern;
    } else {
      uint32_t access = 0, flags = 0;
      if (Is(word, u"retr")) {
        instr->m_cmd = Instr::Retr;
        operation = "retrieval";
        access = 0x1;
        flags = 0x2;
      } else if (Is(word, u"stor")) {
        instr->m_cmd = Instr::Stor;
        operation = "storage";
        access = 0x2;
        // After REST the upload continues at m_restartOffset, so the file is opened with other
        // flags than for an upload from the start.
        flags = m_restartOffset ? 0x3 : 0x1;
      } else if (Is(word, u"appe")) {
        instr->m_cmd = Instr::Appe;
        operation = "append";
        access = 0x86;
        flags = 0xB;
      } else {
        // Dispatch passes on only the five words handled here. This catches a word added there but
        // not here.
        throw FtpReply(502, "Command not implemented");
      }
      if (p.empty()) throw FtpReply(501, "No file specified");
      if (m_asciiType && m_setup->m_sftpVersion >= 4) flags |= 0x20;
      RefPtr<QtSftpPacket> reply = Request(
          kSftpOpen, Content(new QtSftpOpen(Resolve(p), access, flags, RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
      const QtSftpHandle* handle = QtSftpHandle::Cast(reply->m_content);
      if (reply->m_type != kSftpHandle || !handle) {
        NText prefix("File could not be opened for ");
        prefix.append(operation);
        prefix.append(", SFTP server sent ");
        throw FtpReply(MakeSftpErrorReply(550, StatusOf(reply.GetRef()), prefix.AsSeq()));
      }
      instr->m_handle = handle->m_handle;
      if (instr->m_cmd == Instr::Appe) {
        // Stands for "size unknown" and is replaced when the server reports the size. The restart
        // offset plays no part, as Dispatch cleared it for APPE.
        instr->m_offset = ~uint64_t(0);
        RefPtr<QtSftpPacket> st = Request(kSftpFStat, Content(new QtSftpFStat(instr->m_handle, kAttrSize)));
        const QtSftpAttrs* attrs = QtSftpAttrs::Cast(st->m_content);
        if (st->m_type == kSftpAttrs && attrs && (attrs->m_validAttrFlags & kAttrSize)) instr->m_offset = attrs->m_size;
      }
    }
    NText text("Opening ");
    text.append(mode);
    text.append(" mode data connection for file ");
    text.append(operation);
    // Sent before the transfer is started, so it comes ahead of whatever the transfer itself
    // writes to the control connection.
    SendReply(150, text.AsSeq());
    StartTransfer(instr);
  } catch (const FtpReply& reply) {
    SendReply(reply.m_reply);
  }
  // A transfer uses up the offset even when it failed to start. A held command returned earlier
  // and keeps it.
  m_restartOffset = 0;
  return true;
}

void FtpControl::StartTransfer(const RefPtr<StrellFtpBridgeTransferInstr>& instr) {
  StrellCtlST& ctl = *GetController();
  auto* t = new FtpTransfer(*this, instr);
  {
    StrellLinks l;
    // This link makes TransferRunning true, so it is set up together with the component.
    l.Add(&t->GetErrorOutPort(), &m_transferError);
    l.Add(&m_transferAbort, &t->m_abort);
    ctl.AddComponent(OwnPtr<StrellComponent>(t), u"ftpTransfer", l, ComponentRole::Dependent);
  }
  // Replies of the transfer leave through the control's own port and so reach the client over the
  // same writer.
  ctl.LinkOutPort(&t->m_ctrlOut, &m_ctrlOut);
  ctl.LinkOutPort(&t->m_sftpRequests, &m_transferSftpRequests);
  ctl.LinkOutPort(&t->m_replyPorts, &m_transferReplyPorts);
  if (instr->m_passive) {
    InPort* accepted = &t->m_accepted;
    InPort* openError = &t->m_openError;
    // Hands the listener's connection and error ports over to the transfer, which hears from the
    // listener in place of this control from now on.
    ctl.ReplaceInPort(&m_pasvAccepted, &accepted, 1);
    ctl.ReplaceInPort(&m_pasvListenerError, &openError, 1);
    return;
  }
  auto* connector = new StrellSocketConnector;
  {
    StrellLinks l;
    // A failed connect reaches the same port of the transfer as a failed listener, so it sees both
    // modes alike.
    l.Add(&connector->GetErrorOutPort(), &t->m_openError);
    l.Add(&connector->m_outSocket, &t->m_socket);
    ctl.AddComponent(OwnPtr<StrellComponent>(connector), u"connector", l, ComponentRole::Dependent);
  }
  RefPtr<QtConnect> connect(new QtConnect);
  connect->m_socketProvider = static_cast<SocketProvider>(m_settings->m_socketProvider);
  connect->m_host = RefPtrConst<QtStr>(new QtStr(m_dataAddress.ToText().AsSeq()));
  connect->m_port = static_cast<uint16_t>(m_dataAddress.m_port);
  connect->m_tcpNoDelay = false;
  if (!m_settings->m_ftpPortInterface.empty())
    connect->m_intfList = RefPtrConst<QtStr>(new QtStr(m_settings->m_ftpPortInterface.AsSeq()));
  // Delivered last, once the connector's links to the transfer exist, so that its socket or error
  // has somewhere to go.
  ctl.Deliver(&connector->m_in, RefPtr<Quantum>(connect.Get()));
}
