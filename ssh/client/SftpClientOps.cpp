/*
 * Implements the shared parts of the SFTP operations: locked storage of request and reply, a pool
 * of done events, and the automatic close of an opened handle. A caller stores a request, the SFTP
 * client later stores a reply, and readers then fetch it as a counted reference, so it outlives a
 * later ClearReply. Storing a reply signals nothing; whoever completes the operation calls Signal
 * afterwards. Events move between operations through TakeOpEvent and GiveBackOpEvent under a
 * separate global lock.
 */
#include "ssh/client/SftpClientOps.h"

#include <exception>
#include <mutex>
#include <vector>

#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Output.h"
#include "ssh/client/SftpClientSession.h"

namespace SshClient {
namespace Sftp {

HANDLE CreateOpEventOrThrow() {
  const HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateEvent()", GetLastError());
  return h;
}

namespace {

// At most this many events wait for reuse; the rest are closed.
constexpr size_t kKeptOpEvents = 128;

std::mutex& OpEventsLock() {
  static std::mutex m;
  return m;
}

std::vector<RefPtr<QtHandle>>& OpEvents() {
  // Never deleted, so no static destructor releases the kept events while operations may still be
  // ending at process exit.
  static std::vector<RefPtr<QtHandle>>* events = new std::vector<RefPtr<QtHandle>>;
  return *events;
}

}  // namespace

RefPtr<QtHandle> TakeOpEvent() {
  {
    std::lock_guard<std::mutex> g(OpEventsLock());
    std::vector<RefPtr<QtHandle>>& events = OpEvents();
    if (!events.empty()) {
      RefPtr<QtHandle> e = static_cast<RefPtr<QtHandle>&&>(events.back());
      events.pop_back();
      return e;
    }
  }
  // The pool was empty; its lock is already released here, so creating an event holds up no other
  // thread.
  return QtHandle::Create(CreateOpEventOrThrow());
}

void GiveBackOpEvent(RefPtr<QtHandle>&& event) {
  RefPtr<QtHandle> e = static_cast<RefPtr<QtHandle>&&>(event);
  // Reset comes before the event enters the pool, because TakeOpEvent hands it out without
  // resetting it. One that cannot be reset is dropped.
  if (!e || !ResetEvent(e->Get())) return;
  std::lock_guard<std::mutex> g(OpEventsLock());
  std::vector<RefPtr<QtHandle>>& events = OpEvents();
  // With 128 events kept, the next stays in e, which is declared before the guard and so is
  // released after the unlock.
  if (events.size() < kKeptOpEvents) events.push_back(static_cast<RefPtr<QtHandle>&&>(e));
}

Op::~Op() = default;

void Op::StoreRequest(uint32_t type, RefPtr<QuantumS> request) {
  CsLock lock(m_lock);
  m_requestType = type;
  m_request = static_cast<RefPtr<QuantumS>&&>(request);
}

void Op::SetStatusReply(const RefPtr<QtSftpStatus>& status) { SetReply(kReplyStatus, RefPtr<QuantumS>(status)); }

void Op::SetReply(uint32_t replyType, const RefPtr<QuantumS>& reply) {
  CsLock lock(m_lock);
  m_replyType = replyType;
  m_reply = reply;
}

void Op::ClearReply() {
  CsLock lock(m_lock);
  m_replyType = 0;
  m_reply = RefPtr<QuantumS>();
}

uint32_t Op::GetReplyType() const {
  CsLock lock(m_lock);
  return m_replyType;
}

RefPtr<QuantumS> Op::GetReply() const {
  CsLock lock(m_lock);
  return m_reply;
}

bool Op::IsComplete() const {
  CsLock lock(m_lock);
  // The reply pointer decides, not the type: a null reply stored with type 101 still counts as
  // incomplete.
  return static_cast<bool>(m_reply);
}

bool ExtendedReply::HasExtendedReply() const {
  CsLock lock(m_lock);
  return m_reply && m_replyType == kReplyExtended;
}

RefPtr<QtSftpRead> Read::GetRequest() const {
  CsLock lock(m_lock);
  // Null when no request is set or it is of another class.
  return RefPtr<QtSftpRead>(dynamic_cast<QtSftpRead*>(m_request.Get()));
}

RefPtr<QtSftpMkDir> MkDir::GetRequest() const {
  CsLock lock(m_lock);
  return RefPtr<QtSftpMkDir>(dynamic_cast<QtSftpMkDir*>(m_request.Get()));
}

void Symlink::SetRequest(const RefPtr<QtSftpSymlink>& request, bool swapped) {
  CsLock lock(m_lock);
  // Set here rather than through StoreRequest, so that request and swap flag change under one
  // lock.
  m_requestType = 20;
  m_request = RefPtr<QuantumS>(request);
  m_swapped = swapped;
}

bool Symlink::PathsSwapped() const {
  CsLock lock(m_lock);
  return m_swapped;
}

void Link::SetRequest(const RefPtr<QtSftpLink>& request, bool swapped) {
  CsLock lock(m_lock);
  m_requestType = 21;
  m_request = RefPtr<QuantumS>(request);
  m_swapped = swapped;
}

bool Link::PathsSwapped() const {
  CsLock lock(m_lock);
  return m_swapped;
}

CheckFileReply::~CheckFileReply() {
  for (uint64_t i = 0; i < hashData.size(); ++i) hashData[i] = 0;
}

AutoClose::AutoClose() = default;
AutoClose::~AutoClose() = default;

AutoOpenTemplate<Open>::AutoOpenTemplate(const RefPtr<Session>& session) { m_session = session; }

AutoOpenTemplate<Open>::~AutoOpenTemplate() {
  try {
    if (m_closeIssued || !m_session) return;
    // A status reply, or none, gives null here: nothing was opened, so nothing is closed.
    const RefPtr<QtSftpHandle> handle = GetHandle();
    if (!handle) return;
    RefPtr<QtSftpClose> close(new QtSftpClose(handle->m_handle));
    m_closeIssued = true;
    m_session->SendClose(close);
  } catch (const std::exception& e) {
    // This may run on the connection thread, where an exception leaving a
    // destructor ends the process: the handle stays open on the server
    // until the channel closes.
    OutputDebugStringA("SshClient::Sftp::AutoOpenTemplate<Open>: could not post the close of an opened handle: ");
    OutputDebugStringA(e.what());
    OutputDebugStringA("\n");
  } catch (...) {
    OutputDebugStringA("SshClient::Sftp::AutoOpenTemplate<Open>: could not post the close of an opened handle\n");
  }
}

}  // namespace Sftp
}  // namespace SshClient
