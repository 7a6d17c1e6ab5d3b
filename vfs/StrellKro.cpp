#include "vfs/StrellKro.h"

#include <atomic>
#include <typeinfo>

#include "framework/StrellCtlST.h"
#include "link/KroLogEvents.h"
#include "vfs/KroCarriedPort.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroStatus.h"

void StrellKro::SendResponse(const QtKroRequest& request, const RefPtr<QtKroResponse>& response) {
  PutThroughCarried(*this, request.m_outResponse.GetRef(), response);
  OnAnswered(request);
}

namespace {

// Whether a level keeps the records of a code: asked for several records
// of every request, about the same few codes again and again. The answer
// depends on nothing but the three values, so the last answers are kept in
// a small table, one slot per code. A slot is one word (code, level and
// origin, answer), read and written whole, so that any thread may use it.
bool MayBeKept(bool internal, uint32_t code, SubsysLogLevel kept) {
  constexpr uint32_t kSlots = 32;
  static std::atomic<uint64_t> slots[kSlots];
  const uint64_t key = ((static_cast<uint64_t>(kept) << 1) | (internal ? 1u : 0u)) + 1;  // 0: empty slot
  const uint64_t tag = (static_cast<uint64_t>(code) << 32) | (key << 1);
  std::atomic<uint64_t>& slot = slots[(code / 1000 + code % 1000 * 3 + key * 7) % kSlots];
  const uint64_t seen = slot.load(std::memory_order_relaxed);
  if ((seen & ~uint64_t(1)) == tag) return (seen & 1) != 0;
  const bool answer = KroLogMayBeKept(internal, code, kept);
  slot.store(tag | (answer ? 1u : 0u), std::memory_order_relaxed);
  return answer;
}

}  // namespace

bool KroLogWanted(const QtOutPort<QtKroLog>* port, bool internal, uint32_t code, bool lookupMiss) {
  if (!port) return false;
  // Asked once or twice per request: a type comparison instead of a cast
  // search (nothing derives from KroLogPort).
  if (typeid(*port) != typeid(KroLogPort)) return true;
  const SubsysLogLevel kept = static_cast<const KroLogPort*>(port)->Kept();
  // The few records whose status decides are answered without the table.
  if (lookupMiss) return KroLogMayBeKept(internal, code, kept, true);
  return MayBeKept(internal, code, kept);
}

HANDLE KroSessionDroppedEvent(const QtOutPort<QtKroLog>* port) {
  if (!port || typeid(*port) != typeid(KroLogPort)) return nullptr;
  return static_cast<const KroLogPort*>(port)->DroppedEvent();
}

HANDLE KroSessionInputEndedEvent(const QtOutPort<QtKroLog>* port) {
  if (!port || typeid(*port) != typeid(KroLogPort)) return nullptr;
  return static_cast<const KroLogPort*>(port)->InputEndedEvent();
}

bool StrellKro::LogWanted(const QtKroRequest& request, uint32_t code) {
  return KroLogWanted(request.m_outLog.Get(), request.m_internal, code);
}

void StrellKro::SendLog(const RefPtr<QtOutPort<QtKroLog>>& logPort, bool internal, const KroLog& log) {
  const uint32_t code = log.Code();
  if (!KroLogWanted(logPort.Get(), internal, code)) return;
  // A failed lookup's status says whether it found nothing: such a record
  // is kept only with every operation (sshfs looks up every name before it
  // makes it).
  if (KroLogMayBeLookupMiss(code) && !KroLogWanted(logPort.Get(), internal, code, KroLogItemsAreLookupMiss(log, code)))
    return;
  PutThroughCarried(*this, logPort.GetRef(), log.MakeQuantum(internal));
}

void StrellKro::SendLog(const QtKroRequest& request, const KroLog& log) {
  SendLog(request.m_outLog, request.m_internal, log);
}

void StrellKro::SendTyped(const QtKroRequest& request, KroResponseType type, RefPtrConst<QuantumS> content) {
  SendResponse(request, RefPtr<QtKroResponse>(new QtKroResponse(request.m_id, type, std::move(content))));
}

void StrellKro::SendStatusResponse(const QtKroRequest& r, const RefPtrConst<QtKroStatus>& c) {
  SendTyped(r, KroResponseType::Status, c);
}
void StrellKro::SendHandleResponse(const QtKroRequest& r, const RefPtrConst<QtKroHandle>& c) {
  SendTyped(r, KroResponseType::Handle, c);
}
void StrellKro::SendDataResponse(const QtKroRequest& r, const RefPtrConst<QtKroData>& c) {
  SendTyped(r, KroResponseType::Data, c);
}
void StrellKro::SendNamesResponse(const QtKroRequest& r, const RefPtrConst<QtKroNames>& c) {
  SendTyped(r, KroResponseType::Names, c);
}
void StrellKro::SendAttrsResponse(const QtKroRequest& r, const RefPtrConst<QtKroAttrs>& c) {
  SendTyped(r, KroResponseType::Attrs, c);
}
void StrellKro::SendNameResponse(const QtKroRequest& r, const RefPtrConst<QtKroName>& c) {
  SendTyped(r, KroResponseType::Name, c);
}
void StrellKro::SendWinPathReply(const QtKroRequest& r, const RefPtrConst<QtKroWinPathReply>& c) {
  SendTyped(r, KroResponseType::WinPathReply, c);
}
void StrellKro::SendCheckFileReply(const QtKroRequest& r, const RefPtrConst<QtKroCheckFileReply>& c) {
  SendTyped(r, KroResponseType::CheckFileReply, c);
}
void StrellKro::SendSpaceAvailReply(const QtKroRequest& r, const RefPtrConst<QtKroSpaceAvailReply>& c) {
  SendTyped(r, KroResponseType::SpaceAvailReply, c);
}
void StrellKro::SendStatvfsReply(const QtKroRequest& r, const RefPtrConst<QtKroStatvfsReply>& c) {
  SendTyped(r, KroResponseType::StatvfsReply, c);
}

void StrellKro::SendStatus(const QtKroRequest& request, uint32_t code) {
  SendStatusResponse(request, KroStatusFromCode(code));
}

void StrellKro::SendStatusWithText(const QtKroRequest& request, uint32_t code, SeqPtr<WCHAR> message,
                                   RefPtrConst<QtStr> languageTag) {
  SendStatusResponse(request, KroStatusWithText(code, message, std::move(languageTag)));
}
