// Close, clean-up and shutdown: every handle ends with its bridge
// finalised before the system handle is closed, its transfer or listing
// record, and one close record.
#include "fsproto/QtKroClose.h"
#include "platform/DiskFile.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

using W = SeqPtr<WCHAR>;
// Ends open files, folders and listings, either at a client's close or when the provider shuts
// down. HandleClose and HandleDestroy both go through EndObject, which finalises a file's bridge
// through FinishFile, closes the system handle and sends the transfer or listing record. The
// caller then logs the close and drops the object from the table. A finalisation error is carried
// back as a code instead of being thrown, so the rest of the clean-up still runs.
constexpr uint32_t S(KroStatusCode c) { return static_cast<uint32_t>(c); }

}  // namespace

// Must run while m_hFile is open. Returns the bridge's error code, or 0 if it succeeded or the
// file has no bridge, and leaves the details in the transfer statistics for the end record.
uint32_t StrellKroWin::FinishFile(FsFile& file) {
  uint32_t error = 0;
  TransferStats& ts = file.m_transferFile;
  if (file.m_bridgeFile.Valid()) {
    // The re-read counts are copied while the bridge's record is still in place, before
    // finalising.
    ts.m_reReadsRead = file.m_bridgeFile.record->reReadsRead;
    ts.m_reReadsWrite = file.m_bridgeFile.record->reReadsWrite;
    uint32_t flags = 0;
    const AsyncResult r = BufIoBridge::Instance().Bridge_FinalizeFile(file.m_bridgeFile, flags);
    if (!r.Ok()) {
      error = r.code;
      ts.m_finErrorCode = r.code;
      ts.m_finErrorOperation = r.text ? r.text : u"BufIoBridge::Bridge_FinalizeFile";
    }
  }
  int64_t size = 0;
  // Asked after finalising, so bytes written out by that step are counted. If the size cannot be
  // had, m_finalSize keeps its value and the close is not affected.
  if (TryGetFileSize(file.m_hFile.Get(), size)) ts.m_finalSize = static_cast<uint64_t>(size);
  return error;
}

// Falls back on the file information call when GetFileSizeEx fails. If both fail, the last error
// is the one from the first call, and `size` is untouched.
bool StrellKroWin::TryGetFileSize(HANDLE h, int64_t& size) {
  LARGE_INTEGER li;
  if (GetFileSizeEx(h, &li)) {
    size = li.QuadPart;
    return true;
  }
  const DWORD e = GetLastError();
  FILE_STANDARD_INFO info;
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) {
    size = info.EndOfFile.QuadPart;
    return true;
  }
  SetLastError(e);
  return false;
}

// Returns the finalisation error, which only a file can have, and sets `type` for the caller's
// close record. The object stays in the table; removing it is the caller's task.
uint32_t StrellKroWin::EndObject(FsObj& obj, KroEndedBy by, SeqPtr<WCHAR>& type) {
  uint32_t error = 0;
  type = u"Directory";
  if (FsRoot* root = obj.AsRoot()) {
    if (root->m_listStats.readDirCount)
      SendLog(obj.m_logPort, obj.m_internal,
              *KroLog::ForListingEnd(*this, WinPathForLog(obj.m_winPath->AsSeq()), root->m_listStats));
  } else if (FsDir* dir = obj.AsDir()) {
    dir->m_hFile.Reset();
    if (dir->m_listStats.readDirCount)
      SendLog(obj.m_logPort, obj.m_internal, *KroLog::ForListingEnd(*this, obj.m_winPath->AsSeq(), dir->m_listStats));
  } else if (FsFile* file = obj.AsFile()) {
    type = u"File";
    // A reference, so what FinishFile stores below also shows in the notification and the record.
    const TransferStats& ts = file->m_transferFile;
    // A file that was opened and closed without a read, a write, a creation or a resize gets no
    // transfer record.
    const bool worthRecord = ts.m_read.count || ts.m_write.count || ts.m_createdNewFile || ts.m_resizedFile;
    // The transfer-end record is built only where its receiver keeps it,
    // and the final size it shows is asked for only then.
    const bool recordKept =
        worthRecord &&
        KroLogWanted(obj.m_logPort.Get(), obj.m_internal, static_cast<uint32_t>(KroLogCode::TransferFileDone));
    // The bridge is always finalised before its handle closes, so no
    // buffered byte is lost, whatever the statistics say.
    if (file->m_bridgeFile.Valid() || recordKept) error = FinishFile(*file);
    // Closed before the clean-up below, so this object's own handle does not stand in the way of
    // deleting the file.
    file->m_hFile.Reset();
    // A client's close reports where the client listens for reports; a
    // clean-up reports in any case, and drops an upload left unfinished
    // where the setting says so.
    if (worthRecord && (obj.m_logPort || by == KroEndedBy::Cleanup)) {
      if (!obj.m_internal) NotifyTransfer(obj.m_winPath, ts, by);
      if (recordKept)
        SendLog(obj.m_logPort, obj.m_internal,
                *KroLog::ForTransferEnd(*this, KroLastingText{obj.m_winPath->AsSeq()}, ts, static_cast<uint32_t>(by)));
      // Only uploads are dropped: the file must have been created, resized or written to. One that
      // was merely read stays, as does any file the client closed itself.
      if (by == KroEndedBy::Cleanup && !obj.m_internal && m_deleteIncompleteUploads &&
          (ts.m_createdNewFile || ts.m_resizedFile || ts.m_write.totalBytes))
        DeleteIncompleteUpload(obj.m_logPort, obj.m_internal, ncwstring(obj.m_winPath->AsSeq()));
    }
  }
  return error;
}

void StrellKroWin::HandleClose(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  FsObj* obj = ExtractObject(req, 0);
  W type;
  const uint32_t error = EndObject(*obj, KroEndedBy::Client, type);
  const uint32_t code = static_cast<uint32_t>(error ? KroLogCode::CloseFailure : KroLogCode::CloseSuccess);
  if (LogWanted(req, code)) {
    KroLog log(*this, code, 6);
    log.AddParameters();
    log.AddPath(WinPathForLog(obj->m_winPath->AsSeq()));
    log.AddStr(u"type", type, 0);
    if (error) log.AddResultError(WinApiError(u"BufIoBridge::Bridge_FinalizeFile", error));
    SendLog(req, log);
  }
  // Holds a reference to the handle's bytes, since the object that owns them is being removed by
  // that very key. `obj` is not used after this.
  RefPtr<QtBytes> handle = obj->m_handle;
  RemoveFsObj(handle->GetData());
  // The handle is gone even when the client gets a failure, so closing it again cannot repeat the
  // finalisation.
  SendStatus(req, error ? S(KroStatusCode::OpUnsuccessful) : S(KroStatusCode::Ok));
}

void StrellKroWin::DeleteIncompleteUpload(const RefPtr<QtOutPort<QtKroLog>>& logPort, bool internal,
                                          const ncwstring& winPath) {
  // The file is removed by the name it has, beneath the mount's root.
  const ncwstring L = ToLongPathChecked(winPath.AsSeq());
  // Opens the entry itself, so a symbolic link at this name is removed and not its target. Sharing
  // everything lets the open succeed beside other handles that allow deletion.
  HANDLE h = CreateFileAt(L.AsSeq(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  DWORD e = 0;
  if (h == INVALID_HANDLE_VALUE) {
    e = GetLastError();
  } else {
    FILE_DISPOSITION_INFO d{TRUE};
    // The error is read before CloseHandle, which could replace it. The file disappears once its
    // last handle is closed.
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) e = GetLastError();
    CloseHandle(h);
  }
  if (e == 0) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::RemoveSuccess), 4);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddHow(u"DeleteIncompleteUpload");
    SendLog(logPort, internal, log);
    return;
  }
  const WinApiError err(u"DeleteFileW()", e);
  const uint32_t status = MapError(err);
  // A file that is already gone is the wanted result, so nothing is logged.
  if (status == S(KroStatusCode::NoSuchFile) || status == S(KroStatusCode::NoSuchPath)) return;
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::RemoveFailure), 6);
  log.AddParameters();
  log.AddPath(winPath.AsSeq());
  log.AddStatusCode(status);
  log.AddHow(u"DeleteIncompleteUpload");
  log.AddResultError(err);
  SendLog(logPort, internal, log);
}

void StrellKroWin::HandleDestroy() {
  // Pending transfers are cancelled, and those that completed are carried through, before the loop
  // closes the handles they work on.
  if (m_ioMode == IoMode::Async) {
    bool completed = false;
    CancelPendingIos(completed);
    if (completed) ContinueAsyncIos();
  }
  for (auto& [key, obj] : m_fsObjs) {
    W type;
    const uint32_t error = EndObject(*obj, KroEndedBy::Cleanup, type);
    KroLog log(*this, static_cast<uint32_t>(error ? KroLogCode::CloseFailure : KroLogCode::CloseSuccess), 8);
    log.AddParameters();
    log.AddPath(WinPathForLog(obj->m_winPath->AsSeq()));
    log.AddStr(u"type", type, 0);
    log.AddHow(u"ByCleanup");
    if (error) log.AddResultError(WinApiError(u"BufIoBridge::Bridge_FinalizeFile", error));
    // There is no request at shutdown, so the record goes to the port stored with the object.
    SendLog(obj->m_logPort, obj->m_internal, log);
  }
  // The table is emptied after the loop, because removing entries during it would disturb the
  // iteration.
  ClearFsObjs();
}
