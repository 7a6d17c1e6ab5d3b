// SetStat and FSetStat.
#include "base/FileQueries.h"
#include "base/Guards.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroSetStat.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"
#include "platform/FileSecurity.h"
#include "platform/LastError.h"
#include "vfs/KroLog.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::ApplyBits;
using krowin::SettablePart;
using krowin::W;

namespace {

// HandleSetStat uses this mask to see whether the subseconds flag stands alone among these flags;
// alone, it has no time to refine and is dropped.
constexpr uint32_t kTimeFlags = 0x8138;


// The struct starts zeroed, and a zero time in FILE_BASIC_INFO means "leave as it is", so only the
// attribute word is written. Callers may pass a whole word, since SettablePart filters it here.
void WriteAttributes(HANDLE h, uint32_t word) {
  FILE_BASIC_INFO b{};
  b.FileAttributes = SettablePart(word);
  SetFileBasicInfo(h, b);
}

}  // namespace

// Serves both request types in three stages: work out what is asked and which access it needs, get
// a handle, then apply the parts in a fixed order. Checks that can refuse an encryption,
// compression or sparse change run before the first change. The sequence is not a transaction: a
// later failure leaves earlier parts in place, and the failure record lists them. Only a read-only
// bit taken off for a resize is put back.
void StrellKroWin::HandleSetStat(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  const QtKroAttrs& attrs = ExtractAttrs(request);
  NativeTimes times;
  const bool haveTimes = NativeFileTimes(request, times);
  OwnPtr<SecurityRecord> security = BuildSecurityFromAttrs(request, false);

  const bool byHandle = request.m_type == KroRequestType::FSetStat;
  ncwstring winPath;
  FsHandle* fsHandle = nullptr;
  FsFile* fsFile = nullptr;
  uint8_t reqPathType = 0;
  if (byHandle) {
    FsObj* obj = ExtractObject(request, 0);
    winPath.assign(obj->m_winPath ? obj->m_winPath->AsSeq() : W());
    // A null fsFile on a by-handle request is later read as "this is a directory".
    fsHandle = obj->AsHandle();
    fsFile = obj->AsFile();
    // The handle is dereferenced further down, so a non-empty path must come with one. An object
    // with an empty path may lack it, because that case is refused before the handle is used.
    KRO_ENSURE_TEXT(winPath.empty() || fsHandle != nullptr, "winPath->empty() || fsHandle != nullptr",
                    "StrellKroWin::HandleSetStat");
  } else {
    ExtractPath(request, winPath);
    // 1 demands something other than a directory, 2 demands a directory, and 0 demands nothing.
    // By-handle requests keep 0, so the type check never rejects them.
    if (const auto* c = KroCast<QtKroSetStat>(request)) reqPathType = static_cast<uint8_t>(c->m_reqPathType);
  }

  const uint32_t requested = attrs.m_validAttrFlags;
  // The permission bits are the system's own here: they are applied. The
  // change time follows every change and cannot be set: asked for, it is
  // named among the ignored flags, never reported as done.
  uint32_t supported = (0x8339 & ~KroAttrFlag::CTime) | KroAttrFlag::Permissions;
  // With the mode disabled the flag stays out of the supported set, so it is logged as ignored
  // instead of failing a request that also asks for something supported.
  if (m_ownerGroup != OwnerGroupMode::Disable) supported |= KroAttrFlag::OwnerGroup;
  if (m_acl != AclMode::Disable) supported |= KroAttrFlag::Acl;
  const uint32_t ignored = requested & ~supported;
  uint32_t applicable = requested & supported;
  if ((applicable & kTimeFlags) == KroAttrFlag::Subseconds) applicable &= ~KroAttrFlag::Subseconds;
  // These record progress. The items lambda reads them by reference when a record is built, so a
  // failure record shows what had been applied up to that moment.
  uint32_t applied = 0, bitsApplied = 0, bitsNew = 0;
  bool couldNotRestore = false;

  auto items = [&](KroLog& log) {
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    if (byHandle) log.AddHow(u"ByHandle");
    log.AddAttrs(requested);
    if (ignored) log.AddAttrsIgnored(ignored);
    if (applied) log.AddAttrsApplied(applied);
    if (requested & KroAttrFlag::Size) log.AddNum(u"size", attrs.m_size, 0);
    if (bitsApplied) log.AddAttrBitsApplied(bitsApplied);
    if (bitsApplied) log.AddAttrBitsNew(bitsNew);
    if (couldNotRestore) log.AddRemarks(u"CouldNotRestoreAttrs");
  };
  // Does not come back to its caller: it logs, then throws. A statusText goes to the client as
  // given; without one, a system error is turned into a status by ErrorStatus, and otherwise the
  // bare status is thrown. resultText reaches only the log, and only when there is no error
  // object.
  auto fail = [&](uint32_t status, SeqPtr<WCHAR> resultText, const SystemError* error, SeqPtr<WCHAR> statusText) {
    KroLog log(*this, 25200, 20);
    items(log);
    log.AddStatusCode(status);
    if (error) log.AddResultError(*error);
    else log.AddResultText(resultText);
    SendLog(request, log);
    if (statusText.empty() && error) ThrowKroStatus(ErrorStatus(status, *error));
    if (statusText.empty()) ThrowKroStatus(status);
    ThrowKroStatusWithText(status, statusText);
  };

  // A request for the change time alone ends here: applicable is 0 and ignored is not. A request
  // with no flags has ignored at 0 and goes on, and one that mixes supported and unsupported flags
  // goes on with the latter only logged.
  if (applicable == 0 && !(requested & KroAttrFlag::Permissions) && ignored != 0) {
    static constexpr WCHAR kText[] = u"None of the requested attributes are supported.";
    fail(St(KroStatusCode::OpUnsuccessful), kText, nullptr, kText);
  }
  // An empty path stands for the list of drives, which has no attributes to set. It counts as a
  // directory, so a demand for a file gets the type mismatch instead of the refusal.
  if (winPath.empty()) {
    if (reqPathType == 1) fail(St(KroStatusCode::ReqPathTypeMismatch), u"", nullptr, W());
    fail(St(KroStatusCode::PermissionDenied), DrivesLimitedToReadOnly().GetDescription(), nullptr, W());
  }
  // Writes the bridge still holds must reach the file first: the size comparison and the setting
  // of times below work on the handle itself.
  if (fsFile && fsFile->m_bridgeFile.Valid()) {
    uint32_t bridgeFlags = 0;
    const AsyncResult r = BufIoBridge::Instance().Bridge_FlushFile(fsFile->m_bridgeFile, bridgeFlags);
    if (!r.Ok()) {
      const WinApiError e(r.text ? W(r.text) : W(), r.code);
      fail(St(KroStatusCode::OpUnsuccessful), W(), &e, u"Could not flush file to process this request.");
    }
  }

  // Privileges: none is ever granted here, so a SACL fails now, before
  // anything changes. A new owner or group needs none: the system decides
  // who may give a file away (its chown rules), when it is applied.
  uint32_t bits = 0, valid = 0;
  // valid says which bits the request speaks about, and bits gives their values. Without the Bits
  // flag both stay 0, which switches off the later steps that test valid.
  if (requested & KroAttrFlag::Bits) {
    bits = attrs.m_attrBits;
    valid = attrs.m_attrBitsValid;
  }
  DWORD f = 0;
  if (security) {
    if (security->m_daclPresent) f = WRITE_DAC;
    // A trial only: the privilege is enabled and released at once. A refusal is logged and thrown
    // here, before the path is opened.
    auto privilege = [&](ProcessPrivilege& p, SeqPtr<WCHAR> name) {
      if (p.Use(true)) {
        p.Free();
        return;
      }
      const WinApiError e(u"AdjustTokenPrivileges()", GetLastError());
      KroLog log(*this, 25201, u"Process privilege could not be enabled while setting file status.", 0, 20);
      items(log);
      log.AddPrivilege(name);
      log.AddStatusCode(St(KroStatusCode::PermissionDenied));
      log.AddResultError(e);
      SendLog(request, log);
      ThrowKroStatus(St(KroStatusCode::PermissionDenied));
    };
    if (security->m_saclPresent) {
      // Plain assignment loses nothing, because f can hold at most WRITE_DAC at this point.
      f = WRITE_DAC | ACCESS_SYSTEM_SECURITY;
      privilege(ProcessPrivilege::Security, u"Security");
    }
    if (security->m_owner || security->m_group) f |= WRITE_OWNER;
  }
  if (haveTimes) f |= FILE_WRITE_ATTRIBUTES;
  if (requested & KroAttrFlag::Permissions) f |= WRITE_DAC;
  if (valid) f |= FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (valid & (KroAttrBit::Encrypted | KroAttrBit::Compressed)) f |= (FILE_READ_DATA | FILE_WRITE_DATA);
  // f is the access that suits files and folders alike, while g adds write-data access for a
  // resize or for making a file sparse. They are kept apart because the folder open uses f; both
  // of those steps are skipped for a folder.
  DWORD g = f;
  if ((requested & KroAttrFlag::Size) || ((valid & KroAttrBit::Sparse) && (bits & KroAttrBit::Sparse))) g |= FILE_WRITE_DATA;

  // Owns only a handle opened here from a path. A by-handle request borrows the handle of the open
  // object, which must stay open afterwards. h is declared outside the try block so that the error
  // path can still use it.
  AutoHandle owned;
  HANDLE h = nullptr;
  bool isDir = false;
  uint32_t removed = 0;
  try {
    if (byHandle) {
      h = fsHandle->m_hFile.Get();
      isDir = !fsFile;
    } else {
      const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
      h = CreateFileAt(longPath.AsSeq(), g | FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
      // The second open is for a folder, which the first cannot open. Where
      // it finds a file, the first refusal stands: a file that another
      // writer had swapped for a link, or that refused write access, is not
      // then changed through an open without that access.
      const DWORD refused = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (h == INVALID_HANDLE_VALUE)
        h = CreateFileAt(longPath.AsSeq(), f | FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS);
      if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateFileW()", GetLastError());
      owned.Reset(h);
      isDir = IsDirectoryHandle(h);
      // Example: a resize of a file that refuses write-data access fails the first open but may
      // pass the second, which did not ask for it; the first error is then thrown. With g equal to
      // f both opens asked for the same access, so the second handle is good enough.
      if (refused && !isDir && g != f) throw WinApiError(u"CreateFileW()", refused);
    }
    // Judged on the open handle, so the object checked is the one that would be changed. Nothing
    // has been applied yet.
    if ((reqPathType == 1 && isDir) || (reqPathType == 2 && !isDir)) {
      const uint32_t status = St(KroStatusCode::ReqPathTypeMismatch);
      KroLog log(*this, 25200, 20);
      items(log);
      log.AddStatusCode(status);
      log.AddResult(status);
      SendLog(request, log);
      ThrowKroStatus(status);
    }

    bool doSize = (requested & KroAttrFlag::Size) && !isDir;
    if (doSize) {
      FILE_STANDARD_INFO st;
      GetFileStandardInfo(h, st);
      // Asking for 4096 bytes on a file that already has 4096 changes nothing: no resize is
      // reported, and Size stays out of the applied flags.
      if (static_cast<uint64_t>(st.EndOfFile.QuadPart) == attrs.m_size) doSize = false;
    }
    FILE_BASIC_INFO basic;
    GetFileBasicInfo(h, basic);
    uint32_t current = basic.FileAttributes;
    uint32_t volume = 0;
    bool volumeRead = false;
    // Reads the volume flags at most once, and only when a requested bit differs from the file's
    // present state.
    auto volumeFlags = [&] {
      if (!volumeRead) {
        volume = GetVolumeInfoByHandle(h);
        volumeRead = true;
      }
      return volume;
    };
    // A bit that already has the wanted value is dropped from valid, and a real change throws, so
    // Encrypted is never left in valid after this block.
    if (valid & KroAttrBit::Encrypted) {
      const bool want = bits & KroAttrBit::Encrypted;
      if (((current & FILE_ATTRIBUTE_ENCRYPTED) != 0) == want) valid &= ~KroAttrBit::Encrypted;
      else if (want && !(volumeFlags() & 0x20000)) throw FileEncryptionNotSupported();
      else if (!want) throw FileEncryptionNotSupported();  // nothing here is ever encrypted
    }
    if (valid & KroAttrBit::Compressed) {
      const bool want = bits & KroAttrBit::Compressed;
      if (((current & FILE_ATTRIBUTE_COMPRESSED) != 0) == want) valid &= ~KroAttrBit::Compressed;
      else if (want && !(volumeFlags() & 0x10)) throw FileCompressionNotSupported();
      if (want && (current & FILE_ATTRIBUTE_ENCRYPTED)) throw FileCompressionNotAvailable();
    }
    if (valid & KroAttrBit::Sparse) {
      // A file is never made non-sparse.
      if (isDir || !(bits & KroAttrBit::Sparse) || (current & FILE_ATTRIBUTE_SPARSE_FILE)) valid &= ~KroAttrBit::Sparse;
      else if (!(volumeFlags() & 0x40)) throw SparseFileNotSupported();
    }

    // A read-only file whose size is to change and whose read-only bit the
    // request clears: the bit goes first.
    const bool readOnlyCleared = (valid & KroAttrBit::ReadOnly) && !(bits & KroAttrBit::ReadOnly);
    // removed also tells the error path what to put back. If the request does not clear read-only,
    // the bit stays and the resize is tried with it in place.
    if ((current & FILE_ATTRIBUTE_READONLY) && doSize && readOnlyCleared) removed = FILE_ATTRIBUTE_READONLY;
    if (removed) {
      WriteAttributes(h, current & ~removed);
      current &= ~removed;
    }

    if (valid & KroAttrBit::Compressed) {
      const bool on = (bits & KroAttrBit::Compressed) != 0;
      SetCompressionT(h, on);
      applied |= KroAttrFlag::Bits;
      bitsApplied |= KroAttrBit::Compressed;
      if (on) bitsNew |= KroAttrBit::Compressed;
    }
    // Done before the resize, so a file that grows in the same request is already sparse when it
    // does.
    if (valid & KroAttrBit::Sparse) {
      SetSparseT(h);
      applied |= KroAttrFlag::Bits;
      bitsApplied |= KroAttrBit::Sparse;
      bitsNew |= KroAttrBit::Sparse;
    }

    if (doSize) {
      if (fsFile && fsFile->m_bridgeFile.Valid()) {
        uint32_t bridgeFlags = 0;
        const AsyncResult r = BufIoBridge::Instance().Bridge_SetFileSize(fsFile->m_bridgeFile, attrs.m_size, bridgeFlags);
        if (!r.Ok()) throw WinApiError(r.text ? W(r.text) : W(), r.code);
      } else {
        SetFileEndOfFileInfo(h, static_cast<int64_t>(attrs.m_size));
      }
      // An open file keeps the resize in its own transfer record. A path request has no such
      // record, so unless it is internal it makes a temporary one and sends the notification and
      // the end-of-transfer record at once.
      if (fsFile) {
        fsFile->m_transferFile.m_resizedFile = true;
      } else if (!request.m_internal) {
        TransferStats stats;
        stats.m_resizedFile = true;
        const RefPtrConst<QtStr> native(new QtStr(winPath.AsSeq()));
        NotifyTransfer(native, stats, KroEndedBy::Client);
        OwnPtr<KroLog> end = KroLog::ForTransferEnd(*this, winPath.AsSeq(), stats, 1);
        SendLog(request, *end);
      }
      applied |= KroAttrFlag::Size;
    }

    // Permission bits as chmod takes them (07777), before the attribute
    // bits: read-only is the owner's write bit, so a request that also sets
    // or clears read-only has the last word on that bit.
    if (requested & KroAttrFlag::Permissions) {
      if (!plat::SetFileMode(h, attrs.m_permissions & 07777)) throw WinApiError(u"SetFileMode()", GetLastError());
      applied |= KroAttrFlag::Permissions;
      // The mode may just have changed the read-only bit. Take mode 0444 with read-only cleared on
      // a writable file: the old word would match the wanted one, nothing would be written, and
      // the file would stay read-only.
      if (requested & KroAttrFlag::Bits) {
        FILE_BASIC_INFO now;
        GetFileBasicInfo(h, now);
        current = now.FileAttributes;
      }
    }

    if (requested & KroAttrFlag::Bits) {
      const uint32_t wanted = SettablePart(ApplyBits(current, bits, valid));
      if (wanted != SettablePart(current)) {
        WriteAttributes(h, wanted);
        applied |= KroAttrFlag::Bits;
        bitsApplied |= valid & 0x17;
        bitsNew |= bits & valid & 0x17;
      }
      removed = 0;  // the word written holds what the request keeps
    }

    if (security) {
      DWORD what = 0;
      if (security->m_owner) what |= OWNER_SECURITY_INFORMATION;
      if (security->m_group) what |= GROUP_SECURITY_INFORMATION;
      // The protected flag stops the list from inheriting entries from the parent folder, and the
      // unprotected flag lets it inherit them.
      if (security->m_daclPresent)
        what |= DACL_SECURITY_INFORMATION |
                (security->m_daclProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
      if (security->m_saclPresent)
        what |= SACL_SECURITY_INFORMATION |
                (security->m_saclProtected ? PROTECTED_SACL_SECURITY_INFORMATION : UNPROTECTED_SACL_SECURITY_INFORMATION);
      if (what) {
        // SetSecurityInfo returns its error code directly, so GetLastError is not consulted.
        if (DWORD e = SetSecurityInfo(h, SE_FILE_OBJECT, what, security->m_owner, security->m_group,
                                      static_cast<PACL>(security->m_dacl.Get()),
                                      static_cast<PACL>(security->m_sacl.Get()))) {
          const WinApiError error(u"SetSecurityInfo()", e);
          const ncwstring why = DaclRefusalText(request, *security, h, e);
          if (!why.empty()) fail(MapError(error), W(), &error, why.AsSeq());
          throw error;
        }
      }
      if (m_acl != AclMode::Disable && (requested & KroAttrFlag::Acl)) applied |= KroAttrFlag::Acl;
      if (m_ownerGroup != OwnerGroupMode::Disable && (requested & KroAttrFlag::OwnerGroup))
        applied |= KroAttrFlag::OwnerGroup;
    }

    // Times go last because the steps before them can move the file's times themselves. The zeroed
    // attribute word leaves the attributes alone.
    if (haveTimes) {
      FILE_BASIC_INFO set{};
      times.Fill(set);
      SetFileBasicInfo(h, set);
      applied |= requested & (KroAttrFlag::CreateTime | KroAttrFlag::ModifyTime | KroAttrFlag::AccessTime |
                              KroAttrFlag::Subseconds);
      KroLog log(*this, 25614, u"File times set while setting file status.", 0, 10);
      log.AddParameters();
      log.AddPath(winPath.AsSeq());
      times.AddTo(log);
      SendLog(request, log);
    }
  } catch (const RefPtrConst<QtKroStatus>&) {
    // A status thrown inside the block has already been logged, so it passes on without a second
    // record.
    throw;
  } catch (const SystemError& e) {
    // The word is read afresh because compression or permission changes may have altered it since
    // the bit was removed. If the restore fails too, the record gets a remark, and the first error
    // is still the one reported.
    if (removed) {
      try {
        FILE_BASIC_INFO b;
        GetFileBasicInfo(h, b);
        WriteAttributes(h, b.FileAttributes | removed);
      } catch (const SystemError&) {
        couldNotRestore = true;
      }
    }
    fail(MapError(e), W(), &e, W());
  } catch (const WException& e) {
    fail(St(KroStatusCode::OpUnsuccessful), e.GetDescription(), nullptr, e.GetDescription());
  }

  // Ok is also the answer when some flags were ignored; only this record names them.
  KroLog log(*this, 25000, 20);
  items(log);
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
}
