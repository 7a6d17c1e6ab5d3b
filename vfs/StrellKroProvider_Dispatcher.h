// StrellKroProvider_Dispatcher: a provider base that serves requests one at
// a time, calling one of 25 typed handlers by request type. A type without
// a handler gets an OtherFailure record and status 8 (OpUnsupported).
#pragma once

#include "vfs/StrellKroProvider.h"

class StrellKroProvider_Dispatcher : public StrellKroProvider {
 protected:
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;

  virtual void HandleOpen(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleClose(const RefPtrConst<QtKroRequest>& request) = 0;
  // Read and write may answer the requests after their own in the batch.
  virtual void HandleRead(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                          uint64_t& index) = 0;
  virtual void HandleWrite(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                           uint64_t& index) = 0;
  virtual void HandleStat(const RefPtrConst<QtKroRequest>& request) = 0;     // FStat, Stat
  virtual void HandleSetStat(const RefPtrConst<QtKroRequest>& request) = 0;  // SetStat, FSetStat
  virtual void HandleOpenDir(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleReadDir(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleRemove(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleMkDir(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleRmDir(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleRealPath(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleRename(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleReadLink(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleLink(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleBlock(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleUnblock(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleTextSeek(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleCheckFile(const RefPtrConst<QtKroRequest>& request) = 0;  // by handle, by name
  virtual void HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleFileCopy(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleDataCopy(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleNativePath(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleFSync(const RefPtrConst<QtKroRequest>& request) = 0;
  virtual void HandleStatvfs(const RefPtrConst<QtKroRequest>& request) = 0;  // Statvfs, FStatvfs
};
