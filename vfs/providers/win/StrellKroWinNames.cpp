/*
 * Carries out file system calls on long paths in one of two ways. Without a root directory the
 * path goes to the plain Win32 call; in root directory mode Beneath first turns it into a root
 * handle and a relative part, and the matching "Beneath" platform call works from those. Failures
 * in Beneath set the last error, so callers can read it the same way in both modes. The helpers at
 * the end compute create modes and attribute words without touching the disk.
 */
#include "vfs/providers/win/StrellKroWinNames.h"

#include <cstring>
#include <string_view>

#include "fsproto/QtKroAttrs.h"
#include "platform/File.h"
#include "platform/FileQuery.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/NameOps.h"
#include "vfs/providers/win/StrellKroWin.h"

namespace krowin {
namespace {

// The view points into the string's own buffer, so the string must outlive the call that uses it
// and stay unchanged meanwhile.
std::u16string_view View(const ncwstring& s) { return std::u16string_view(s.c_str(), s.size()); }

// In root directory mode: the mount's root handle (taken on first use when
// the root did not exist at start, as the provider's opens do) and the part
// of the long path below the root. False with the last error set when the
// path is not below the root or the root cannot be opened.
bool Beneath(const StrellKroWin& w, W longPath, HANDLE& root, ncwstring& below) {
  if (!w.BelowRoot(longPath, below)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  root = w.RootDirHandle();
  if (!root) {
    // Opening the root through the provider gives it the chance to take its root handle. The probe
    // itself is closed at once, and RootDirHandle is asked again for the handle to use.
    HANDLE probe = w.CreateFileAt(w.m_rootDirLong.AsSeq(), 0x80, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    root = w.RootDirHandle();
  }
  if (!root) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool RootMode(const StrellKroWin& w) { return !w.m_rootDirPath.empty(); }

// Makes a string whose c_str() can go to a Win32 call. As a temporary it lasts until the end of
// the full expression, so the pointer must not be kept beyond that.
ncwstring Z(W s) { return ncwstring(s); }

}  // namespace

// The client's mode counts only when the attributes are present and flagged as holding
// permissions; otherwise `unasked` is returned unmasked. Only the nine permission bits are kept:
// 04755 gives 0755.
uint32_t ClientCreateMode(const QtKroAttrs* attrs, uint32_t unasked) {
  if (!attrs || !(attrs->m_validAttrFlags & KroAttrFlag::Permissions)) return unasked;
  return attrs->m_permissions & 0777;
}

BOOL CreateDirectory(const StrellKroWin& w, W longPath, mode_t mode) {
  if (!RootMode(w)) return plat::CreateDirectoryWithMode(Z(longPath).c_str(), mode);
  HANDLE root;
  ncwstring below;
  // The && matters: `root` and `below` are filled only once Beneath has succeeded.
  return Beneath(w, longPath, root, below) && plat::CreateDirectoryBeneath(root, View(below), mode);
}

BOOL RemoveDirectory(const StrellKroWin& w, W longPath) {
  if (!RootMode(w)) return RemoveDirectoryW(Z(longPath).c_str());
  HANDLE root;
  ncwstring below;
  return Beneath(w, longPath, root, below) && plat::RemoveDirectoryBeneath(root, View(below));
}

BOOL DeleteFile(const StrellKroWin& w, W longPath) {
  if (!RootMode(w)) return DeleteFileW(Z(longPath).c_str());
  HANDLE root;
  ncwstring below;
  return Beneath(w, longPath, root, below) && plat::DeleteFileBeneath(root, View(below));
}

BOOL MoveFile(const StrellKroWin& w, W oldLong, W newLong, DWORD moveFlags) {
  if (!RootMode(w)) return MoveFileExW(Z(oldLong).c_str(), Z(newLong).c_str(), moveFlags);
  HANDLE root;
  ncwstring oldBelow, newBelow;
  // Both paths must lie below the root before anything is moved. Both calls fill the same `root`,
  // as there is one root per provider.
  if (!Beneath(w, oldLong, root, oldBelow) || !Beneath(w, newLong, root, newBelow)) return FALSE;
  return plat::MoveFileBeneath(root, View(oldBelow), View(newBelow), moveFlags);
}

BOOL CreateSymbolicLink(const StrellKroWin& w, W linkLong, W targetLong, bool directory, W text) {
  if (!RootMode(w)) {
    // A relative text goes in as a Windows target: its names in their
    // Windows form (NameMap.h), which the call turns back.
    ncwstring target;
    // Without a text the link points to the long target path.
    if (text.empty()) target = ncwstring(targetLong);
    else StrellKroWin::AppendWinForm(target, text);
    return CreateSymbolicLinkW(Z(linkLong).c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  }
  HANDLE root;
  ncwstring linkBelow, targetBelow;
  // The target must be below the root too, even when a text is given; otherwise no link is made.
  if (!Beneath(w, linkLong, root, linkBelow) || !Beneath(w, targetLong, root, targetBelow)) return FALSE;
  return plat::CreateSymbolicLinkBeneath(root, View(linkBelow), View(targetBelow),
                                         std::u16string_view(text.data(), text.size()));
}

BOOL CreateHardLink(const StrellKroWin& w, W newLong, W existingLong) {
  if (!RootMode(w)) return CreateHardLinkW(Z(newLong).c_str(), Z(existingLong).c_str(), nullptr);
  HANDLE root;
  ncwstring newBelow, existingBelow;
  if (!Beneath(w, newLong, root, newBelow) || !Beneath(w, existingLong, root, existingBelow)) return FALSE;
  return plat::CreateHardLinkBeneath(root, View(newBelow), View(existingBelow));
}

DWORD GetFileAttributes(const StrellKroWin& w, W longPath) {
  if (!RootMode(w)) return GetFileAttributesW(Z(longPath).c_str());
  HANDLE root;
  ncwstring below;
  // Failure needs this value rather than FALSE, because the result is an attribute word and
  // callers compare it with the Win32 failure value.
  if (!Beneath(w, longPath, root, below)) return INVALID_FILE_ATTRIBUTES;
  return plat::GetFileAttributesBeneath(root, View(below));
}

BOOL RenameByHandle(const StrellKroWin& w, HANDLE h, W newLong, bool replace) {
  // Only the new name is resolved against the root; the object to rename is already fixed by the
  // open handle.
  if (RootMode(w)) {
    HANDLE root;
    ncwstring below;
    return Beneath(w, newLong, root, below) && plat::RenameOpenFileBeneath(h, root, View(below), replace);
  }
  // The file-rename record: replace flag, root directory, name length in
  // bytes, the name and one zero character.
  const uint64_t bytes = 22 + newLong.size() * sizeof(WCHAR);
  datavect<unsigned char> buf;
  buf.resize(bytes);
  auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  r->ReplaceIfExists = replace;
  r->RootDirectory = nullptr;
  r->FileNameLength = static_cast<DWORD>(newLong.size() * sizeof(WCHAR));
  std::memcpy(r->FileName, newLong.data(), newLong.size() * sizeof(WCHAR));
  const BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, r, static_cast<DWORD>(bytes));
  // Saved before the buffer is cleared and set again afterwards, so the caller sees the rename's
  // own error.
  const DWORD e = GetLastError();
  std::memset(buf.data(), 0, buf.size());
  SetLastError(e);
  return ok;
}

// Changes just the attributes marked in `valid`. With word 0x21 (read-only, archive), both
// ReadOnly and Hidden valid and only Hidden set in `bits`, the result is 0x22: read-only is
// cleared, hidden added, archive kept.
uint32_t ApplyBits(uint32_t word, uint32_t bits, uint32_t valid) {
  auto apply = [&](uint32_t bit, uint32_t attr) {
    if (valid & bit) word = (bits & bit) ? (word | attr) : (word & ~attr);
  };
  apply(KroAttrBit::ReadOnly, FILE_ATTRIBUTE_READONLY);
  apply(KroAttrBit::System, FILE_ATTRIBUTE_SYSTEM);
  apply(KroAttrBit::Hidden, FILE_ATTRIBUTE_HIDDEN);
  apply(KroAttrBit::Archive, FILE_ATTRIBUTE_ARCHIVE);
  return word;
}

uint32_t SettablePart(uint32_t word) {
  word &= kSettableAttributes;
  // An empty result becomes FILE_ATTRIBUTE_NORMAL, the Windows value for a file with no other
  // attributes, so zero is never returned.
  return word ? word : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace krowin
