// Byte-range locks, fsync, the copies left to emulation, volume queries and
// the real path.
#include "base/FileQueries.h"
#include "base/PathSyntax.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroUnblock.h"
#include "platform/DeviceControl.h"
#include "platform/DiskFile.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/VolumeSpace.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace {

using W = SeqPtr<WCHAR>;
// Logs and replies take the status as a plain 32-bit number, so the enum is cast in this one
// place.
constexpr uint32_t S(KroStatusCode c) { return static_cast<uint32_t>(c); }

}  // namespace

// --- locks ------------------------------------------------------------------------------------

void StrellKroWin::HandleBlock(const RefPtrConst<QtKroRequest>& request) {
  // Takes a byte-range lock that is either granted at once or refused; it does not queue behind
  // another holder. A refusal, like a system error, is logged and then thrown as a status, and Ok
  // is sent only once the lock is held.
  const QtKroRequest& req = request.GetRef();
  FsFile* file = ExtractObject(req, 1)->AsFile();
  const QtKroBlock* b = KroCast<QtKroBlock>(req);
  // Builds the record for each outcome of the request, so a bad-flags failure, a system failure
  // and a success all show the same path, offset, length and flags. The status argument is ignored
  // for BlockSuccess, which is why the success call can pass 0.
  auto record = [&](uint32_t code, uint32_t status) {
    OwnPtr<KroLog> log(new KroLog(*this, code, 10));
    log->AddParameters();
    log->AddPath(file->m_winPath->AsSeq());
    log->AddOffset(b->m_offset);
    log->AddLength(b->m_length);
    log->AddBlockFlags(b->m_flags);
    if (code != static_cast<uint32_t>(KroLogCode::BlockSuccess)) log->AddStatusCode(status);
    return log;
  };
  // At least one of the two bits must be set. 0x80 asks for an exclusive lock and 0x40 alone for a
  // shared one; with both set, 0x80 wins below. Flags of 0x01, for example, are refused before the
  // file is touched.
  if (!(b->m_flags & (0x40 | 0x80))) {
    const uint32_t status = S(KroStatusCode::InvalidParameter);
    OwnPtr<KroLog> log = record(static_cast<uint32_t>(KroLogCode::BlockFailure), status);
    log->AddResultText(u"The specified block flags are invalid.");
    SendLog(req, *log);
    ThrowKroStatusWithText(status, u"The specified block flags are invalid.");
  }
  try {
    // LockFileEx has no offset parameter: it reads the start of the range from the OVERLAPPED, so
    // the offset must be set up before the call.
    NewOverlappedIo(file->m_hFile.Get(), b->m_offset);
    SyncIoGuard guard(*this);
    // Without LOCKFILE_FAIL_IMMEDIATELY the request would wait for as long as another holder keeps
    // the range.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | ((b->m_flags & 0x80) ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    // The 64-bit length goes in as two halves, low first: 0x100000010 becomes 0x10 and 1.
    if (!LockFileEx(file->m_hFile.Get(), flags, 0, static_cast<DWORD>(b->m_length),
                    static_cast<DWORD>(b->m_length >> 32), SynchronousOverlapped())) {
      // The error is read before any other call can replace it. ERROR_IO_PENDING is no failure:
      // the request was accepted and its outcome comes later, so it is waited for here and the
      // request stays synchronous for its client.
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) throw WinApiError(u"LockFileEx()", e);
      WaitOverlappedT();
    }
  } catch (const SystemError& e) {
    // A range already locked by someone else is an expected answer and gets a status of its own,
    // so a client can tell it from a real fault. The error class is compared along with the code,
    // because the same number in another class need not mean a lock violation.
    const uint32_t status = e.GetErrCls() == 2 && e.GetCode() == ERROR_LOCK_VIOLATION
                                ? S(KroStatusCode::ByteRangeLockRefused)
                                : MapError(e);
    OwnPtr<KroLog> log = record(static_cast<uint32_t>(KroLogCode::BlockFailure), status);
    log->AddResultError(e);
    SendLog(req, *log);
    // Thrown from inside the handler, so this try block does not catch it again. The failure has
    // to be logged before this, as nothing after it runs.
    ThrowKroStatus(ErrorStatus(status, e));
  }
  // Kept outside the try block, so that an error while logging or replying is not reported as a
  // refused lock.
  SendLog(req, *record(static_cast<uint32_t>(KroLogCode::BlockSuccess), 0));
  SendStatus(req, S(KroStatusCode::Ok));
}

// Releases a range taken through HandleBlock, with the same overlapped steps. The system wants the
// exact range that was locked: after locks on 0-99 and 100-199, one unlock of 0-199 matches
// neither and fails.
void StrellKroWin::HandleUnblock(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  FsFile* file = ExtractObject(req, 1)->AsFile();
  const QtKroUnblock* u = KroCast<QtKroUnblock>(req);
  // Unlike the record in HandleBlock this one takes no status; the failure branch adds it itself.
  auto record = [&](uint32_t code) {
    OwnPtr<KroLog> log(new KroLog(*this, code, 10));
    log->AddParameters();
    log->AddPath(file->m_winPath->AsSeq());
    log->AddOffset(u->m_offset);
    log->AddLength(u->m_length);
    return log;
  };
  try {
    NewOverlappedIo(file->m_hFile.Get(), u->m_offset);
    SyncIoGuard guard(*this);
    if (!UnlockFileEx(file->m_hFile.Get(), 0, static_cast<DWORD>(u->m_length), static_cast<DWORD>(u->m_length >> 32),
                      SynchronousOverlapped())) {
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) throw WinApiError(u"UnlockFileEx()", e);
      WaitOverlappedT();
    }
  } catch (const SystemError& e) {
    // ERROR_NOT_LOCKED means that no lock has exactly this offset and length. It gets its own
    // status, and other errors go through the general mapping.
    const uint32_t status = e.GetErrCls() == 2 && e.GetCode() == ERROR_NOT_LOCKED
                                ? S(KroStatusCode::NoMatchingByteRangeLock)
                                : MapError(e);
    OwnPtr<KroLog> log = record(static_cast<uint32_t>(KroLogCode::UnblockFailure));
    log->AddStatusCode(status);
    log->AddResultError(e);
    SendLog(req, *log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  SendLog(req, *record(static_cast<uint32_t>(KroLogCode::UnblockSuccess)));
  SendStatus(req, S(KroStatusCode::Ok));
}

// --- fsync and copies -----------------------------------------------------------------------------

void StrellKroWin::HandleFSync(const RefPtrConst<QtKroRequest>& request) {
  // Flushes in two stages, first the bridge's buffers into the file, then the system's cache to
  // the disk. The order matters: bytes that left the bridge after FlushFileBuffers would not be
  // covered by it. A failure in either stage is logged and thrown, so Ok means both succeeded.
  const QtKroRequest& req = request.GetRef();
  FsFile* file = ExtractObject(req, 1)->AsFile();
  // Bytes the bridge still holds go to the file first: an fsync promises
  // that everything written so far is on the disk.
  if (file->m_bridgeFile.Valid()) {
    uint32_t flags = 0;
    const AsyncResult r = BufIoBridge::Instance().Bridge_FlushFile(file->m_bridgeFile, flags);
    if (!r.Ok()) {
      // The bridge returns its failure as a value, so it is turned into a WinApiError here to
      // share the mapping and logging of the other errors. When it gives no text, the name of the
      // call stands in.
      const WinApiError e(r.text ? W(r.text) : W(u"BufIoBridge::Bridge_FlushFile"), r.code);
      const uint32_t status = MapError(e);
      KroLog log(*this, static_cast<uint32_t>(KroLogCode::FSyncFailure), 6);
      log.AddParameters();
      log.AddPath(file->m_winPath->AsSeq());
      log.AddStatusCode(status);
      log.AddResultError(e);
      SendLog(req, log);
      ThrowKroStatus(ErrorStatus(status, e));
    }
  }
  // Runs with or without a bridge file, since data written straight to the handle can still sit in
  // the system's cache.
  if (!FlushFileBuffers(file->m_hFile.Get())) {
    const WinApiError e(u"FlushFileBuffers()", GetLastError());
    const uint32_t status = MapError(e);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::FSyncFailure), 6);
    log.AddParameters();
    log.AddPath(file->m_winPath->AsSeq());
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(req, log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::FSyncSuccess), 3);
  log.AddParameters();
  log.AddPath(file->m_winPath->AsSeq());
  SendLog(req, log);
  SendStatus(req, S(KroStatusCode::Ok));
}

// Does no copying: a request that gets past ExtractPaths is answered OpUnsupported. The two
// Windows paths are not used afterwards. The status is sent as a normal reply, not thrown.
void StrellKroWin::HandleFileCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  ncwstring src, dst;
  ExtractPaths(req, src, dst);
  const uint32_t status = S(KroStatusCode::OpUnsupported);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(req), req, status, 1);
  log->AddResult(status);
  SendLog(req, *log);
  SendStatus(req, status);
}

// Tells a well-formed request from a bad one, though neither copies anything. Two valid file
// handles get OpUnsupported as a reply; otherwise InvalidHandle is thrown, with a log text that
// says which handle is at fault.
void StrellKroWin::HandleDataCopy(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  const QtKroDataCopy* c = KroCast<QtKroDataCopy>(req);
  // A missing handle, an unknown one and one that belongs to a directory or the drive view all
  // count as invalid, because only an open file passes AsFile.
  auto isFile = [&](const RefPtrConst<QtBytes>& h) {
    FsObj* o = h ? FindFsObj(h->GetData()) : nullptr;
    return o && o->AsFile();
  };
  // If the cast gave null, both flags are false and the text below blames both handles.
  const bool readOk = c && isFile(c->m_readHandle);
  const bool writeOk = c && isFile(c->m_writeHandle);
  if (readOk && writeOk) {
    const uint32_t status = S(KroStatusCode::OpUnsupported);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(req), req, status, 1);
    log->AddResult(status);
    SendLog(req, *log);
    SendStatus(req, status);
    return;
  }
  const uint32_t status = S(KroStatusCode::InvalidHandle);
  OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(req), req, status, 1);
  log->AddResultText(readOk ? W(u"The write handle is invalid.")
                            : (writeOk ? W(u"The read handle is invalid.") : W(u"The read and write handles are invalid.")));
  SendLog(req, *log);
  ThrowKroStatus(status);
}

// --- volumes --------------------------------------------------------------------------------------

plat::DiskFree StrellKroWin::GetDiskSpace(HANDLE h, plat::VolumeStatus* volume) {
  plat::DiskFree f;
  // volume may be null when only the space figures are wanted, as HandleSpaceAvail does;
  // HandleStatvfs passes a structure to get the volume's file counts, id and flags as well.
  if (!plat::GetVolumeSpaceByHandle(h, &f, volume)) throw WinApiError(u"GetVolumeSpaceByHandle()", GetLastError());
  return f;
}

// The returned handle belongs to the caller, who has to close it; both callers here put it in an
// AutoHandle at once. Failure is thrown, not returned.
HANDLE StrellKroWin::OpenForVolumeT(SeqPtr<WCHAR> winPath) const {
  // No path: the top of the drive view, which answers for the system's
  // drive.
  ncwstring L;
  if (winPath.empty()) {
    const ncwstring win = GetWindowsDirectoryT();
    // Keeps the first three characters, the drive's root: "C:\Windows" gives "C:\". The size check
    // keeps a shorter string from being read past its end.
    L = ToLongPathChecked(W(win.c_str(), win.size() >= 3 ? 3 : win.size()));
  } else {
    L = ToLongPathChecked(winPath);
  }
  // Opened as every other path request opens its path (beneath the
  // mount's root, links followed only while they stay beneath it), with
  // no access to the data: the figures are then asked of this handle.
  return CreateFileOpenExistingOrThrow(L.AsSeq(), FILE_FLAG_BACKUP_SEMANTICS, 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// Returns the file system's feature flags. The handle may be of any file or directory on the
// volume, so no root path has to be worked out as in GetVolumeInfoByPath.
uint32_t StrellKroWin::GetVolumeInfoByHandle(HANDLE h) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    throw WinApiError(u"GetVolumeInformationByHandleW()", GetLastError());
  return flags;
}

// Turning compression off is the same control code with COMPRESSION_FORMAT_NONE. No OVERLAPPED is
// passed, so the handle must be one opened for synchronous I/O.
void StrellKroWin::SetCompressionT(HANDLE h, bool on) {
  WORD format = on ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr))
    throw WinApiError(u"DeviceIoControl()", GetLastError());
}

// With no input buffer this control code sets the sparse attribute, so this method can only turn
// it on. As in SetCompressionT, the handle must be a synchronous one.
void StrellKroWin::SetSparseT(HANDLE h) {
  DWORD returned = 0;
  if (!DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
    throw WinApiError(u"DeviceIoControl()", GetLastError());
}

// GetVolumeInformationW accepts only the root of a volume, so the path is first cut back to its
// mount point. That also gives the right volume for a path below a folder where another volume is
// mounted.
uint32_t StrellKroWin::GetVolumeInfoByPath(SeqPtr<WCHAR> longPath) const {
  const ncwstring root = GetVolumePathNameT(longPath);
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    throw WinApiError(u"GetVolumeInformationW()", GetLastError());
  return flags;
}

namespace {

// The flags of a statvfs reply: a volume mounted read-only, one that
// ignores set-user-ID and set-group-ID bits.
constexpr uint64_t kStatvfsReadOnly = 0x1;
constexpr uint64_t kStatvfsNoSetId = 0x2;

}  // namespace

// Answers with byte counts, where HandleStatvfs answers with block counts. The figures are asked
// of a handle opened for the path, and an empty path means the system's drive.
void StrellKroWin::HandleSpaceAvail(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  ncwstring winPath;
  ExtractPath(req, winPath);
  plat::DiskFree d;
  try {
    AutoHandle h(OpenForVolumeT(winPath.AsSeq()));
    d = GetDiskSpace(h.Get(), nullptr);
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::SpaceAvailFailure), 6);
    log.AddParameters();
    log.AddPath(WinPathForLog(winPath.AsSeq()));
    log.AddStatusCode(status);
    log.AddResultError(e);
    SendLog(req, log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  // For example, 8 sectors of 512 bytes give 4096. The value is only reported, not divided by, so
  // it needs no fallback for zero as in HandleStatvfs.
  const uint32_t cluster = d.sectorsPerCluster * d.bytesPerSector;
  RefPtr<QtKroSpaceAvailReply> reply(new QtKroSpaceAvailReply);
  reply->m_bytesOnDevice = d.totalBytes;
  reply->m_unusedBytesOnDevice = d.totalFreeBytes;
  // Only the unused part of the user's share is known here, so the total stays 0. That unused part
  // can be smaller than the volume's free space when a quota applies.
  reply->m_bytesAvailableToUser = 0;
  reply->m_unusedBytesAvailableToUser = d.availableToCaller;
  reply->m_bytesPerAllocationUnit = cluster;
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::SpaceAvailSuccess), 6);
  log.AddParameters();
  log.AddPath(WinPathForLog(winPath.AsSeq()));
  log.AddNum(u"bytesOnDevice", d.totalBytes, 0);
  log.AddNum(u"unusedBytesOnDevice", d.totalFreeBytes, 0);
  log.AddNum(u"unusedBytesAvailableToUser", d.availableToCaller, 0);
  SendLog(req, log);
  SendSpaceAvailReply(req, RefPtrConst<QtKroSpaceAvailReply>(reply));
}

// Serves both the request by path and the one by open handle. They differ in where the volume is
// found and how the log is begun; the figures and the reply are shared.
void StrellKroWin::HandleStatvfs(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  ncwstring winPath;
  FsHandle* handle = nullptr;
  if (req.m_type == KroRequestType::FStatvfs) {
    FsObj* obj = ExtractObject(req, 0);
    winPath.assign(obj->m_winPath->AsSeq());
    handle = obj->AsHandle();
    // An object without a handle is allowed only when its path is empty, which is how OpenDir
    // stores the drive view. It then falls through to the path branch below and answers for the
    // system's drive.
    KRO_ENSURE_TEXT(winPath.empty() || handle != nullptr, "winPath->empty() || fsHandle != nullptr",
                    "StrellKroWin::HandleStatvfs");
  } else {
    ExtractPath(req, winPath);
  }
  plat::DiskFree d;
  plat::VolumeStatus volume;
  try {
    // An open file answers for its own volume, even after a rename; a path
    // is opened beneath the mount's root first. Either way the volume's own
    // file counts, id, flags and name length come with its space: a Linux
    // volume has them, so none is made up.
    if (handle) {
      d = GetDiskSpace(handle->m_hFile.Get(), &volume);
    } else {
      // The handle is needed only for the query and closes at the end of this block, also when
      // GetDiskSpace throws.
      AutoHandle h(OpenForVolumeT(winPath.AsSeq()));
      d = GetDiskSpace(h.Get(), &volume);
    }
  } catch (const SystemError& e) {
    const uint32_t status = MapError(e);
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(*this, ExtractRequestPaths(req), req, status, 2);
    log->AddResultError(e);
    SendLog(req, *log);
    ThrowKroStatus(ErrorStatus(status, e));
  }
  // A volume that reports no cluster size is counted in bytes.
  uint64_t cluster = static_cast<uint64_t>(d.sectorsPerCluster) * d.bytesPerSector;
  // Also keeps the divisions below from dividing by zero.
  if (cluster == 0) cluster = 1;
  RefPtr<QtKroStatvfsReply> reply(new QtKroStatvfsReply);
  reply->m_bsize = cluster;
  reply->m_frsize = cluster;
  // Division rounds down, so a part of a block is not counted: 10000 bytes at 4096 a block give 2.
  reply->m_blocks = d.totalBytes / cluster;
  reply->m_bfree = d.totalFreeBytes / cluster;
  reply->m_bavail = d.availableToCaller / cluster;
  reply->m_files = volume.files;
  reply->m_ffree = volume.freeFiles;
  reply->m_favail = volume.availableFiles;
  reply->m_fsid = volume.id;
  reply->m_flag = (volume.readOnly ? kStatvfsReadOnly : 0) | (volume.noSetId ? kStatvfsNoSetId : 0);
  reply->m_namemax = volume.nameMax;
  // By name the path is logged as Stat and OpenDir log theirs: the Windows
  // path, which the log shows as the full virtual path (the request's own
  // path is relative to the mount).
  OwnPtr<KroLog> log;
  if (req.m_type == KroRequestType::FStatvfs) {
    log = KroLog::ForRequestSuccess(*this, ExtractRequestPaths(req), req, 5);
  } else {
    log.Reset(new KroLog(*this, KroLogCodeOfRequest(req), 6));
    log->AddParameters();
  }
  log->AddPath(WinPathForLog(winPath.AsSeq()));
  log->AddNum(u"blockSize", reply->m_bsize, 0);
  log->AddNum(u"totalBlocks", reply->m_blocks, 0);
  log->AddNum(u"freeBlocks", reply->m_bfree, 0);
  log->AddNum(u"availBlocks", reply->m_bavail, 0);
  SendLog(req, *log);
  SendStatvfsReply(req, RefPtrConst<QtKroStatvfsReply>(reply));
}

// --- real path ------------------------------------------------------------------------------------------

void StrellKroWin::HandleRealPath(const RefPtrConst<QtKroRequest>& request) {
  // The control byte decides what a failed look at the path means. With 1 the path is not looked
  // at; with 3 it must exist, and a failure is thrown; with other values attributes are added when
  // they can be had, and a failure is passed over.
  const QtKroRequest& req = request.GetRef();
  const QtKroRealPath* rp = KroCast<QtKroRealPath>(req);
  RefPtrConst<QtStr> path = rp->m_originalPath;
  ncwstring winPath;
  const int r = KroToWinPath(path, winPath, KroPathKind::Any);
  const unsigned char control = static_cast<unsigned char>(rp->m_controlByte);
  bool withStat = false;
  if (control == 3) {
    if (r != kPathValid) {
      ncwstring ignored;
      ExtractPath(req, ignored);  // reports the path problem and throws
    }
    withStat = true;
  } else if (control != 1) {
    // A path with no valid Windows form is not an error here: it is still answered by name,
    // without a look at the disk.
    withStat = r == kPathValid;
  }
  RefPtrConst<QtKroAttrs> attrs;
  if (withStat) {
    // An empty Windows path is the top of the drive view, which is no folder on a disk, so its
    // attributes are made up instead of read.
    if (winPath.empty()) {
      attrs = DriveViewAttrs();
    } else {
      try {
        // What a STAT of the path answers (its final link followed).
        attrs = StatOfPath(winPath.AsSeq(), true, true);
      } catch (const SystemError& e) {
        if (control == 3) {
          const uint32_t status = MapError(e);
          KroLog log(*this, static_cast<uint32_t>(KroLogCode::RealPathFailure), 8);
          log.AddParameters();
          log.AddPath(WinPathForLog(winPath.AsSeq()));
          log.AddControlByte(control);
          log.AddHow(u"WithStat");
          log.AddStatusCode(status);
          log.AddResultError(e);
          SendLog(req, log);
          ThrowKroStatus(ErrorStatus(status, e));
        }
        // Cleared so that the log does not claim a STAT that failed. attrs is still null at this
        // point.
        withStat = false;
      }
    }
  }
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::RealPathSuccess), 5);
  log.AddParameters();
  log.AddPath(WinPathForLog(winPath.AsSeq()));
  log.AddControlByte(control);
  if (withStat) log.AddHow(u"WithStat");
  SendLog(req, log);
  // The client gets the virtual path, not the Windows one. When nothing was read, an empty
  // attributes object takes the place of the null pointer, so the reply has one in each case.
  SendNameResponse(req, RefPtrConst<QtKroName>(new QtKroName(path, attrs ? attrs : RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
}
