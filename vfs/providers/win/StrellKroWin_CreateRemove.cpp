// MkDir, RmDir and Remove.
#include <cstring>

#include "base/FileQueries.h"
#include "base/Guards.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "platform/DiskFile.h"
#include "platform/File.h"
#include "platform/FileAttrs.h"
#include "platform/FileQuery.h"
#include "platform/FileSecurity.h"
#include "platform/LastError.h"
#include "platform/VolumeSpace.h"
#include "vfs/KroLog.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinFailures.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::St;
using krowin::ApplyBits;
using krowin::FailOnPath;
using krowin::SettablePart;
using krowin::W;

// Creates folders and removes folders, files and links for client requests. Each handler resolves
// the path, makes the native call, logs the outcome and sends the status; a failure goes through
// FailOnPath, which throws, so the code after it runs only on success. Making a folder has further
// steps in a fixed order: missing parents, the folder, its security, then compression, times and
// attribute bits. Failed security removes the folder again, while a failure in the later steps
// only adds a remark to the success record.
void StrellKroWin::HandleMkDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  // Checked before anything is created, so that a missing root is reported as such. The drive view
  // has no root path and skips the test.
  if (!m_rootDirPath.empty() && !IsExistingDirectory(m_rootDirLong.AsSeq())) {
    static constexpr WCHAR kText[] = u"Mount point root directory is invalid or does not exist.";
    const uint32_t status = St(KroStatusCode::NoSuchPath);
    KroLog log(*this, 29200, kText, 0, 8);
    log.AddParameters();
    log.AddPath(m_rootDirPath.AsSeq());
    log.AddStatusCode(status);
    log.AddResult(status);
    SendLog(request, log);
    ThrowKroStatusWithText(status, kText);
  }
  ncwstring winPath;
  ExtractPath(request, winPath);
  const QtKroAttrs& attrs = ExtractAttrs(request);
  NativeTimes times;
  // Times and security are converted before the folder exists, so a bad time or a refused owner
  // name fails the request with nothing to undo.
  const bool haveTimes = NativeFileTimes(request, times);
  OwnPtr<SecurityRecord> security = BuildSecurityFromAttrs(request, false);

  // An empty path stands for the list of drives, which is always there.
  if (winPath.empty()) FailOnPath(*this, request, 29200, u"Drives", St(KroStatusCode::FileAlreadyExists));
  const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
  const bool bitsValid = (attrs.m_validAttrFlags & KroAttrFlag::Bits) != 0;

  // Creates the directory; after "path not found" the missing parents are
  // made first and the creation is tried once more.
  auto create = [&] { return krowin::CreateDirectory(*this, longPath.AsSeq(), krowin::ClientCreateMode(&attrs, 0777)); };
  BOOL made = create();
  if (!made && GetLastError() == ERROR_PATH_NOT_FOUND) {
    datavect<ncwstring*> missing;  // long paths, deepest first
    struct Owner {
      datavect<ncwstring*>& v;
      ~Owner() {
        for (ncwstring* p : v) delete p;
      }
    } owner{missing};
    bool usable = true;
    for (uint64_t i = winPath.size(); i-- > 2;) {
      if (winPath[i] != u'\\') continue;
      const W candidate(winPath.data(), i);
      if (ValidateWinPath(candidate, KroPathKind::Directory) != kPathValid) {
        usable = false;
        break;
      }
      // Parents made on the way obey the same folder filters as a requested name. The root is
      // exempt; a candidate is a leading part of the path, so equal length identifies it.
      if ((m_dirWhitelist || m_dirBlacklist) && candidate.size() != m_rootDirPath.size()) {
        // Its names as the client spells them (NameMap.h).
        ncwstring slashed;
        AppendKroForm(slashed, candidate);
        if (MatchNameFilter(slashed.AsSeq(), m_dirWhitelist.Get(), m_dirBlacklist.Get())) {
          usable = false;
          break;
        }
      }
      const ncwstring candidateLong = ToLongPathChecked(candidate);
      if (krowin::CreateDirectory(*this, candidateLong.AsSeq())) {
        LogParentCreated(request, candidate);
        break;
      }
      const DWORD e = GetLastError();
      // The parent is there after all, perhaps made by someone else in the meantime, so those
      // remembered below it can follow.
      if (e == ERROR_ALREADY_EXISTS) break;
      if (e != ERROR_PATH_NOT_FOUND) {
        usable = false;
        break;
      }
      missing.push_back(new ncwstring(candidateLong));
    }
    if (usable) {
      // The list has the deepest folder first, so it is taken from the end. A failure here is not
      // handled on the spot: the final attempt then fails and supplies the error.
      for (uint64_t k = missing.size(); k-- > 0;) {
        if (krowin::CreateDirectory(*this, missing[k]->AsSeq()))
          LogParentCreated(request, FromLongPathChecked(missing[k]->AsSeq()).AsSeq());
      }
    }
    // Tried again even if the walk gave up, so the error reported belongs to the requested folder
    // and not to a parent.
    made = create();
  }
  if (!made) {
    const WinApiError e(u"CreateDirectoryW()", GetLastError());
    FailOnPath(*this, request, 29200, winPath.AsSeq(), MapError(e), e);
  }

  ncwstring remarks;
  // Collects what could not be done, separated by commas, for the success record:
  // EncryptionNotSet,TimeOrAttrsNotSet.
  auto remark = [&](SeqPtr<WCHAR> text) {
    if (!remarks.empty()) remarks.push_back(u',');
    remarks.append(text);
  };

  // Owner, group and DACL: applied to the new directory at once; a
  // directory whose security cannot be applied is removed again rather
  // than left more open than asked.
  if (security) {
    ncwstring refusal;  // what mode bits cannot say of the ACL, when that refused it
    try {
      // Opening a folder requires backup semantics. The reparse flag keeps the call on this entry,
      // should a link have taken its place.
      AutoHandle h(CreateFileAt(longPath.AsSeq(), FILE_READ_ATTRIBUTES | WRITE_DAC, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
      if (!h.Valid()) throw WinApiError(u"CreateFileW()", GetLastError());
      // Names just the parts the record holds, so the others keep what the new folder was given.
      // It can be 0, for instance when an unknown owner was ignored, and then nothing is applied.
      DWORD what = 0;
      if (security->m_owner) what |= OWNER_SECURITY_INFORMATION;
      if (security->m_group) what |= GROUP_SECURITY_INFORMATION;
      if (security->m_daclPresent) what |= DACL_SECURITY_INFORMATION;
      if (security->m_saclPresent) what |= SACL_SECURITY_INFORMATION;
      if (what) {
        if (DWORD e = SetSecurityInfo(h.Get(), SE_FILE_OBJECT, what, security->m_owner, security->m_group,
                                      static_cast<PACL>(security->m_dacl.Get()),
                                      static_cast<PACL>(security->m_sacl.Get()))) {
          // Worked out before the throw, because unwinding closes the handle it needs.
          refusal = DaclRefusalText(request, *security, h.Get(), e);
          throw WinApiError(u"SetSecurityInfo()", e);
        }
      }
    } catch (const SystemError& e) {
      // The handle is already closed here, so the removal is not held up by it. Parents made on
      // the way stay.
      krowin::RemoveDirectory(*this, longPath.AsSeq());
      FailOnPath(*this, request, 29200, winPath.AsSeq(), MapError(e), e, refusal.AsSeq());
    }
  }

  // Encryption: no volume here offers it.
  if (bitsValid && (attrs.m_attrBitsValid & KroAttrBit::Encrypted) && (attrs.m_attrBits & KroAttrBit::Encrypted)) {
    KroLog log(*this, 29603, u"Encryption could not be set for the newly created directory.", 0, 8);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    log.AddEncryption(u"Enable");
    // The exception object is made for its text alone and is not thrown, so the request goes on.
    log.AddResultText(FileEncryptionNotSupported().GetDescription());
    SendLog(request, log);
    remark(u"EncryptionNotSet");
  }
  // Compression, set or cleared where the new folder's state (its own, or
  // the one it took from its parent) differs from the wanted one; the
  // folder stays whatever the outcome.
  if (bitsValid && (attrs.m_attrBitsValid & KroAttrBit::Compressed)) {
    const bool on = (attrs.m_attrBits & KroAttrBit::Compressed) != 0;
    try {
      AutoHandle h(CreateFileAt(longPath.AsSeq(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
      if (!h.Valid()) throw WinApiError(u"CreateFileW()", GetLastError());
      SetNewCompression(h.Get(), 6, FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS, on);
    } catch (const WException& e) {
      KroLog log(*this, 29602, u"Compression could not be set for the newly created directory.", 0, 8);
      log.AddParameters();
      log.AddPath(winPath.AsSeq());
      log.AddCompression(on ? W(u"Enable") : W(u"Disable"));
      if (const auto* se = dynamic_cast<const SystemError*>(&e))
        log.AddResultError(*se);
      else
        log.AddResultText(e.GetDescription());
      SendLog(request, log);
      remark(u"CompressionNotSet");
    }
  }

  // Times and the basic attribute bits, in one update.
  if (haveTimes || bitsValid) {
    try {
      AutoHandle h(CreateFileAt(longPath.AsSeq(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
      if (!h.Valid()) throw WinApiError(u"CreateFileW()", GetLastError());
      FILE_BASIC_INFO basic;
      GetFileBasicInfo(h.Get(), basic);
      const uint32_t current = SettablePart(basic.FileAttributes);
      uint32_t word = 0;
      if (bitsValid) {
        // Both words are cut to the settable bits before comparing. A plain folder has 0x10, which
        // is not settable, so its current word is FILE_ATTRIBUTE_NORMAL (0x80); asking for hidden
        // gives 0x2, which differs and is written.
        const uint32_t wanted = SettablePart(ApplyBits(basic.FileAttributes, attrs.m_attrBits, attrs.m_attrBitsValid));
        if (wanted != current) word = wanted;
      }
      if (haveTimes || word) {
        // Starts from zeros because a zero time or attribute word means "leave as it is". Copying
        // the values read above would write back times the client did not mention.
        FILE_BASIC_INFO set{};
        times.Fill(set);
        set.FileAttributes = word;
        SetFileBasicInfo(h.Get(), set);
        if (haveTimes) {
          KroLog log(*this, 29614, u"File times set for the newly created directory.", 0, 10);
          log.AddParameters();
          log.AddPath(winPath.AsSeq());
          times.AddTo(log);
          SendLog(request, log);
        }
      }
    } catch (const SystemError& e) {
      KroLog log(*this, 29615, u"Setting file time and/or basic file attributes for the newly created directory failed.",
                 0, 8);
      log.AddParameters();
      log.AddPath(winPath.AsSeq());
      log.AddResultError(e);
      SendLog(request, log);
      remark(u"TimeOrAttrsNotSet");
    }
  }

  KroLog log(*this, 29000, 6);
  log.AddParameters();
  log.AddPath(winPath.AsSeq());
  if (!remarks.empty()) log.AddRemarks(remarks.AsSeq());
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
}

// Brings compression to the wanted state, throwing if it cannot; HandleMkDir turns that into a
// remark. The handle needs no more than the right to read attributes.
void StrellKroWin::SetNewCompression(HANDLE h, uint32_t reopenMode, DWORD reopenFlags, bool on) {
  const uint32_t word = GetFileAttributesByHandleT(h);
  // Nothing to do if the state already matches, which also avoids an error on volumes without
  // compression when it is to be off.
  if (((word & FILE_ATTRIBUTE_COMPRESSED) != 0) == on) return;
  if (on && !(GetVolumeInfoByHandle(h) & FILE_FILE_COMPRESSION)) throw FileCompressionNotSupported();
  // An encrypted entry cannot be compressed as well, so this is refused before the system is
  // asked.
  if (on && (word & FILE_ATTRIBUTE_ENCRYPTED)) throw FileCompressionNotAvailable();
  // Changing compression needs read and write access to the data, which the caller's handle lacks,
  // so a second handle to the same object is opened for it.
  AutoHandle second(ReOpenHandle(reopenMode, h, reopenFlags, FILE_READ_DATA | FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  SetCompressionT(second.Get(), on);
}

void StrellKroWin::LogParentCreated(const QtKroRequest& request, SeqPtr<WCHAR> winPath) {
  KroLog log(*this, 29617, u"Parent directory created.", 0, 4);
  log.AddParameters();
  log.AddPath(winPath);
  SendLog(request, log);
}

// Works on the single folder named and does not descend: RemoveDirectory refuses one that still
// has entries, and the client gets that failure.
void StrellKroWin::HandleRmDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  ExtractPath(request, winPath);
  if (winPath.empty())
    FailOnPath(*this, request, 30200, u"Drives", St(KroStatusCode::PermissionDenied),
               DrivesLimitedToReadOnly().GetDescription());
  const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
  if (!krowin::RemoveDirectory(*this, longPath.AsSeq())) {
    const WinApiError e(u"RemoveDirectoryW()", GetLastError());
    FailOnPath(*this, request, 30200, winPath.AsSeq(), krowin::FolderFailureStatus(*this, longPath.AsSeq(), e), e);
  }
  KroLog log(*this, 30000, 4);
  log.AddParameters();
  log.AddPath(winPath.AsSeq());
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
}

// Deletes a file, or a symbolic link to a file or folder, and returns true when it is gone. A
// failure is passed to the callback once; the function returns false only if the callback returns.
bool StrellKroWin::DeleteFileOrLink(SeqPtr<WCHAR> winPath, FailureCallback onFailure, void* context) {
  const ncwstring longPath = ToLongPathChecked(winPath);
  if (krowin::DeleteFile(*this, longPath.AsSeq())) return true;
  // Captured at once, since the existence test below can change the last error. The final refusal
  // reports this error too.
  const WinApiError e(u"DeleteFile()", GetLastError());
  const uint32_t status = MapError(e);
  // "Not a directory" is the answer for a path that ends in a separator
  // after a name that is no folder (a link there is not followed).
  if (status == St(KroStatusCode::NotADirectory) ||
      (status != St(KroStatusCode::FileIsADirectory) && !IsExistingDirectory(longPath.AsSeq()))) {
    onFailure(*this, context, status, e);
    return false;
  }
  // A directory: only a symbolic link to one goes.
  try {
    AutoHandle h(CreateFileOpenExistingOrThrow(longPath.AsSeq(), FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, FILE_READ_ATTRIBUTES, 7));
    FILE_ATTRIBUTE_TAG_INFO tag;
    GetFileAttributeTagInfo(h.Get(), tag);
    // Closed before removing, as an entry being deleted stays until its last handle is closed.
    h.Reset();
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
      // On a link to a folder this removes the link and leaves the target and its contents alone.
      // Other reparse points, such as junctions, do not get here.
      if (krowin::RemoveDirectory(*this, longPath.AsSeq())) return true;
      const WinApiError re(u"RemoveDirectoryW()", GetLastError());
      onFailure(*this, context, MapError(re), re);
      return false;
    }
  } catch (const SystemError&) {
  }
  // Reached for a real folder, and also when the entry could not be examined; both are answered as
  // a folder.
  onFailure(*this, context, St(KroStatusCode::FileIsADirectory), e);
  return false;
}

namespace {

// Borrows both objects from HandleRemove's stack frame, which outlasts the call that uses them.
struct RemoveContext {
  const QtKroRequest* request;
  const ncwstring* winPath;
};

// FailOnPath throws, so DeleteFileOrLink does not resume after this callback.
void RemoveFailure(StrellKroWin& w, void* context, uint32_t status, const SystemError& e) {
  const auto* c = static_cast<RemoveContext*>(context);
  FailOnPath(w, *c->request, 28200, c->winPath->AsSeq(), status, e);
}

}  // namespace

void StrellKroWin::HandleRemove(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  ExtractPath(request, winPath);
  if (winPath.empty()) FailOnPath(*this, request, 28200, u"Drives", St(KroStatusCode::FileIsADirectory));
  RemoveContext context{&request, &winPath};
  // The result can be ignored because a failure leaves through the callback's exception; the
  // notification below is sent only after a real removal.
  DeleteFileOrLink(winPath.AsSeq(), &RemoveFailure, &context);
  // Internal requests are not announced. The notification gets its own copy of the path, as it can
  // outlive this call.
  if (!request.m_internal) {
    RefPtr<QtKroNotifyRemove> n(new QtKroNotifyRemove);
    n->m_handlerIdx = m_handlerIdx;
    n->m_path = RefPtrConst<QtStr>(new QtStr(winPath.AsSeq()));
    PutQuantum(m_outNotifyRemove, n);
  }
  KroLog log(*this, 28000, 4);
  log.AddParameters();
  log.AddPath(winPath.AsSeq());
  SendLog(request, log);
  SendStatus(request, St(KroStatusCode::Ok));
}
