// Handlers of the second file set that have not landed yet: each answers
// with an OtherFailure record and status 8 (OpUnsupported), as the
// dispatcher does for a type without a handler. A topic file that lands
// removes its handlers from here.
#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

void Unsupported(StrellKroWin& w, const QtKroRequest& request) {
  const uint32_t unsupported = static_cast<uint32_t>(KroStatusCode::OpUnsupported);
  KroLog log(w, static_cast<uint32_t>(KroLogCode::OtherFailure), 6);
  log.AddParameters();
  log.AddRequestType(static_cast<uint32_t>(request.m_type));
  log.AddStatusCode(unsupported);
  log.AddResultText(KroProviderTexts::kUnsupportedRequest);
  w.SendLog(request, log);
  w.SendStatus(request, unsupported);
}

}  // namespace

#define KRO_WIN_PENDING(Name) \
  void StrellKroWin::Name(const RefPtrConst<QtKroRequest>& request) { Unsupported(*this, request.GetRef()); }
KRO_WIN_PENDING(HandleStat)
KRO_WIN_PENDING(HandleSetStat)
KRO_WIN_PENDING(HandleOpenDir)
KRO_WIN_PENDING(HandleReadDir)
KRO_WIN_PENDING(HandleRemove)
KRO_WIN_PENDING(HandleMkDir)
KRO_WIN_PENDING(HandleRmDir)
KRO_WIN_PENDING(HandleRename)
KRO_WIN_PENDING(HandleReadLink)
KRO_WIN_PENDING(HandleLink)
KRO_WIN_PENDING(HandleTextSeek)
KRO_WIN_PENDING(HandleCheckFile)
KRO_WIN_PENDING(HandleNativePath)
#undef KRO_WIN_PENDING
