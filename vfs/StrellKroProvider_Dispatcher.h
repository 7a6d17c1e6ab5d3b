// StrellKroProvider_Dispatcher: a provider base that serves requests one at
// a time, calling one of 25 typed handlers by request type. A type without
// a handler gets an OtherFailure record and status 8 (OpUnsupported).
#pragma once

#include "vfs/StrellKroProvider.h"

// The typed handlers, declared with `head` before and `tail` after each: the
// dispatcher declares them pure, a provider that serves every kind
// overrides them all with KRO_DISPATCHER_HANDLERS(, override). Stat serves
// FStat and Stat, SetStat also FSetStat, Statvfs also FStatvfs, CheckFile
// both by handle and by name; Read and Write may answer the requests after
// their own in the batch and advance index to the last one they answered.
#define KRO_DISPATCHER_HANDLERS(head, tail)                                                              \
  head void HandleOpen(const RefPtrConst<QtKroRequest>& request) tail;                                    \
  head void HandleClose(const RefPtrConst<QtKroRequest>& request) tail;                                   \
  head void HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,       \
                       uint64_t& index) tail;                                                              \
  head void HandleWrite(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,      \
                        uint64_t& index) tail;                                                             \
  head void HandleStat(const RefPtrConst<QtKroRequest>& request) tail;                                    \
  head void HandleSetStat(const RefPtrConst<QtKroRequest>& request) tail;                                 \
  head void HandleOpenDir(const RefPtrConst<QtKroRequest>& request) tail;                                 \
  head void HandleReadDir(const RefPtrConst<QtKroRequest>& request) tail;                                 \
  head void HandleRemove(const RefPtrConst<QtKroRequest>& request) tail;                                  \
  head void HandleMkDir(const RefPtrConst<QtKroRequest>& request) tail;                                   \
  head void HandleRmDir(const RefPtrConst<QtKroRequest>& request) tail;                                   \
  head void HandleRealPath(const RefPtrConst<QtKroRequest>& request) tail;                                \
  head void HandleRename(const RefPtrConst<QtKroRequest>& request) tail;                                  \
  head void HandleReadLink(const RefPtrConst<QtKroRequest>& request) tail;                                \
  head void HandleLink(const RefPtrConst<QtKroRequest>& request) tail;                                    \
  head void HandleBlock(const RefPtrConst<QtKroRequest>& request) tail;                                   \
  head void HandleUnblock(const RefPtrConst<QtKroRequest>& request) tail;                                 \
  head void HandleTextSeek(const RefPtrConst<QtKroRequest>& request) tail;                                \
  head void HandleCheckFile(const RefPtrConst<QtKroRequest>& request) tail;                               \
  head void HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request) tail;                              \
  head void HandleFileCopy(const RefPtrConst<QtKroRequest>& request) tail;                                \
  head void HandleDataCopy(const RefPtrConst<QtKroRequest>& request) tail;                                \
  head void HandleNativePath(const RefPtrConst<QtKroRequest>& request) tail;                              \
  head void HandleFSync(const RefPtrConst<QtKroRequest>& request) tail;                                   \
  head void HandleStatvfs(const RefPtrConst<QtKroRequest>& request) tail;

class StrellKroProvider_Dispatcher : public StrellKroProvider {
 protected:
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;

  KRO_DISPATCHER_HANDLERS(virtual, = 0)

  // The answer to a request the provider does not serve: an OtherFailure
  // record and status 8 (OpUnsupported).
  void AnswerUnsupported(const QtKroRequest& request);
};
