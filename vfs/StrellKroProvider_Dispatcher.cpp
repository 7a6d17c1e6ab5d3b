/*
 * Picks one typed handler per request from the request's type, and itself refuses the types that
 * match no case, sending a log record first and the status after it. Each case returns as soon as
 * its handler does, so the code below the switch runs only for an unmatched type. Nothing is kept
 * here between requests.
 */
#include "vfs/StrellKroProvider_Dispatcher.h"

#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"

// Only the read and write handlers receive the batch and index: if HandleRead answers the reads at
// 3, 4 and 5 together, it leaves index at 5. The other handlers get just their own request and
// cannot move index.
void StrellKroProvider_Dispatcher::HandleRequest(const RefPtrConst<QtKroRequest>& request,
                                                 const QtVect<QtKroRequest>& batch, uint64_t& index) {
  switch (request->m_type) {
    case KroRequestType::Open: return HandleOpen(request);
    case KroRequestType::Close: return HandleClose(request);
    case KroRequestType::Read: return HandleRead(request, batch, index);
    case KroRequestType::Write: return HandleWrite(request, batch, index);
    // Paired types share a handler that gets no extra flag, so it must tell them apart from the
    // request itself.
    case KroRequestType::FStat:
    case KroRequestType::Stat: return HandleStat(request);
    case KroRequestType::SetStat:
    case KroRequestType::FSetStat: return HandleSetStat(request);
    case KroRequestType::OpenDir: return HandleOpenDir(request);
    case KroRequestType::ReadDir: return HandleReadDir(request);
    case KroRequestType::Remove: return HandleRemove(request);
    case KroRequestType::MkDir: return HandleMkDir(request);
    case KroRequestType::RmDir: return HandleRmDir(request);
    case KroRequestType::RealPath: return HandleRealPath(request);
    case KroRequestType::Rename: return HandleRename(request);
    case KroRequestType::ReadLink: return HandleReadLink(request);
    case KroRequestType::Link: return HandleLink(request);
    case KroRequestType::Block: return HandleBlock(request);
    case KroRequestType::Unblock: return HandleUnblock(request);
    case KroRequestType::TextSeek: return HandleTextSeek(request);
    case KroRequestType::CheckFileHandle:
    case KroRequestType::CheckFileName: return HandleCheckFile(request);
    case KroRequestType::SpaceAvail: return HandleSpaceAvail(request);
    case KroRequestType::FileCopy: return HandleFileCopy(request);
    case KroRequestType::DataCopy: return HandleDataCopy(request);
    case KroRequestType::NativePath: return HandleNativePath(request);
    case KroRequestType::FSync: return HandleFSync(request);
    case KroRequestType::Statvfs:
    case KroRequestType::FStatvfs: return HandleStatvfs(request);
    // A new request type without a case still compiles and is refused at run time.
    default: break;
  }
  AnswerUnsupported(request.GetRef());
}

void StrellKroProvider_Dispatcher::AnswerUnsupported(const QtKroRequest& request) {
  // One constant feeds both record and status, so the two agree.
  const uint32_t unsupported = static_cast<uint32_t>(KroStatusCode::OpUnsupported);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure), 6);
  log.AddParameters();
  log.AddRequestType(static_cast<uint32_t>(request.m_type));
  log.AddStatusCode(unsupported);
  log.AddResultText(KroProviderTexts::kUnsupportedRequest);
  SendLog(request, log);
  SendStatus(request, unsupported);
}
