// The front end's set-up, initialisation, run order and final phase.
#include "server/StrellKroServer.h"

#include "base/Ensure.h"
#include "base/WException.h"
#include "crypto/Xe.h"
#include "framework/StrellCtlST.h"
#include "framework/StrellLink.h"
#include "fsproto/QtKroInit.h"
#include "platform/Environment.h"
#include "sftp/codec/SftpAttrsCodec.h"
#include "server/KroScpSession.h"
#include "server/KroSftpAttrs.h"
#include "ssh/transport/StrellSshPeer.h"
#include "vfs/KroLogPort.h"

namespace {

// A domain name as the extension names may carry it: letters, digits,
// '-' and '.', at most 253 characters.
bool IsDomainName(SeqPtr<WCHAR> s) {
  if (s.empty() || s.size() > 253) return false;
  for (uint64_t i = 0; i < s.size(); ++i) {
    const WCHAR c = s[i];
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                    c == u'-' || c == u'.';
    if (!ok) return false;
  }
  return true;
}

// The vendor extensions' domain from the environment, when it holds one.
void ApplyMakerDomain() {
  WCHAR buf[256];
  const DWORD n = GetEnvironmentVariableW(StrellKroServer::kMakerDomainVariable, buf, 256);
  if (n > 0 && n < 256 && IsDomainName(SeqPtr<WCHAR>(buf, n))) SetSftpVendorDomain(SeqPtr<WCHAR>(buf, n));
}

// The records the server keeps, from the environment.
SubsysLogLevel KeptLevelFromEnvironment() {
  WCHAR buf[16];
  const DWORD n = GetEnvironmentVariableW(StrellKroServer::kLogLevelVariable, buf, 16);
  return n > 0 && n < 16 ? StrellKroServer::KeptLevel(SeqPtr<WCHAR>(buf, n)) : SubsysLogLevel::Operations;
}

// The in-port or out-port of the component whose quantum type is name.
InPort* FindInPort(StrellComponent& c, SeqPtr<char> name) {
  const datavect<InPort*>& ports = c.GetInPorts();
  for (uint64_t i = 0; i < ports.size(); ++i)
    if (ports[i]->GetTypeName().Equals(name)) return ports[i];
  throw WLitException(u"StrellKroServer: the file-system root lacks an in-port the front end links to");
}

OutPort* FindOutPort(StrellComponent& c, SeqPtr<char> name) {
  const datavect<OutPort*>& ports = c.GetOutPorts();
  for (uint64_t i = 0; i < ports.size(); ++i)
    if (ports[i]->GetTypeName().Equals(name)) return ports[i];
  throw WLitException(u"StrellKroServer: the file-system root lacks an out-port the front end links to");
}

}  // namespace

SftpPeerOptions SftpOptionsForPeer(const RefPtr<QtStr>& remoteVersion) {
  // Times out of range in decoded attributes always become the current time.
  SftpPeerOptions o{KroSftpProtocol::kBaseDecoderOptions, 0};
  // SYMLINK's paths in the order the common clients send them, also for a
  // client on a local pipe that has no identification.
  o.decoderOptions |= SftpClientDecoderOptions(remoteVersion ? remoteVersion->AsSeq() : SeqPtr<WCHAR>());
  const StrellSsh::PeerSoftware peer = StrellSsh::IdentifyPeer(remoteVersion);
  if (StrellSsh::IsOpenSsh(peer)) {
    o.decoderOptions |= 0x1;  // SYMLINK's paths in OpenSSH's order
    o.encoderOptions |= 0x8;  // no end-of-file flag in DATA replies
  }
  if (!StrellSsh::ClientSftpCompat(peer)) o.encoderOptions |= 0x4;  // mtime in every NAME entry
  if (StrellSsh::IsWirelibSftpXfer(peer)) o.encoderOptions |= 0x2;  // status 10 sent as 2
  return o;
}

StrellKroServer::StrellKroServer()
    : m_inRootError(this),
      m_inResponse(this),
      m_inKroLog(this),
      m_inKroUpload(this),
      m_outRequests(this),
      m_outKroEof(this),
      m_outRootCtrlEof(this) {}

StrellKroServer::~StrellKroServer() = default;

FiberStackParams StrellKroServer::GetStackParams() const {
  const bool big = m_mode == Mode::Any || m_mode == Mode::Scp;
  return FiberStackParams{4096, big ? 0x1400000u : 0x20000u, false};
}

RefPtr<Quantum> StrellKroServer::TakeQueued(InPort& port) {
  InPort* ins[] = {&port};
  return GetController()->GetQuantum(ins, 1);
}

void StrellKroServer::SetUpChildren() {
  SetUpPipes();
  UnlinkUnreadPorts();
}

void StrellKroServer::UnlinkUnreadPorts() {
  StrellCtlST* ctl = GetController();
  InPort* unread[] = {&m_inPasswdReply, &m_inWindowChange,  &m_inCtrlEvent,
                      &m_inSubsysQuillos, &m_inSubsysExecs, &m_inSubsysAgentFwd};
  ctl->UnlinkAndClear(unread, 6);
  if (m_mode != Mode::Any) {
    if (m_mode != Mode::Kro) ctl->UnlinkAndClear(&m_inSubsysKro);
    if (m_mode != Mode::Sftp) ctl->UnlinkAndClear(&m_inSubsysSftp);
    if (m_mode != Mode::Scp) ctl->UnlinkAndClear(&m_inSubsysScp);
  }
}

void StrellKroServer::Run() {
  try {
    Initialize();
    // Records are held back while the client's requests are served.
    m_holdRecords = true;
    // --- SCP hand-off: the SCP engine runs in place of the request loop.
    if (m_mode == Mode::Scp && m_scp)
      m_scp->Run();
    else
      RunRequests();
  } catch (GotoFinish&) {
  } catch (const RelayedExit&) {
    // Standard error has failed: the held records cannot go out.
    StopHoldingRecords(true);
    throw;
  } catch (...) {
    // The records held so far still go out, as far as the ports take them
    // without waiting.
    m_holdRecords = false;
    std::vector<HeldRecord> list;
    list.swap(m_heldRecords);
    for (HeldRecord& r : list) {
      try {
        if (!GetController()->TryPutQuantum(r.port, r.quantum)) break;
      } catch (...) {
        break;
      }
    }
    throw;
  }
  StopHoldingRecords(false);
  Finish();
}

void StrellKroServer::Initialize() {
  StrellCtlST* ctl = GetController();
  m_keptLevel = KeptLevelFromEnvironment();
  InPort* watched[] = {&m_inSubsysKro,  &m_inSubsysSftp, &m_inSubsysScp,   &m_inCtrlEof,    &m_inStdInEof,
                       &m_inStdErrError, &m_inCtrlError,  &m_inStdInError, &m_inStdOutError};
  InPort* errorPorts[] = {&m_inStdErrError, &m_inCtrlError, &m_inStdInError, &m_inStdOutError};
  InPort* selections[] = {&m_inSubsysKro, &m_inSubsysSftp, &m_inSubsysScp};

  RefPtr<Quantum> selection;
  while (!selection) {
    // 1. Wait for a selection, an end or an error.
    while (!ctl->HasInput(watched, 9)) {
      // A client read by the process itself may send its data and end it
      // before the server's selection arrives: its reader then ends behind
      // the end of that data, which the session takes once it begins.
      for (InPort* p : errorPorts)
        if (!ctl->IsLinked(p) && !(p == &m_inStdInError && ctl->HasInput(&m_inStdInStdEof))) throw GotoFinish();
      ctl->AddExitChild();
      ctl->WaitInPort(watched, 9);
    }
    // 2. The standard-error pipe failed: nothing can be logged any more.
    if (RefPtr<Quantum> e = Take(m_inStdErrError)) throw RelayedExit{RefPtr<QtError>(e.DynCast<QtError>())};
    if (!ctl->IsLinked(&m_inStdErrError)) throw GotoFinish();
    // 3. Errors of the other pipes go to the server.
    ReportPipeError(m_inCtrlError, u"Ctrl");
    ReportPipeError(m_inStdInError, u"StdIn");
    ReportPipeError(m_inStdOutError, u"StdOut");
    // 4. An end of either input stream ends the session before it began.
    if (ctl->HasInput(&m_inCtrlEof) || ctl->HasInput(&m_inStdInEof) || !ctl->IsLinked(&m_inCtrlError))
      throw GotoFinish();
    // 5. The first selection message.
    selection = ctl->GetQuantum(selections, 3);
  }

  RefPtr<QtNameValueTree> kroParams;
  if (QtSubsysKro* kro = selection.DynCast<QtSubsysKro>()) {
    KRO_ENSURE_TEXT(m_mode == Mode::Kro || m_mode == Mode::Any, "m_mode == Mode::Kro || m_mode == Mode::Any",
                    "StrellKroServer::Initialize");
    m_mode = Mode::Kro;
    kroParams = kro->m_kroParams;
  } else if (QtSubsysScp* scp = selection.DynCast<QtSubsysScp>()) {
    KRO_ENSURE_TEXT(m_mode == Mode::Scp || m_mode == Mode::Any, "m_mode == Mode::Scp || m_mode == Mode::Any",
                    "StrellKroServer::Initialize");
    m_mode = Mode::Scp;
    kroParams = scp->m_kroParams;
    // --- SCP hand-off: the session takes the permissions and parses the
    // command; a refused command has been reported and ends the session.
    m_scp = std::make_unique<KroScpSession>(*this);
    if (!m_scp->Start(*scp)) throw GotoFinish();
    // --- end of SCP hand-off
  } else {
    QtSubsysSftp* sftp = selection.DynCast<QtSubsysSftp>();
    KRO_ENSURE_TEXT(sftp != nullptr, "!\"unexpected selection message\"", "StrellKroServer::Initialize");
    KRO_ENSURE_TEXT(m_mode == Mode::Sftp || m_mode == Mode::Any, "m_mode == Mode::Sftp || m_mode == Mode::Any",
                    "StrellKroServer::Initialize");
    m_mode = Mode::Sftp;
    kroParams = sftp->m_kroParams;
    SetSftpDefaultPermissions(sftp->m_posixPermDir & 0xFFF, sftp->m_posixPermFile & 0xFFF);
    const SftpPeerOptions o = SftpOptionsForPeer(sftp->m_remoteVersionUnsanitized);
    m_sftp.Configure(sftp->m_limitToSftp3, static_cast<uint32_t>(sftp->m_displayTime), o.decoderOptions,
                     o.encoderOptions);
    ApplyMakerDomain();
  }

  // 7. Later selections are never read.
  ctl->UnlinkAndClear(selections, 3);

  // 8. The cryptography module (hashes for check-file and the like). A
  // missing module ends the session here, as a failed load would; loading
  // it (libcrypto's relocations and set-up, a third of a session's start)
  // waits for its first use, which most file transfers never make.
  try {
    Xe::CheckModuleFile(SeqPtr<WCHAR>(), false);
  } catch (const WException& e) {
    ReportCryptoSetupFailure(u"CryptoSetup", e);
    throw GotoFinish();
  }

  // 9 to 11. The root.
  CreateAndInitRoot(kroParams);
}

void StrellKroServer::CreateAndInitRoot(const RefPtr<QtNameValueTree>& kroParams) {
  StrellCtlST* ctl = GetController();
  m_responseReplyPort = new QtOutPort<QtKroResponse>();
  m_logReplyPort = new KroLogPort(m_keptLevel);
  StrellLinks replyLinks;
  replyLinks.Add(m_responseReplyPort.Get(), &m_inResponse);
  replyLinks.Add(m_logReplyPort.Get(), &m_inKroLog);
  ctl->AddLinks(replyLinks);

  OwnPtr<StrellComponent> root = CreateRoot();
  StrellComponent& r = *root;
  InPort* inInit = FindInPort(r, QuantumTypeIdOf<QtKroInit>());
  StrellLinks links;
  links.Add(&r.GetErrorOutPort(), &m_inRootError);
  links.Add(&m_outRequests, FindInPort(r, QuantumTypeIdOf<QtVect<QtKroRequest>>()));
  links.Add(&m_outKroEof, FindInPort(r, QuantumTypeIdOf<QtKroEof>()));
  links.Add(&m_outRootCtrlEof, FindInPort(r, QuantumTypeIdOf<QtEof>()));
  links.Add(FindOutPort(r, QuantumTypeIdOf<QtKroUpload>()), &m_inKroUpload);
  ctl->AddComponent(static_cast<OwnPtr<StrellComponent>&&>(root), SeqPtr<WCHAR>(u"kroRoot"), links,
                    ComponentRole::Dependent);

  RefPtr<QtKroInit> init(new QtKroInit());
  init->m_handlerIdx = 0;
  init->m_root = kroParams;
  init->m_outLog = m_logReplyPort;
  ctl->Deliver(inInit, init);
}

void StrellKroServer::ReportCryptoSetupFailure(SeqPtr<WCHAR> step, const WException& e) {
  SubsysLog log;
  switch (m_mode) {
    case Mode::Kro:
      log.m_code = 266576;
      log.m_suppressTo = 366857;
      break;
    case Mode::Sftp:
      log.m_code = 264273;
      log.m_suppressTo = 364821;
      break;
    default:
      log.m_code = 263266;
      log.m_suppressTo = 363818;
      break;
  }
  log.AddParameters().AddStr(u"step", step, 0);
  log.AddException(u"result", e);
  SendSubsysLog(log);
  if (m_mode == Mode::Sftp) {
    static const char kText[] = "Initialization failure. See server logs for more info.\r\n";
    RefPtr<QtBytes> bytes(new QtBytes);
    bytes->GetWritable().assign(reinterpret_cast<const unsigned char*>(kText), sizeof(kText) - 1);
    PutQuantum(m_outStdErr, RefPtr<QtSubsysStdErr>(new QtSubsysStdErr(static_cast<RefPtr<QtBytes>&&>(bytes))));
  }
  // --- SCP hand-off: an error line for the client and exit code 1.
  if (m_mode == Mode::Scp && m_scp) m_scp->ReportInitFailure();
}

void StrellKroServer::Finish() {
  StrellCtlST* ctl = GetController();
  // The output-error port stays linked (nothing on it is read any more):
  // unlinking it would orphan the standard-output multiplexer, which could
  // then end before the last replies had gone out. The stream ends with the
  // QtEof below instead.
  InPort* drop[] = {&m_inSubsysKro, &m_inSubsysSftp, &m_inSubsysScp, &m_inStdInBytes,
                    &m_inStdInStdEof, &m_inStdInEof, &m_inResponse, &m_inStdInError};
  ctl->UnlinkAndClear(drop, 8);
  if (m_mode != Mode::Scp) m_pendingBatch.Reset();
  m_responseReplyPort.Reset();
  m_logReplyPort.Reset();
  PutQuantum(m_outKroEof, RefPtr<QtKroEof>(new QtKroEof()));
  // --- SCP hand-off: the exit code goes out before the output ends.
  if (m_mode == Mode::Scp && m_scp) m_scp->SendExitCode();
  PutQuantum(m_outStdOutEof, RefPtr<QtEof>(new QtEof()));

  InPort* watched[] = {&m_inKroLog, &m_inKroUpload, &m_inRootError, &m_inStdErrError, &m_inCtrlEof, &m_inCtrlError};
  bool ctrlEndSent = false;
  auto sendCtrlEnd = [&] {
    PutQuantum(m_outRootCtrlEof, RefPtr<QtEof>(new QtEof()));
    ctrlEndSent = true;
  };
  for (;;) {
    if (!ctl->HasInput(watched, 6)) {
      if (!ctl->IsLinked(&m_inStdErrError)) return;
      if (!ctl->IsLinked(&m_inRootError)) break;
      // The put may let the root run and end: the tests above are made
      // again before the wait, which nothing would end otherwise.
      if (!ctrlEndSent && !ctl->IsLinked(&m_inCtrlError)) {
        sendCtrlEnd();
        continue;
      }
      ctl->AddExitChild();
      ctl->WaitInPort(watched, 6);
      continue;
    }
    if (RefPtr<Quantum> e = Take(m_inStdErrError)) throw RelayedExit{RefPtr<QtError>(e.DynCast<QtError>())};
    if (!ctl->IsLinked(&m_inStdErrError)) return;
    ReportPipeError(m_inCtrlError, u"Ctrl");
    // The root hears of the control stream's end once; a later end-of-stream
    // quantum is dropped so that it cannot keep the loop awake.
    if (ctl->HasInput(&m_inCtrlEof) || !ctl->IsLinked(&m_inCtrlEof)) {
      ctl->UnlinkAndClear(&m_inCtrlEof);
      if (!ctrlEndSent) sendCtrlEnd();
    }
    RelayKroLogsAndUploads();
    RelayRootErrors();
  }
  PutQuantum(m_outStdErrEof, RefPtr<QtEof>(new QtEof()));
}
