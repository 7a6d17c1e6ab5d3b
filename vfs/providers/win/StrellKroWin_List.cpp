// Directory listing: OpenDir and ReadDir, over a directory of a volume or
// the drives of the drive view.
#include <cstring>

#include "base/FileQueries.h"
#include "base/Guards.h"
#include "base/PathSyntax.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroNames.h"
#include "fsproto/QtKroOpenDir.h"
#include "platform/DiskFile.h"
#include "platform/DirQuery.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "vfs/KroLog.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/win/StrellKroWin.h"
#include "vfs/providers/win/StrellKroWinFailures.h"
#include "vfs/providers/win/StrellKroWinNames.h"

using krowin::FailOnPath;
using krowin::St;
using krowin::W;

namespace {

constexpr uint64_t kNamesPerReply = 50;
constexpr ULONG kQueryBuffer = 0x4000;

RefPtrConst<QtKroName> DotName(SeqPtr<WCHAR> name, RefPtrConst<QtKroAttrs> attrs = KroDirAttrs()) {
  RefPtr<QtKroName> n(new QtKroName);
  n->m_fileName = RefPtrConst<QtStr>(new QtStr(name));
  n->m_attrs = attrs;
  return n;
}

// "." always, ".." except at the top of the whole virtual file system,
// each with the attributes of the folder it stands for when they are given.
void AddDots(const StrellKroWin& w, const QtStr* kroPath, QtVectS<QtKroName>& names,
             RefPtrConst<QtKroAttrs> dot = KroDirAttrs(), RefPtrConst<QtKroAttrs> dotDot = KroDirAttrs()) {
  names.Add(DotName(u".", dot));
  const RefPtrConst<QtStr> mount = w.GetMountPath();
  const bool top = mount && CompareSeq(mount->AsSeq(), W(u"/"), SeqCmpBinary) == 0 && kroPath &&
                   CompareSeq(kroPath->AsSeq(), W(u"/"), SeqCmpBinary) == 0;
  if (!top) names.Add(DotName(u"..", dotDot));
}

// The attributes of the folder above a listed one, as a STAT of it gives
// them: by the provider path with its last name taken off. At the mount's
// root ".." is that root itself, and the top of the drive view has none of
// its own; a folder that cannot be looked at keeps the plain folder
// attributes rather than failing the listing.
RefPtrConst<QtKroAttrs> ParentFolderAttrs(StrellKroWin& w, const QtStr* kroPath,
                                          const RefPtrConst<QtKroAttrs>& own) {
  W k = kroPath ? kroPath->AsSeq() : W();
  while (k.size() > 1 && k.back() == u'/') k = W(k.data(), k.size() - 1);
  if (k.size() <= 1) return own;
  uint64_t cut = k.size();
  while (cut > 0 && k[cut - 1] != u'/') --cut;
  RefPtrConst<QtStr> parent(new QtStr(W(k.data(), cut > 1 ? cut - 1 : 1)));
  ncwstring winParent;
  if (w.KroToWinPath(parent, winParent, KroPathKind::Directory) != StrellKroWin::kPathValid) return KroDirAttrs();
  if (winParent.empty()) return StrellKroWin::DriveViewAttrs();
  try {
    return w.StatOfPath(winParent.AsSeq(), true, true);
  } catch (const SystemError&) {
    return KroDirAttrs();
  }
}

// The attributes of one listed entry: what a STAT of it gives, built from
// the records of the entry (its Windows fields, then the mode, owner,
// group, number of links and size the system gives).
RefPtr<QtKroAttrs> EntryAttrs(const StrellKroWin& w, const unsigned char* entry) {
  FILE_BOTH_DIR_INFORMATION e;
  std::memcpy(&e, entry, offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
  ULONG status[4];
  std::memcpy(status, entry + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode), sizeof status);
  ULONGLONG size;
  std::memcpy(&size, entry + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Size), sizeof size);
  auto ft = [](const LARGE_INTEGER& v) {
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v.QuadPart));
    f.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v.QuadPart) >> 32);
    return f;
  };
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwFileAttributes = e.FileAttributes;
  info.ftCreationTime = ft(e.CreationTime);
  info.ftLastAccessTime = ft(e.LastAccessTime);
  info.ftLastWriteTime = ft(e.LastWriteTime);
  info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info.nFileSizeLow = static_cast<DWORD>(size);
  info.nNumberOfLinks = status[3];
  FILE_BASIC_INFO basic{};
  basic.CreationTime = e.CreationTime;
  basic.LastAccessTime = e.LastAccessTime;
  basic.LastWriteTime = e.LastWriteTime;
  basic.ChangeTime = e.ChangeTime;
  basic.FileAttributes = e.FileAttributes;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  tag.FileAttributes = e.FileAttributes;
  tag.ReparseTag = e.EaSize;
  plat::PosixStatus posix;
  posix.mode = status[0];
  posix.uid = status[1];
  posix.gid = status[2];
  return w.AttrsOfStatus(info, basic, tag, posix, false, true);
}

// Answers a ReadDir with the names read: counts them in the listing's
// figures (not for the system's own requests) and logs them. No names are
// the end of the listing, answered with its status here, not thrown.
void AnswerReadDir(StrellKroWin& w, const QtKroRequest& request, DirListStats& stats, W path,
                   const RefPtr<QtVectS<QtKroName>>& names, bool end) {
  const uint64_t count = names->Size();
  if (!request.m_internal) stats.AddEntries(static_cast<uint32_t>(count));
  if (StrellKro::LogWanted(request, 27000)) {
    KroLog log(w, 27000, 8);
    log.AddParameters();
    log.AddPath(path);
    log.AddEntriesCount(count);
    log.AddReachedEof(end || count == 0);
    if (count == 0) log.AddStatusCode(St(KroStatusCode::Eof));
    w.SendLog(request, log);
  }
  if (count == 0) return w.SendStatus(request, St(KroStatusCode::Eof));
  RefPtr<QtKroNames> reply(new QtKroNames);
  reply->m_names = names;
  reply->m_endOfList = end;
  w.SendNamesResponse(request, reply);
}

// The query buffer of one ReadDir: room only (the queries fill it, so it is
// not zeroed first), wiped once before it is released as far as the queries
// wrote into it: the bytes a successful query reported, none for a query
// that found no more entries, and the whole buffer after any failed query
// (which may have written entries before it failed).
struct QueryBuffer {
  datavect<unsigned char> bytes;
  ULONG written = 0;
  unsigned char* Room() {
    if (bytes.reserve(kQueryBuffer)) throw std::bad_alloc();
    return bytes.data();
  }
  void Answered(NTSTATUS s, ULONG_PTR information) {
    ULONG n = kQueryBuffer;
    if (s == STATUS_NO_MORE_FILES || s == STATUS_NO_SUCH_FILE)
      n = 0;
    else if (s >= 0 && information < kQueryBuffer)
      n = static_cast<ULONG>(information);
    if (n > written) written = n;
  }
  ~QueryBuffer() {
    if (written && !bytes.af_) WipeMemory(bytes.data(), written);
  }
};

}  // namespace

bool StrellKroWin::IsExistingNonDirectory(SeqPtr<WCHAR> longPath) const {
  const DWORD a = krowin::GetFileAttributes(*this, longPath);
  if (a != INVALID_FILE_ATTRIBUTES) return !(a & FILE_ATTRIBUTE_DIRECTORY);
  try {
    AutoHandle h(CreateFileOpenExistingOrThrow(longPath, FILE_FLAG_BACKUP_SEMANTICS, 0, 7));
    FILE_STANDARD_INFO info;
    GetFileStandardInfo(h.Get(), info);
    return !info.Directory;
  } catch (const WException&) {
    return false;
  }
}

void StrellKroWin::HandleOpenDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  ncwstring winPath;
  ExtractPath(request, winPath);
  const auto* content = KroCast<QtKroOpenDir>(request);
  const RefPtrConst<QtStr> kroPath = content ? content->m_path : RefPtrConst<QtStr>();

  if (winPath.empty()) {
    OwnPtr<FsRoot> root(new FsRoot);
    root->m_kroPath = kroPath;
    root->m_winPath = RefPtrConst<QtStr>(new QtStr);
    root->m_logPort = request.m_outLog;
    root->m_internal = request.m_internal;
    root->m_logicalDrives = GetLogicalDrives();
    if (root->m_logicalDrives == 0) {
      const WinApiError e(u"GetLogicalDrives()", GetLastError());
      FailOnPath(*this, request, 26200, u"Drives", MapError(e), e);
    }
    FsObj* obj = AddFsObj(OwnPtr<FsObj>(root.Release()));
    KroLog log(*this, 26000, 4);
    log.AddParameters();
    log.AddPath(u"Drives");
    SendLog(request, log);
    RefPtr<QtKroHandle> reply(new QtKroHandle);
    reply->m_handle = obj->m_handle;
    SendHandleResponse(request, reply);
    return;
  }

  const ncwstring longPath = ToLongPathChecked(winPath.AsSeq());
  OwnPtr<FsDir> dir(new FsDir);
  dir->m_kroPath = kroPath;
  dir->m_winPath = RefPtrConst<QtStr>(new QtStr(winPath.AsSeq()));
  dir->m_logPort = request.m_outLog;
  dir->m_internal = request.m_internal;
  dir->m_accessMask = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  dir->m_shareMode = 7;
  dir->m_flagsAndAttrs = FILE_FLAG_BACKUP_SEMANTICS;
  try {
    HANDLE h = CreateFileAt(longPath.AsSeq(), dir->m_accessMask, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateFileW()", GetLastError());
    AutoHandle guard(h);
    // Only the kind decides: its status alone (no name, no stored bits).
    FILE_STANDARD_INFO standard;
    GetFileStandardInfo(h, standard);
    if (!standard.Directory) FailOnPath(*this, request, 26200, winPath.AsSeq(), St(KroStatusCode::NotADirectory));
    dir->m_hFile.Reset(guard.Release());
  } catch (const SystemError& e) {
    // Listing needs read permission on the directory here: the first open
    // already asks for nothing more than listing and its attributes, so
    // there is no narrower retry to make.
    FailOnPath(*this, request, 26200, winPath.AsSeq(), krowin::FolderFailureStatus(*this, longPath.AsSeq(), e), e);
  }
  FsObj* obj = AddFsObj(OwnPtr<FsObj>(dir.Release()));
  if (LogWanted(request, 26000)) {
    KroLog log(*this, 26000, 4);
    log.AddParameters();
    log.AddPath(winPath.AsSeq());
    SendLog(request, log);
  }
  RefPtr<QtKroHandle> reply(new QtKroHandle);
  reply->m_handle = obj->m_handle;
  SendHandleResponse(request, reply);
}

void StrellKroWin::HandleReadDir(const RefPtrConst<QtKroRequest>& requestPtr) {
  const QtKroRequest& request = requestPtr.GetRef();
  FsObj* obj = ExtractObject(request, 2);
  RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);

  if (FsRoot* root = obj->AsRoot()) {
    if (root->m_logicalDrives == 0) return AnswerReadDir(*this, request, root->m_listStats, u"Drives", names, true);
    if (root->m_firstRead)
      AddDots(*this, root->m_kroPath.Get(), names.GetRef(), DriveViewAttrs(), DriveViewAttrs());
    while (root->m_logicalDrives) {
      if (root->m_logicalDrives & 1) {
        const WCHAR letter[2] = {root->m_nextDrive, 0};
        RefPtr<QtKroName> n(new QtKroName);
        n->m_fileName = RefPtrConst<QtStr>(new QtStr(W(letter, 1)));
        try {
          // A drive's root as a STAT of it answers.
          const WCHAR path[4] = {root->m_nextDrive, u':', u'\\', 0};
          n->m_attrs = StatOfPath(W(path, 3), true, true);
        } catch (const SystemError&) {
          // An empty removable drive, a disconnected network drive.
          RefPtr<QtKroAttrs> a(new QtKroAttrs);
          a->m_type = KroType::Directory;
          a->m_size = 0;
          a->m_validAttrFlags = KroAttrFlag::Size;
          n->m_attrs = a;
        }
        names->Add(n);
      }
      root->m_logicalDrives >>= 1;
      ++root->m_nextDrive;
    }
    root->m_firstRead = false;
    return AnswerReadDir(*this, request, root->m_listStats, u"Drives", names, true);
  }

  FsDir* dir = obj->AsDir();
  const W path = dir->m_winPath ? dir->m_winPath->AsSeq() : W();
  if (!dir->m_pendingNames.empty() || (!dir->m_end && !dir->m_storedError)) {
    if (dir->m_restart) {
      // "." and ".." show what a STAT of their folders shows: one look at
      // the open folder, one more at the folder above it.
      RefPtrConst<QtKroAttrs> own = KroDirAttrs();
      try {
        int kind = 1;
        ToLongPathChecked(path, &kind);
        own = StatOfHandle(dir->m_hFile.Get(), kind == 2, true);
      } catch (const SystemError&) {
      }
      AddDots(*this, dir->m_kroPath.Get(), names.GetRef(), own, ParentFolderAttrs(*this, dir->m_kroPath.Get(), own));
    }
    uint64_t moved = 0;
    while (moved < dir->m_pendingNames.size() && names->Size() < kNamesPerReply)
      names->Add(dir->m_pendingNames.const_ptr_at(moved++));
    if (moved) dir->m_pendingNames.erase(0, moved);
  }
  QueryBuffer buffer;
  while (names->Size() < kNamesPerReply && !dir->m_end && !dir->m_storedError) {
    unsigned char* const room = buffer.Room();
    IO_STATUS_BLOCK io{};
    const NTSTATUS s = NtQueryDirectoryFile(dir->m_hFile.Get(), nullptr, nullptr, nullptr, &io, room,
                                            kQueryBuffer, FileBothDirectoryPosixInformation, FALSE, nullptr,
                                            dir->m_restart ? TRUE : FALSE);
    buffer.Answered(s, io.Information);
    if (s == STATUS_NO_MORE_FILES || s == STATUS_NO_SUCH_FILE) {
      dir->m_restart = false;
      dir->m_end = true;
      break;
    }
    if (s < 0) {
      dir->m_storedError = OwnPtr<SystemError>(new NtStatusError(u"NtQueryDirectoryFile()", s));
      break;
    }
    dir->m_restart = false;
    if (io.Information == 0) {
      dir->m_end = true;
      break;
    }
    for (ULONG at = 0;;) {
      FILE_BOTH_DIR_INFORMATION e;
      std::memcpy(&e, room + at, offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
      const auto* name = reinterpret_cast<const WCHAR*>(room + at +
                                                        offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, FileName));
      const W n(name, e.FileNameLength / 2);
      ULONG mode;
      std::memcpy(&mode, room + at + offsetof(FILE_BOTH_DIR_POSIX_INFORMATION, Mode), sizeof mode);
      if (mode == 0) {
        // A name with no Windows form (bytes that are no UTF-8, an image of
        // the mapping already in it): no client can name it, so it is left
        // out, and counted for the listing's one record of them.
        ++dir->m_leftOut;
        if (!e.NextEntryOffset) break;
        at += e.NextEntryOffset;
        continue;
      }
      // "." and ".." (told apart by hand: every entry is asked).
      const bool dots = (n.size() == 1 || n.size() == 2) && n[0] == u'.' && n[n.size() - 1] == u'.';
      const bool hidden = !m_showHidden && (e.FileAttributes & FILE_ATTRIBUTE_HIDDEN);
      if (!dots && !hidden) {
        RefPtr<QtKroName> entry(new QtKroName);
        // The name as the file system has it: the images of its Windows form
        // turned back (NameMap.h).
        RefPtr<QtStr> shown(new QtStr);
        AppendKroForm(shown.GetRef(), n);
        entry->m_fileName = shown;
        entry->m_attrs = EntryAttrs(*this, room + at);
        if (names->Size() < kNamesPerReply) names->Add(entry);
        else dir->m_pendingNames.push_back(entry.Get());
      }
      if (!e.NextEntryOffset) break;
      at += e.NextEntryOffset;
    }
  }

  // One record for all the names a listing left out, once it has read them
  // all, however many there were.
  if (dir->m_end && dir->m_leftOut && !dir->m_leftOutLogged) {
    dir->m_leftOutLogged = true;
    if (!request.m_internal) {
      KroLog log(*this, 27250,
                 KroLastingText{u"Entries left out of the listing: their names are not valid file names here."}, 3);
      log.AddParameters().AddPath(path);
      log.AddNum(u"leftOut", dir->m_leftOut, 0);
      SendLog(request, log);
    }
  }
  if (dir->m_storedError && (names->Size() == 0 || dir->m_restart))
    FailOnPath(*this, request, 27200, path, MapError(*dir->m_storedError), *dir->m_storedError);
  AnswerReadDir(*this, request, dir->m_listStats, path, names, dir->m_end && dir->m_pendingNames.empty());
}
