/*
 * Hands SFTP operations from a caller's thread to the SFTP client on the connection thread, and
 * records the channel and version events that come back. Send puts an operation in the queue of
 * the shared exchange and sets its event; requests already sent sit in InFlight under their id
 * until a reply takes them out. CallbacksImpl keeps the events under a lock of its own, and the
 * state and version getters read them under that lock. Operations are refused until the exchange
 * is marked started, and again once it is closed. Abandon completes whatever is queued or in
 * flight with status 7.
 */
#include "ssh/client/SftpClientSession.h"

#include <vector>

#include "base/TextConv.h"
#include "base/WaitForManyObjects.h"
#include "platform/Event.h"
#include "ssh/messages/QtSshChannelOpenFailure.h"
#include "sftp/SftpVendorDomain.h"
#include "sftp/messages/QtSftpWrite.h"
#include "ssh/messages/QtSshResponseFailure.h"
#include "ssh/transport/StrellSshPeer.h"

namespace SshClient {
namespace Sftp {

namespace {

// Builds the same kind of status object that a server's reply would give, so a waiter reads a
// local failure the way it reads a remote one.
RefPtr<QtSftpStatus> LocalStatus(uint32_t code, SeqPtr<WCHAR> message) {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(code);
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(message));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
  return s;
}

// Completes an operation with a status made up here; failures are
// swallowed, since this runs while things are torn down.
void CompleteWith(Op& op, const RefPtr<QtSftpStatus>& status) {
  try {
    // The reply has to be in place before the signal, because a waiter may read it as soon as it
    // wakes.
    op.SetStatusReply(status);
    op.Signal();
  } catch (...) {
  }
}

}  // namespace

void Session::CompleteLost(Op& op, SeqPtr<WCHAR> text) { CompleteWith(op, LocalStatus(7, text)); }

// --- exchange, requests in flight and callbacks ----------------------------------

Session::Exchange::Exchange() : m_event(QtHandle::Create(CreateManualResetEventOrThrow())) {}
Session::Exchange::~Exchange() = default;

// The exchange gets a plain pointer that does not keep this object alive, so the destructor has to
// take it out again.
Session::InFlight::InFlight(const RefPtr<Exchange>& exchange) : m_exchange(exchange) {
  CsLock lock(m_exchange->m_lock);
  m_exchange->m_inFlight = this;
}

Session::InFlight::~InFlight() {
  try {
    {
      // CloseExchange holds this lock while it uses the map, so the destructor waits here until
      // that is done, and no later call can find the map. The pointer is cleared only if it is
      // still this object's, since a newer map may have replaced it.
      CsLock lock(m_exchange->m_lock);
      if (m_exchange->m_inFlight == this) m_exchange->m_inFlight = nullptr;
    }
    CsLock lock(m_lock);
    for (auto& [id, sent] : m_ops)
      if (sent.op) CompleteLost(sent.op.GetRef(), u"StrellSftpClient: SFTP channel has closed");
    m_ops.clear();
  } catch (...) {
  }
}

// An id must not be used again while its request still waits: the map keeps the first entry, and
// the second operation is not entered.
void Session::InFlight::Add(uint32_t id, const RefPtr<Op>& op) {
  const uint64_t number = m_sent++;
  if (!m_ops.emplace(id, Sent{op, number}).second) return;
  uint64_t data = 0;
  // Only a WRITE with data counts; for a null operation or another request the size stays 0.
  if (const QtSftpWrite* w = op ? QtSftpWrite::Cast(op->GetRequest()) : nullptr; w && w->m_data)
    data = w->m_data->GetData().size();
  m_waiting.emplace(number, data);
  NoteOldest();
}

void Session::InFlight::NoteOldest() {
  // Relaxed order is enough, as the number is read by itself and guards no other data.
  m_exchange->m_oldestDataBytes.store(m_waiting.empty() ? 0 : m_waiting.begin()->second, std::memory_order_relaxed);
}

// With requests 0, 1 and 2 waiting, a reply to 1 gives oldest = false and leaves 0 and 2. A reply
// to 0 then gives true, and 2 becomes the oldest. An unknown id returns null and changes nothing.
RefPtr<Op> Session::InFlight::Take(uint32_t id, bool& oldest) {
  oldest = false;
  auto it = m_ops.find(id);
  if (it == m_ops.end()) return RefPtr<Op>();
  RefPtr<Op> op = std::move(it->second.op);
  const uint64_t number = it->second.number;
  m_ops.erase(it);
  // Has to be asked before the number is erased, or the first entry would already be the next
  // request's.
  oldest = !m_waiting.empty() && m_waiting.begin()->first == number;
  m_waiting.erase(number);
  NoteOldest();
  return op;
}

void Session::InFlight::TakeAll(std::vector<RefPtr<Op>>& ops) {
  // Appends to the caller's list without clearing it. The counter m_sent runs on, so numbers stay
  // unique.
  for (auto& [id, sent] : m_ops) ops.push_back(sent.op);
  m_ops.clear();
  m_waiting.clear();
  NoteOldest();
}

Session::CallbacksImpl::CallbacksImpl(Session* session)
    : m_session(session), m_event(QtHandle::Create(CreateOpEventOrThrow())) {}

Session::CallbacksImpl::~CallbacksImpl() = default;

// The state is the latest event and not the highest: a close after an EOF moves it from 8 to 9.
// The caller holds m_lock, so OnStateChange runs under it too.
void Session::CallbacksImpl::Record(int32_t state) {
  m_state = state;
  SetEventOrThrow(m_event->Get());
  if (m_session) m_session->OnStateChange(state);
}

void Session::CallbacksImpl::OnChannelOpened() {
  CsLock lock(m_lock);
  m_opened = true;
  Record(1);
}

void Session::CallbacksImpl::OnChannelOpenFailed(const RefPtr<QtSshChannelOpenFailure>& failure) {
  CsLock lock(m_lock);
  m_openFailed = true;
  // Stored before Record, so that the details are there when OnStateChange runs.
  m_errorInfo.SetChannelOpenFailure(failure);
  Record(6);
}

void Session::CallbacksImpl::OnRequestAccepted() {
  CsLock lock(m_lock);
  m_requestAccepted = true;
  Record(2);
}

void Session::CallbacksImpl::OnRequestFailed(const RefPtr<QtSshResponseFailure>& failure) {
  CsLock lock(m_lock);
  m_requestFailed = true;
  m_errorInfo.SetStdErr(failure ? failure->m_channelStdErr : RefPtrConst<QtBytes>());
  Record(7);
}

void Session::CallbacksImpl::OnChannelEof(const RefPtrConst<QtBytes>& stdErr) {
  CsLock lock(m_lock);
  m_eof = true;
  m_errorInfo.SetStdErr(stdErr);
  Record(8);
}

void Session::CallbacksImpl::OnChannelClosed(const RefPtrConst<QtBytes>& stdErr) {
  CsLock lock(m_lock);
  m_channelClosed = true;
  m_errorInfo.SetStdErr(stdErr);
  Record(9);
}

void Session::CallbacksImpl::OnStarted(const RefPtr<QtBytes>& bytes) {
  CsLock lock(m_lock);
  m_startedData = bytes;
  Record(3);
}

// Does the work of Record by hand, because the version has to be read between the new state and
// the event. The server's text is fetched under the exchange lock, taken inside the callbacks lock
// as the lock order allows.
void Session::CallbacksImpl::OnVersion(const RefPtr<QtSftpVersion>& version) {
  CsLock lock(m_lock);
  m_state = 4;
  // A reply that cannot be read leaves state 4 without an event; the SFTP
  // client's end then reports OnEnded.
  OnSftpVersion(version, m_session ? m_session->GetServerVersionText() : RefPtr<QtStr>());
  SetEventOrThrow(m_event->Get());
  if (m_session) m_session->OnStateChange(4);
}

void Session::CallbacksImpl::OnEnded() {
  CsLock lock(m_lock);
  // This also makes a second call do nothing, as the first one left the state at 5.
  if (m_state >= 5) return;  // a failure state recorded before stays
  Record(5);
}

// --- session ------------------------------------------------------------------------

Session::Session() : m_exchange(new Exchange), m_callbacks(new CallbacksImpl(this)) {}

Session::~Session() {
  {
    // Waits for a callback that is running. The SFTP client may hold the callbacks object longer
    // than the session lives, and later events then find a null pointer.
    CsLock lock(m_callbacks->m_lock);
    m_callbacks->m_session = nullptr;
  }
  {
    CsLock lock(m_exchange->m_lock);
    m_exchange->m_stop = true;
    SetEvent(m_exchange->m_event->Get());
  }
}

// An override runs under the callbacks lock on the thread that delivers the event, so it must not
// wait for another event.
void Session::OnStateChange(int32_t) {}

void Session::CloseExchange(Exchange& x, std::vector<RefPtr<Op>>& ops) {
  CsLock lock(x.m_lock);
  // Set under the lock that Send checks it under, so nothing can enter the queue after it has been
  // emptied below.
  x.m_closed = true;
  x.m_stop = true;
  SetEvent(x.m_event->Get());
  for (RefPtr<Op>& op : x.m_queue) ops.push_back(op);
  x.m_queue.clear();
  if (InFlight* f = x.m_inFlight) {
    CsLock mapLock(f->m_lock);
    f->TakeAll(ops);
  }
}

RefPtr<QtSftpStatus> Session::Abandon(SeqPtr<WCHAR> text) {
  const RefPtr<QtSftpStatus> status = LocalStatus(7, text);
  std::vector<RefPtr<Op>> ops;
  // A second call finds the queue empty, and Send refuses whatever comes later. All operations
  // taken here share the one status object.
  CloseExchange(m_exchange.GetRef(), ops);
  // Signalled after the locks are released, as the client does.
  for (RefPtr<Op>& op : ops)
    if (op) CompleteWith(op.GetRef(), status);
  return status;
}

void Session::Start(const RefPtr<Starter>& starter, const RefPtr<QtStr>& command, uint32_t flags) {
  starter.GetRef().StartSession(m_exchange, RefPtr<Callbacks>(m_callbacks.Get()), command, flags);
}

void Session::Send(const RefPtr<Op>& op) {
  Op& o = op.GetRef();
  // The old reply and signal must go before the operation is queued; afterwards the new reply can
  // come at any moment and would be wiped out.
  o.ClearReply();
  o.Reset();
  bool refused = false, wake = false;
  {
    CsLock lock(m_exchange->m_lock);
    if (!m_exchange->m_started || m_exchange->m_closed) {
      refused = true;
      // Looked at first, so an exchange closed before it ever started still answers 6.
      if (!m_exchange->m_started)
        o.SetStatusReply(LocalStatus(6, u"SftpClient: SFTP channel has not yet been started"));
      else
        o.SetStatusReply(LocalStatus(7, u"SftpClient: SFTP channel has closed"));
    } else {
      m_exchange->m_queue.push_back(op);
      // Only the step from empty to one entry needs a wake: of three sends in a row with no drain
      // between, the first sets the event.
      wake = m_exchange->m_queue.size() == 1;
    }
  }
  // The event is set outside the lock, so that the SFTP client does not
  // wake into a lock still held. It takes the queue and resets the event
  // under the lock: an entry is either taken by a drain after the push or
  // followed by this set, so none is left behind (at worst it wakes once
  // to an empty queue).
  if (wake) SetEventOrThrow(m_exchange->m_event->Get());
  if (refused) o.Signal();
}

// Stops at the first close still waiting. With done, done, waiting, done, the first two go and the
// last stays until the third completes.
void Session::PurgePendingCloses() {
  uint64_t done = 0;
  while (done < m_pendingCloses.size() && IsSignaledT(m_pendingCloses[done]->GetEventHandle())) ++done;
  if (done) m_pendingCloses.erase(0, done);
}

RefPtr<DoneEvent<Sftp::Close>> Session::PostClose(const RefPtr<QtSftpClose>& request) {
  RefPtr<DoneEvent<Sftp::Close>> op(new DoneEvent<Sftp::Close>(request));
  // Sent before the close lock is taken, so the locks inside Send never nest in it. A refused
  // close is already signalled and goes with a later purge.
  Send(RefPtr<Op>(op.Get()));
  CsLock lock(m_closeLock);
  PurgePendingCloses();
  m_pendingCloses.push_back(op.Get());
  return op;
}

RefPtr<QtHandle> Session::Close(const RefPtr<QtSftpClose>& request) { return PostClose(request)->GetEvent(); }

void Session::SendClose(const RefPtr<QtSftpClose>& request) { PostClose(request); }

void Session::GetPendingCloseHandles(RefPtrVect<QtHandle>& out) {
  out.clear();
  CsLock lock(m_closeLock);
  PurgePendingCloses();
  // A close that completed behind an older, waiting one is still listed, so some of these events
  // may be set already.
  for (uint64_t i = 0; i < m_pendingCloses.size(); ++i) out.push_back(m_pendingCloses[i]->GetEvent().Get());
}

int32_t Session::GetState(bool resetEvent) {
  CsLock lock(m_callbacks->m_lock);
  // Reset under the lock that Record sets it under, so a change after this call sets it again and
  // is not lost.
  if (resetEvent) ResetEventOrThrow(m_callbacks->m_event->Get());
  return m_callbacks->m_state;
}

ErrorInfo Session::GetErrorInfo() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_errorInfo;
}

bool Session::HasOpenFailed() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_openFailed;
}

bool Session::HasRequestFailed() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_requestFailed;
}

bool Session::HasEof() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_eof;
}

bool Session::HasClosed() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_channelClosed;
}

RefPtr<QtSftpVersion> Session::GetVersionInfo() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_versionPacket;
}

int32_t Session::GetVersion() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_sftpVersion;
}

basic_ncstring<WCHAR> Session::GetNewline() const {
  basic_ncstring<char> newline;
  {
    CsLock lock(m_callbacks->m_lock);
    newline = m_callbacks->m_newline;
  }
  // Newline bytes are ASCII control characters; each byte is one unit.
  basic_ncstring<WCHAR> out;
  // The step through unsigned char prevents sign extension where char is signed: 0x85 becomes
  // 0x0085 and not 0xFF85.
  for (uint64_t i = 0; i < newline.size(); ++i) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(newline[i])));
  return out;
}

RefPtr<Supported2> Session::GetSupported2() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_supported2;
}

bool Session::HasExtension(SeqPtr<char> name) const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->SftpSessionInfo::HasExtension(name);
}

bool Session::SupportsPosixRename() const { return HasExtension("posix-rename@openssh.com"); }

// Meaningful only once VERSION has come: a version below 0 turns into a large unsigned number and
// counts as 6 or later.
uint32_t Session::GetRenameFlags() const { return static_cast<uint32_t>(GetVersion()) >= 6 ? 7u : 0u; }

uint32_t Session::GetRenameMethod() const {
  // Bit 0 is set from version 6 on, so such a server gets the rename with flags even if it offers
  // posix-rename as well.
  if (GetRenameFlags() & 1) return 1;
  return SupportsPosixRename() ? 2 : 0;
}

uint32_t Session::GetSupportedAttrFlags(bool* version3OrLower) const {
  RefPtr<Supported2> s2;
  uint32_t v;
  {
    CsLock lock(m_callbacks->m_lock);
    v = static_cast<uint32_t>(m_callbacks->m_sftpVersion);
    s2 = m_callbacks->m_supported2;
  }
  if (version3OrLower) *version3OrLower = v <= 3;
  // The mask grows with the version: 0x8000002F up to 3, 0x800001FF for 4, 0x800003FF for 5 and
  // 0x8000FFFF from 6 on. The server's own mask can only take flags away.
  uint32_t mask = 0x8000002F;
  if (v >= 4) mask = 0x800001FF;
  if (v >= 5) mask |= 0x200;
  if (v >= 6) mask |= 0xFC00;
  if (s2) mask &= s2->supportedAttributeMask;
  return mask;
}

uint32_t Session::FilterAttrFlags(uint32_t requested, uint32_t* dropped) const {
  bool low = false;
  const uint32_t supported = GetSupportedAttrFlags(&low);
  // On version 3 with the full mask, a request of 0x0D holds 0x08 without 0x20, so it shrinks to
  // 0x05 and 0x08 is reported as dropped.
  uint32_t result = requested & supported;
  // Version 3 sets the access and modification times only together.
  if (low && (result & 0x38) != (supported & 0x38)) result &= ~0x38u;
  if (dropped) *dropped |= requested & ~result;
  // Flag 0x100 stays only beside one of 0x38 or 0x8000: 0x104 becomes 0x004, while 0x108 is kept.
  // This comes after the dropped flags are noted, so its removal is not reported.
  if ((result & 0x8138) == 0x100) result &= ~0x100u;
  return result;
}

uint32_t Session::GetIoBlockSize() const {
  CsLock lock(m_callbacks->m_lock);
  return m_callbacks->m_ioSize;
}

void Session::ApplyLimits(uint64_t maxRead, uint64_t maxWrite) {
  CsLock lock(m_callbacks->m_lock);
  m_callbacks->SftpSessionInfo::ApplyLimits(maxRead, maxWrite);
}

RefPtr<QtStr> Session::GetServerVersionText() const {
  CsLock lock(m_exchange->m_lock);
  return m_exchange->m_serverVersionText;
}

// Do not call this from OnStateChange: that runs under the callbacks lock, while here the quirk
// lock comes first, and two threads could block each other.
bool Session::HasQuirk(int32_t quirk) {
  CsLock lock(m_quirkLock);
  const auto it = m_quirkCache.find(quirk);
  if (it != m_quirkCache.end()) return it->second;
  bool known = false;
  const bool answer = DetectQuirk(quirk, known);
  // An answer given before the server identified itself is not kept: the
  // identification may still come.
  if (known) m_quirkCache[quirk] = answer;
  return answer;
}

bool Session::DetectQuirk(int32_t quirk, bool& known) const {
  const RefPtr<QtStr> text = GetServerVersionText();
  known = static_cast<bool>(text);
  if (!text) return false;
  const StrellSsh::PeerSoftware peer = StrellSsh::IdentifyPeer(text);
  switch (quirk) {
    case 0:
      return StrellSsh::IsOpenSshLike(peer);
    case 1:
      return StrellSsh::IsOldModSftp(peer);
    case 2: {
      if (peer.m_product != StrellSsh::kProductTarvaneServer) return false;
      // The attributes extension is known only once the VERSION came.
      {
        // Before VERSION the answer is provisional and is worked out again on the next call. If
        // VERSION comes between this check and the next one, the answer is merely not kept.
        CsLock lock(m_callbacks->m_lock);
        if (m_callbacks->m_sftpVersion < 0) known = false;
      }
      return !HasExtension(SftpVendorExtensionNameUtf8("attrs").AsSeq());
    }
    case 3:
      return StrellSsh::IsWingFtpServer(peer);
    case 5:
      return StrellSsh::IsGxsSshd(peer);
    // Numbers without a case, such as 4, give false, and that answer is kept once the server's
    // text is known.
    default:
      return false;
  }
}

}  // namespace Sftp
}  // namespace SshClient
