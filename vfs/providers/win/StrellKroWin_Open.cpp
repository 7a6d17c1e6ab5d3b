// Open: opening or creating a file of the mount, the second handles of an
// open file, and the small attribute helpers the open uses.
#include "base/FileQueries.h"
#include "fsproto/KroEnums.h"
#include "fsproto/QtKroOpen.h"
#include "platform/DiskFile.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/Time.h"
#include "platform/VolumeSpace.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinNames.h"

namespace {

using W = SeqPtr<WCHAR>;
// Turns a status code into the plain number that the failure helpers and the log take.
constexpr uint32_t S(KroStatusCode c) { return static_cast<uint32_t>(c); }

// For handles opened only to look at or prepare a file: sharing everything, they shut out no other
// opener while they last.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// HandleOpen masks the client's access with these bits, so a bit outside the set, such as a
// generic right, is dropped without an error.
constexpr uint32_t kAccessBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x10000 | 0x20000 |
                                 0x40000 | 0x80000 | 0x100000 | 0x1000000;

// The attribute bits of a request applied to Windows attributes.
DWORD ApplyAttrBits(DWORD attrs, const QtKroAttrs* a) {
  // Without valid attribute bits the input comes back unchanged. HandleOpen starts from 0 to get
  // the attributes for creation, and from the file's current attributes to get the final ones.
  if (!a || !(a->m_validAttrFlags & KroAttrFlag::Bits)) return attrs;
  return krowin::ApplyBits(attrs, a->m_attrBits, a->m_attrBitsValid);
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------

uint32_t StrellKroWin::GetFileAttributesByHandleT(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) throw WinApiError(u"GetFileInformationByHandle()", GetLastError());
  return info.dwFileAttributes;
}

// A failed query also answers false, so the caller cannot tell "a file" from "could not ask". In
// ReOpenHandle this means a failed query counts as a mismatch where a directory is expected, and
// passes where a file is expected.
bool StrellKroWin::IsDirectoryHandle(HANDLE h) {
  try {
    FILE_STANDARD_INFO info;
    GetFileStandardInfo(h, info);
    return info.Directory != 0;
  } catch (const SystemError&) {
    return false;
  }
}

bool StrellKroWin::IsExistingDirectory(SeqPtr<WCHAR> longPath) const {
  // Beneath the root the answer needs no handle: the root answers for
  // itself, another name is looked at where it lies.
  ncwstring below;
  if (RootDirHandle() && BelowRoot(longPath, below)) {
    // An empty remainder means the path is the root itself, so its own handle is asked.
    if (below.empty()) return IsDirectoryHandle(RootDirHandle());
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    FILE_ATTRIBUTE_TAG_INFO tag;
    // Done and Failed settle the answer here. OpenIt means the name cannot be judged this way, and
    // the code goes on to open a handle below.
    switch (plat::QueryInformationBeneath(RootDirHandle(), below.c_str(), false, &info, &basic, &tag)) {
      case plat::ByName::Done: return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      case plat::ByName::Failed: return false;
      case plat::ByName::OpenIt: break;
    }
  }
  // Windows opens a directory only with backup semantics. An access of 0 is enough to query what
  // kind of object it is.
  HANDLE h = CreateFileOpenExisting(longPath, FILE_FLAG_BACKUP_SEMANTICS, 0, kShareAll);
  if (h == INVALID_HANDLE_VALUE) return false;
  AutoHandle guard(h);
  return IsDirectoryHandle(h);
}

// The low two bits of mode give the expected kind: 2 wants a directory, 0 accepts either, and
// another value wants something that is not a directory. The mode 5 used by HandleOpen gives 5 & 3
// = 1, so a directory is refused there. The caller owns the returned handle; failure comes as an
// exception, never as an invalid handle.
HANDLE StrellKroWin::ReOpenHandle(uint32_t mode, HANDLE h, DWORD flags, DWORD access, DWORD shareMode) {
  // The layer reopens the descriptor's own file, so the identity always
  // matches; only the kind is checked.
  const uint32_t kind = mode & 0x3;
  if (kind == 2) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE r = plat::ReOpenFile(h, access, shareMode, flags);
  if (r == INVALID_HANDLE_VALUE) throw WinApiError(kind == 2 ? W(u"CreateFileW()") : W(u"ReOpenFile()"), GetLastError());
  if (kind != 0 && IsDirectoryHandle(r) != (kind == 2)) {
    // CloseHandle may change the thread's last error; this puts the former value back when the
    // scope is left.
    RestoreLastError keep;
    CloseHandle(r);
    throw ReOpenMismatch();
  }
  return r;
}

// The same reopen for callers that can do without the handle. A Windows error and a kind mismatch
// both become INVALID_HANDLE_VALUE; other exceptions still pass through.
HANDLE StrellKroWin::TryReOpenHandle(uint32_t mode, HANDLE h, DWORD flags, DWORD access, DWORD shareMode) {
  try {
    return ReOpenHandle(mode, h, flags, access, shareMode);
  } catch (const SystemError&) {
  } catch (const ReOpenMismatch&) {
  }
  return INVALID_HANDLE_VALUE;
}

// Works from the cheapest source to the dearest: a remembered type, a query beneath the root
// handle or on an opened folder, then the volume's name. HandleOpen uses the result to decide
// whether a file counts as remote.
UINT StrellKroWin::DriveTypeOfPath(SeqPtr<WCHAR> longPath) const {
  // The folder that holds the file answers for its volume: one look at the
  // folder's own file system, where finding the mount point would open every
  // folder up to it. Only where the folder cannot be opened is the volume
  // looked for by name.
  uint64_t cut = longPath.size();
  while (cut > 0 && longPath[cut - 1] != u'\\') --cut;
  // cut stands just after the last backslash, and cut - 1 leaves that backslash out. For
  // \\?\C:\a\b.txt cut is 9, and the folder is the first 8 characters, \\?\C:\a.
  if (cut > 1 && RootDirHandle()) {
    // Beneath the root no handle is needed: the root answers for itself,
    // another folder is found as an open would find it.
    const ncwstring folder(W(longPath.data(), cut - 1));
    ncwstring below;
    if (BelowRoot(folder.AsSeq(), below)) {
      if (below.empty()) {
        // A file in the root folder: its file system is the one the root's
        // handle holds, asked once.
        if (m_rootDriveTypeOf != RootDirHandle() || !m_rootDriveType) {
          // The type is remembered together with the root handle it was asked for, so another root
          // handle asks anew. A type of 0 is no answer: it is not returned, the volume lookup
          // below takes over, and the next call asks again.
          m_rootDriveType = plat::DriveTypeBeneath(RootDirHandle(), below.c_str());
          m_rootDriveTypeOf = RootDirHandle();
        }
        if (m_rootDriveType) return m_rootDriveType;
      } else {
        // One folder is remembered, for opens that follow each other in the same folder. The entry
        // holds only for the same root handle and the same path, and for less than 1000 ms: stored
        // at tick 5000, it serves until 5999 and is asked again at 6000.
        const ULONGLONG now = GetTickCount64();
        if (m_folderDriveType && m_folderDriveTypeOf == RootDirHandle() && now - m_folderDriveTypeTick < 1000 &&
            m_folderDriveTypePath == below)
          return m_folderDriveType;
        // Only a type other than 0 replaces the remembered entry; with 0 the search goes on to the
        // volume's name.
        if (const UINT type = plat::DriveTypeBeneath(RootDirHandle(), below.c_str())) {
          m_folderDriveTypeOf = RootDirHandle();
          m_folderDriveTypePath = below;
          m_folderDriveType = type;
          m_folderDriveTypeTick = now;
          return type;
        }
      }
    }
  } else if (cut > 1) {
    // With no root handle the folder is opened just long enough to ask its file system.
    const ncwstring folder(W(longPath.data(), cut - 1));
    HANDLE h = CreateFileOpenExisting(folder.AsSeq(), FILE_FLAG_BACKUP_SEMANTICS, 0, kShareAll);
    if (h != INVALID_HANDLE_VALUE) {
      AutoHandle guard(h);
      return plat::DriveTypeOfHandle(h);
    }
  }
  // The last resort. If the volume cannot be found either, the answer is DRIVE_FIXED, which
  // HandleOpen does not count as remote, so the network modes leave such a file buffered.
  try {
    const ncwstring volume = GetVolumePathNameT(longPath);
    return GetDriveTypeW(volume.c_str());
  } catch (const SystemError&) {
  }
  return DRIVE_FIXED;
}

// --- failures ----------------------------------------------------------------------------------

namespace {

// Shared by the success, failure and warning records of an open, so that they describe the request
// in the same way. A request without attributes is logged with flags of 0.
void AddOpenParameters(KroLog& log, const QtKroOpen& open, SeqPtr<WCHAR> winPath) {
  log.AddParameters();
  log.AddPath(winPath);
  log.AddOpenFlags(open.m_flags);
  log.AddDesiredAccess(open.m_desiredAccess);
  const QtKroAttrs* a = open.m_attrs.Get();
  log.AddAttrs(a ? a->m_validAttrFlags : 0);
  if (a && a->m_validExtAttrFlags) log.AddExtAttrs(a->m_validExtAttrFlags);
  // Only bits that are both valid and on are logged; a bit the client asked to turn off does not
  // show in this value.
  if (a && (a->m_validAttrFlags & KroAttrFlag::Bits)) log.AddAttrBits(a->m_attrBitsValid & a->m_attrBits);
  if (a && (a->m_validExtAttrFlags & 0x1)) log.AddNum(u"intendedSize", a->m_intendedSize, 0);
}

}  // namespace

// Logs the failure, then throws, so control does not come back to the caller; the checks in
// HandleOpen rely on this and have no return after the call. With an empty text the log and the
// reply fall back on the status alone.
void StrellKroWin::FailOpenWithStatus(const QtKroRequest& request, const ncwstring& winPath, uint32_t status,
                                      SeqPtr<WCHAR> text) {
  const QtKroOpen* open = KroCast<QtKroOpen>(request);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure), 12);
  AddOpenParameters(log, *open, winPath.AsSeq());
  log.AddStatusCode(status);
  if (!text.empty())
    log.AddResultText(text);
  else
    log.AddResult(status);
  SendLog(request, log);
  if (!text.empty()) ThrowKroStatusWithText(status, text);
  ThrowKroStatus(status);
}

// The counterpart for a Windows error: the error is mapped to a status for the log, and the thrown
// status is made from both. This does not return either.
void StrellKroWin::FailOpenWithError(const QtKroRequest& request, const ncwstring& winPath, const SystemError& e) {
  const QtKroOpen* open = KroCast<QtKroOpen>(request);
  const uint32_t status = MapError(e);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure), 12);
  AddOpenParameters(log, *open, winPath.AsSeq());
  log.AddStatusCode(status);
  log.AddResultError(e);
  SendLog(request, log);
  ThrowKroStatus(ErrorStatus(status, e));
}

// --- the open ---------------------------------------------------------------------------------

void StrellKroWin::HandleOpen(const RefPtrConst<QtKroRequest>& request) {
  const QtKroRequest& req = request.GetRef();
  const QtKroOpen* open = KroCast<QtKroOpen>(req);
  KRO_ENSURE_TEXT(open != nullptr, "nullptr != open", "StrellKroWin::HandleOpen");
  // The path is the file's own from here on: made once, not copied for it.
  RefPtrConst<QtStr> winPath;
  {
    ncwstring extracted;
    ExtractPath(req, extracted);
    winPath = RefPtrConst<QtStr>(new QtStr(std::move(extracted)));
  }
  // Refers into the string that winPath holds and that the file object will share, so the path
  // stays valid for the log records written after the file is handed over.
  const ncwstring& W_ = winPath.GetRef();
  const QtKroAttrs* attrs = open->m_attrs.Get();
  NativeTimes times;
  const bool haveTimes = NativeFileTimes(req, times);
  const uint32_t valid = attrs ? attrs->m_validAttrFlags : 0;
  const bool hasBits = (valid & KroAttrFlag::Bits) != 0;
  const uint32_t flags = open->m_flags;

  // AppendAtomic is accepted only together with Append or BlockWrite; alone it is refused, like
  // BackupStream.
  if ((flags & KroOpenFlag::BackupStream) ||
      ((flags & KroOpenFlag::AppendAtomic) && !(flags & (KroOpenFlag::Append | KroOpenFlag::BlockWrite))))
    FailOpenWithStatus(req, W_, S(KroStatusCode::OpUnsuccessful),
                       u"The following flags are not supported: BackupStream, AppendAtomic.");
  // An empty path is answered as a directory. Past this check W_ has text, which the lazy long
  // form below builds on.
  if (W_.empty()) FailOpenWithStatus(req, W_, S(KroStatusCode::FileIsADirectory), W());
  // The long form is made only where a call needs it; the open itself
  // takes the path below the root as it is.
  ncwstring longForm;
  // An empty longForm means "not made yet"; the first call fills it and later calls reuse it.
  auto L = [&]() -> const ncwstring& {
    if (longForm.empty()) longForm = ToLongPathChecked(W_.AsSeq());
    return longForm;
  };

  // Until AddFsObj takes it over, the file object belongs to this function. A throw on the way
  // destroys it, along with the handle and privileges it holds by then.
  OwnPtr<FsFile> file(new FsFile);
  file->m_kroPath = open->m_fileName;
  file->m_winPath = winPath;
  file->m_logPort = req.m_outLog;
  file->m_internal = req.m_internal;
  // The low three bits are the Windows creation disposition less one: 0 gives CREATE_NEW (1), 2
  // gives OPEN_EXISTING (3), 4 gives TRUNCATE_EXISTING (5).
  const DWORD D = (flags & 7) + 1;
  file->m_append = (flags & (KroOpenFlag::Append | KroOpenFlag::AppendAtomic)) != 0;
  file->m_textMode = (flags & KroOpenFlag::TextMode) != 0;
  DWORD F = FILE_FLAG_OVERLAPPED;
  const uint32_t access = open->m_desiredAccess;
  const bool writes = (access & (0x2 | 0x4)) != 0;

  // No buffering: decided by the client's preference, else the setting.
  SeqPtr<WCHAR> noBufReason;
  // If either setting is Disable, even the client's preference cannot turn buffering off.
  // Otherwise the first matching branch wins, and a reason left empty means buffered.
  if (m_noBuffering != NoBufferingMode::Disable && m_bufIoBridge != BufIoBridgeMode::Disable) {
    const bool clientSays = attrs && (attrs->m_validExtAttrFlags & 0x2);
    if (clientSays && attrs->m_noBuffering == 'y') {
      // The empty branch after this one is needed: a client's 'n' ends the chain there, so the
      // file stays buffered even under AllFiles. Any other value falls through to the setting.
      noBufReason = u"ClientPref";
    } else if (clientSays && attrs->m_noBuffering == 'n') {
    } else if (m_noBuffering == NoBufferingMode::AllFiles) {
      noBufReason = u"AllFiles";
    } else if (m_noBuffering == NoBufferingMode::Uploads && writes) {
      noBufReason = u"Uploads";
    } else if (m_noBuffering == NoBufferingMode::Network ||
               (m_noBuffering == NoBufferingMode::NetworkUploads && writes)) {
      // A network share shows in the path's prefix and costs no query; only other paths are looked
      // up by drive type.
      if (L().AsSeq().StartsWith(u"\\\\?\\UNC\\", SeqCmpAsciiNoCase)) {
        noBufReason = u"UncPath";
      } else {
        const UINT type = DriveTypeOfPath(L().AsSeq());
        if (type == DRIVE_REMOTE)
          noBufReason = u"DriveRemote";
        else if (type == DRIVE_NO_ROOT_DIR)
          noBufReason = u"AssumedRemote";
      }
    }
  }
  const bool noBuf = !noBufReason.empty();
  if (noBuf) F |= FILE_FLAG_NO_BUFFERING;
  if (flags & KroOpenFlag::DeleteOnClose) F |= FILE_FLAG_DELETE_ON_CLOSE;

  // Privileges: held by the file while it is open.
  auto takePrivilege = [&](FsFile::PrivUse& use, SeqPtr<WCHAR> name) {
    try {
      // Each privilege use lives in the file object, so if a later one is refused and the open is
      // given up, those already taken go with the object.
      use.Take();
    } catch (const SystemError& e) {
      KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure) + 1,
                 u"Process privilege could not be enabled while opening file.", 0, 14);
      AddOpenParameters(log, *open, W_.AsSeq());
      log.AddPrivilege(name);
      log.AddStatusCode(S(KroStatusCode::PermissionDenied));
      log.AddResultError(e);
      SendLog(req, log);
      ThrowKroStatus(S(KroStatusCode::PermissionDenied));
    }
  };
  if (flags & KroOpenFlag::AccessBackup) {
    // Backup semantics also let a directory be opened, which is why noteCreated checks for one
    // when this flag is set.
    F |= FILE_FLAG_BACKUP_SEMANTICS;
    // The two masks share no bit, and an access can meet both: 0x3 has 0x1 in the first and 0x2 in
    // the second, so both privileges are taken.
    if (access & 0x20089) takePrivilege(file->m_privBackup, u"Backup");
    if (access & 0xD0156) takePrivilege(file->m_privRestore, u"Restore");
  }
  if ((flags & KroOpenFlag::AccessAuditAlarmInfo) || (access & 0x1000000))
    takePrivilege(file->m_privSecurity, u"Security");
  if ((flags & KroOpenFlag::OverrideOwner) && m_ownerGroup != OwnerGroupMode::Disable)
    takePrivilege(file->m_privTakeOwnership, u"TakeOwnership");

  // Attributes of a new file. Read-only comes with the final attributes
  // (the file must be writable while it is prepared), hidden and system
  // too: here they are stored beside the file once it exists.
  if (hasBits) {
    const DWORD A = ApplyAttrBits(0, attrs) & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is used just when no other attribute
    // is left.
    F |= A ? A : FILE_ATTRIBUTE_NORMAL;
  }

  // Reading attributes is added whatever the client asked for, since the open itself queries the
  // file through this handle.
  DWORD M = (access & kAccessBits) | FILE_READ_ATTRIBUTES;
  if (flags & KroOpenFlag::AccessAuditAlarmInfo) M |= ACCESS_SYSTEM_SECURITY;
  if (flags & KroOpenFlag::DeleteOnClose) M |= DELETE;
  // Windows refuses TRUNCATE_EXISTING on a handle without GENERIC_WRITE.
  if (D == TRUNCATE_EXISTING) M |= GENERIC_WRITE;
  DWORD Sh;
  if (noBuf) {
    // An unbuffered file is shared with nobody; the client's Block flags are not consulted here.
    Sh = 0;
    // Append-only access makes Windows write at the end of the file whatever offset is given.
    // Unbuffered writes need offsets of their own on sector boundaries, so plain write access
    // replaces it.
    if (M & FILE_APPEND_DATA) M = (M & ~FILE_APPEND_DATA) | FILE_WRITE_DATA;
  } else {
    // Each Block flag takes away one share right: BlockWrite alone leaves sharing for reading and
    // deleting.
    Sh = (flags & KroOpenFlag::BlockRead ? 0 : FILE_SHARE_READ) | (flags & KroOpenFlag::BlockWrite ? 0 : FILE_SHARE_WRITE) |
         (flags & KroOpenFlag::BlockDelete ? 0 : FILE_SHARE_DELETE);
  }
  const bool bridged = noBuf || m_bufIoBridge == BufIoBridgeMode::Always;
  // Must follow the change from append to write above, and comes before the mask is stored in the
  // file. A bridged file that is written must be readable too.
  if (bridged && (M & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE))) M |= FILE_READ_DATA;
  file->m_accessMask = M;
  file->m_shareMode = Sh;
  file->m_flagsAndAttrs = F;

  // No following a symbolic link: the name itself is looked at first.
  if ((flags & KroOpenFlag::NoFollow) && D != CREATE_NEW) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link and not its target. If this open fails, for
    // instance because the name does not exist, the real open below decides and reports.
    // CREATE_NEW skips the look, as it fails on an existing name anyway.
    HANDLE h = CreateFileOpenExisting(L().AsSeq(), FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      FILE_READ_ATTRIBUTES, kShareAll);
    if (h != INVALID_HANDLE_VALUE) {
      AutoHandle guard(h);
      try {
        FILE_ATTRIBUTE_TAG_INFO tag;
        GetFileAttributeTagInfo(h, tag);
        // The directory test comes first, so a link that carries the directory attribute is
        // reported as a directory and not as a link loop.
        if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          FailOpenWithStatus(req, W_, S(KroStatusCode::FileIsADirectory), W());
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag == 0xA000000Cu)
          FailOpenWithStatus(req, W_, S(KroStatusCode::LinkLoop), W());
      } catch (const SystemError&) {
      }
    }
  }

  // Two stages are needed when a file may be created and a property must be set that creation does
  // not settle. Encrypted and Compressed count even when they are to be turned off, as a new file
  // can take them over from its folder; Sparse counts only when it is to be turned on.
  const bool twoStage = (D == CREATE_NEW || D == CREATE_ALWAYS || D == OPEN_ALWAYS) && hasBits &&
                        (attrs->m_attrBitsValid & (KroAttrBit::Encrypted | KroAttrBit::Compressed |
                                                   ((attrs->m_attrBits & KroAttrBit::Sparse) ? KroAttrBit::Sparse : 0)));
  const mode_t newFileMode = krowin::ClientCreateMode(attrs, 0666);
  bool createdNew = false;
  bool encryptionNotSet = false, compressionNotSet = false, sparseNotSet = false, basicNotSet = false;
  auto noteCreated = [&](HANDLE h) {
    // Must be read before any other call changes it: for CREATE_ALWAYS and OPEN_ALWAYS a
    // successful open reports ERROR_ALREADY_EXISTS here, and nothing else tells a new file from an
    // existing one.
    const DWORD last = GetLastError();
    createdNew = D == CREATE_NEW || ((D == CREATE_ALWAYS || D == OPEN_ALWAYS) && last != ERROR_ALREADY_EXISTS);
    if (!createdNew && (F & FILE_FLAG_BACKUP_SEMANTICS) && IsDirectoryHandle(h))
      FailOpenWithStatus(req, W_, S(KroStatusCode::FileIsADirectory), W());
  };
  auto failCreate = [&](const SystemError& e) {
    // Windows often reports a directory opened as a file as access denied; this check gives the
    // client the clearer status. The error was captured in e before, so the calls made here cannot
    // disturb it.
    if (IsExistingDirectory(L().AsSeq())) FailOpenWithStatus(req, W_, S(KroStatusCode::FileIsADirectory), W());
    FailOpenWithError(req, W_, e);
  };
  auto changeRecord = [&](uint32_t code, SeqPtr<WCHAR> desc, SeqPtr<WCHAR> what, bool on, const WException& e) {
    KroLog log(*this, code, desc, 0, 14);
    AddOpenParameters(log, *open, W_.AsSeq());
    if (code == 20603) log.AddEncryption(on ? W(u"Enable") : W(u"Disable"));
    if (code == 20602) log.AddCompression(on ? W(u"Enable") : W(u"Disable"));
    (void)what;
    // A Windows error is logged with its code; another exception, such as a missing volume
    // feature, has none and is logged as an exception.
    if (const SystemError* se = dynamic_cast<const SystemError*>(&e))
      log.AddResultError(*se);
    else
      log.AddException(u"result", e);
    SendLog(req, log);
  };

  if (!twoStage) {
    HANDLE h = CreateFileAtWinPath(W_.AsSeq(), M, Sh, nullptr, D, F, newFileMode);
    if (h == INVALID_HANDLE_VALUE) failCreate(WinApiError(u"CreateFileW()", GetLastError()));
    file->m_hFile.Reset(h);
    noteCreated(h);
  } else {
    // This first handle closes at the end of the block, and with delete on close the file would go
    // with it. The flag is given to the final handle instead.
    const DWORD F1 = F & ~FILE_FLAG_DELETE_ON_CLOSE;
    // Asking only for attributes keeps this handle out of Windows' sharing checks, so the final
    // handle can be opened beside it even with a share mode of 0.
    HANDLE h = CreateFileAtWinPath(W_.AsSeq(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, D, F1, newFileMode);
    if (h == INVALID_HANDLE_VALUE) failCreate(WinApiError(u"CreateFileW()", GetLastError()));
    AutoHandle H(h);
    noteCreated(h);
    if (createdNew) {
      // Nothing here encrypts; compression and sparse files are the
      // volume's to offer. Each wanted change that fails is logged.
      uint32_t volumeFlags = 0;
      // If the query fails the flags stay 0, and encryption and sparse files count as not offered.
      // Compression does not look at the flags; it is simply tried.
      try {
        volumeFlags = GetVolumeInfoByHandle(h);
      } catch (const SystemError&) {
      }
      const DWORD secondFlags = (F & (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)) | FILE_FLAG_OVERLAPPED;
      if (attrs->m_attrBitsValid & KroAttrBit::Encrypted) {
        const bool on = (attrs->m_attrBits & KroAttrBit::Encrypted) != 0;
        if (on && !(volumeFlags & FILE_SUPPORTS_ENCRYPTION)) {
          changeRecord(20603, u"Encryption could not be set for the newly created file.", W(), on,
                       FileEncryptionNotSupported());
          encryptionNotSet = true;
        }
      }
      if (attrs->m_attrBitsValid & KroAttrBit::Compressed) {
        const bool on = (attrs->m_attrBits & KroAttrBit::Compressed) != 0;
        try {
          // A failure here does not fail the open: it is logged and returns as a remark in the
          // success record. The same holds for sparse files below.
          SetNewCompression(h, 5, secondFlags, on);
        } catch (const WException& e) {
          changeRecord(20602, u"Compression could not be set for the newly created file.", W(), on, e);
          compressionNotSet = true;
        }
      }
      if ((attrs->m_attrBitsValid & KroAttrBit::Sparse) && (attrs->m_attrBits & KroAttrBit::Sparse)) {
        try {
          // Thrown only to reach the catch below, so a volume without sparse files is logged like
          // a failed call.
          if (!(volumeFlags & FILE_SUPPORTS_SPARSE_FILES)) throw SparseFileNotSupported();
          // The first handle may only read attributes, so a second one with write access sets the
          // sparse flag and closes right after.
          AutoHandle second(ReOpenHandle(5, h, secondFlags, FILE_WRITE_DATA, kShareAll));
          SetSparseT(second.Get());
        } catch (const WException& e) {
          changeRecord(20604, u"Sparse file could not be enabled for the newly created file.", W(), true, e);
          sparseNotSet = true;
        }
      }
    }
    // The final handle keeps the client's share restrictions.
    try {
      file->m_hFile.Reset(ReOpenHandle(5, h, (F & (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                                   FILE_FLAG_DELETE_ON_CLOSE)) |
                                                 FILE_FLAG_OVERLAPPED,
                                       M, Sh));
    } catch (const SystemError& e) {
      if (createdNew) SetFileDispositionInfo(h, true);
      FailOpenWithError(req, W_, e);
    } catch (const WException& e) {
      if (createdNew) SetFileDispositionInfo(h, true);
      // A failure that is not a Windows error, such as a kind mismatch, has no code to map, so it
      // gets the fixed status OpUnsuccessful.
      KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenFailure), 12);
      AddOpenParameters(log, *open, W_.AsSeq());
      log.AddStatusCode(S(KroStatusCode::OpUnsuccessful));
      log.AddException(u"result", e);
      SendLog(req, log);
      ThrowKroStatus(S(KroStatusCode::OpUnsuccessful));
    }
  }
  HANDLE fh = file->m_hFile.Get();

  // Final attributes and times of a new file, in one update.
  if (createdNew && (haveTimes || hasBits)) {
    try {
      // The file's own handle has the access to read and change its
      // attributes here (the layer checks ownership, not the handle's
      // rights), so no second handle is taken.
      DWORD B = 0;
      if (hasBits) {
        const DWORD current = GetFileAttributesByHandleT(fh);
        B = krowin::SettablePart(ApplyAttrBits(current, attrs));
        // No difference from what the file already has means no attribute update; without times
        // either, the call below is skipped.
        if (B == krowin::SettablePart(current)) B = 0;
      }
      if (haveTimes || B) {
        // Windows leaves a value unchanged where its field is 0, so the zeroed structure and a B
        // of 0 allow an update of the times alone.
        FILE_BASIC_INFO info{};
        times.Fill(info);
        info.FileAttributes = B;
        SetFileBasicInfo(fh, info);
        if (haveTimes) {
          KroLog log(*this, 20614, u"File times set for the newly created file.", 0, 14);
          AddOpenParameters(log, *open, W_.AsSeq());
          times.AddTo(log);
          SendLog(req, log);
        }
      }
    } catch (const SystemError& e) {
      KroLog log(*this, 20615, u"Basic file attributes could not be set for the newly created file.", 0, 14);
      AddOpenParameters(log, *open, W_.AsSeq());
      log.AddResultError(e);
      SendLog(req, log);
      basicNotSet = true;
    }
  }

  // Size at open and the transfer's flags.
  TransferStats& ts = file->m_transferFile;
  // Three cases: a new file starts at 0, an existing file that was overwritten or truncated also
  // starts at 0 but is marked as resized, and one opened as it is starts at its present size.
  if (createdNew) {
    ts.m_createdNewFile = true;
    ts.m_startSize = 0;
  } else if (D == CREATE_ALWAYS || D == TRUNCATE_EXISTING) {
    ts.m_resizedFile = true;
    ts.m_startSize = 0;
  } else {
    // The open has just looked at the file: its size then is the size at
    // open, with no further query.
    LONGLONG seen = 0;
    int64_t size = 0;
    if (plat::GetFileSizeAtOpen(fh, &seen)) {
      ts.m_startSize = static_cast<uint64_t>(seen);
    } else if (TryGetFileSize(fh, size)) {
      ts.m_startSize = static_cast<uint64_t>(size);
    } else {
      // An unknown size is only logged; the open goes on and m_startSize is left as it was.
      KroLog log(*this, 20619, u"Could not get current file size.", 0, 14);
      AddOpenParameters(log, *open, W_.AsSeq());
      log.AddResultError(WinApiError(u"GetFileSizeEx", GetLastError()));
      SendLog(req, log);
    }
  }
  if (attrs && (attrs->m_validExtAttrFlags & 0x1)) ts.m_intendedSize = attrs->m_intendedSize;

  if (noBuf) ts.m_noBuffering = true;
  if (bridged) {
    ts.m_bufIoBridge = true;
    // Success is judged by whether the bridge file is valid; r only supplies the text and code for
    // the error.
    const AsyncResult r = BufIoBridge::Instance().Bridge_InitFile(fh, file->m_bridgeFile);
    if (!file->m_bridgeFile.Valid())
      FailOpenWithError(req, W_, WinApiError(r.text ? W(r.text) : W(u"BufIoBridge::Bridge_InitFile"), r.code));
  }

  // Ownership passes on here, so everything that can refuse the open comes before this line. The
  // returned pointer is used below for the handle number.
  FsObj* added = AddFsObj(OwnPtr<FsObj>(file.Release()));

  ncwstring remarks;
  // Builds a list parted by commas: a failed compression on an unbuffered upload gives
  // "CompressionNotSet,NoBufUploads".
  auto remark = [&](bool on, SeqPtr<WCHAR> text) {
    if (!on) return;
    if (!remarks.empty()) remarks.push_back(u',');
    remarks.append(text);
  };
  remark(encryptionNotSet, u"EncryptionNotSet");
  remark(compressionNotSet, u"CompressionNotSet");
  remark(sparseNotSet, u"SparseAttrNotSet");
  remark(basicNotSet, u"BasicAttrsNotSet");
  if (noBuf) {
    ncwstring nb(u"NoBuf");
    nb.append(noBufReason);
    remark(true, nb.AsSeq());
  }
  // Asked first so that the record is not put together when nobody wants it.
  if (LogWanted(req, static_cast<uint32_t>(KroLogCode::OpenSuccess))) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::OpenSuccess), 14);
    AddOpenParameters(log, *open, W_.AsSeq());
    // An unbuffered file is bridged as well, so only the stronger of the two facts is logged.
    if (noBuf)
      log.AddBln(u"noBuffering", true, 0);
    else if (bridged)
      log.AddBln(u"bufIoBridge", true, 0);
    log.AddBln(u"createdNewFile", createdNew, 0);
    if (!remarks.empty()) log.AddRemarks(remarks.AsSeq());
    SendLog(req, log);
  }
  // Sent last, when the file is registered under the handle the client receives; createdNew tells
  // the client whether the file was made by this open.
  SendHandleResponse(req, RefPtrConst<QtKroHandle>(new QtKroHandle(added->m_handle, createdNew)));
}
