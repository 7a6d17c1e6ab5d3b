// Changes to the names of a volume under their Windows names: directories
// made and removed, files deleted, moved and linked, and the attributes of
// a name.
//
// Every path goes through the drive table (PathMap.h), and each of its
// names through the name mapping (NameMap.h: the images of the characters
// Windows forbids stand for those characters). The folder that
// holds the name is opened beneath its drive's root (plat::OpenBeneath), so
// no symbolic link or ".." leads out of the drive, and the call itself
// works on the last name relative to that folder, never following a
// symbolic link that the last name is. A new name that no Windows path
// could address (plat::CanCarryName) is refused with
// ERROR_INVALID_NAME; a path that names a drive's root itself (nothing to
// create, remove or move) with ERROR_ACCESS_DENIED, or ERROR_ALREADY_EXISTS
// for CreateDirectoryW.
#pragma once

#include "platform/Event.h"  // SECURITY_ATTRIBUTES
#include "platform/FileAttrs.h"
#include "platform/WinTypes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2

// A new directory, mode 0777 less the umask. ERROR_ALREADY_EXISTS when the
// name is taken (by anything), ERROR_PATH_NOT_FOUND when its folder is
// missing. Security attributes: the inherit flag only; a security
// descriptor fails with ERROR_NOT_SUPPORTED (see FileSecurity.h for what a
// descriptor can say here, applied afterwards with SetSecurityInfo).
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
// An empty directory, or a symbolic link whose target is a directory
// beneath the drive's root (the link goes, as Windows removes a directory
// link). ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file,
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing name / folder.
BOOL RemoveDirectoryW(LPCWSTR path);
// A file or a symbolic link (of any target). A directory and a read-only
// file (the owner's write bit clear) fail with ERROR_ACCESS_DENIED, as on
// Windows.
BOOL DeleteFileW(LPCWSTR path);
// Renames a file, directory or symbolic link. An existing target:
// ERROR_ALREADY_EXISTS without MOVEFILE_REPLACE_EXISTING; with it the name
// is replaced atomically as the system allows (unlike Windows, which never
// replaces a directory): a file or link by a file or link, whatever its
// own mode, and an empty directory by a directory; a directory that is not
// empty fails with ERROR_DIR_NOT_EMPTY, a directory by a file with
// ERROR_DIRECTORY_NOT_SUPPORTED, a file by a directory with
// ERROR_DIRECTORY, and a refusal of the folder's with ERROR_ACCESS_DENIED.
// A file or link replaced is kept under a second name (a hard link) of
// its own in its own folder, hidden, until the move has passed its check
// of what landed (a link that leads out from its new folder, swapped in by
// another writer, is refused and taken back with ERROR_ACCESS_DENIED, and
// the file replaced comes back to its name); it is never under any name
// outside its folder. Where it takes no second name (a file of another
// owner under protected_hardlinks, a file system without hard links) it
// is moved aside in its folder first, so that its name is missing for a
// moment; where it cannot be moved aside either, the move fails with the
// reason and changes nothing (rename(2) would refuse it too: the folder
// decides both alike).
// A path that ends in a separator names a folder: a symbolic link there
// is not followed to be removed or moved (ERROR_DIRECTORY, as rmdir(2) and
// rename(2) refuse it), and looked through (GetFileAttributesW) only
// beneath the root.
// Across file
// systems: ERROR_NOT_SAME_DEVICE unless MOVEFILE_COPY_ALLOWED is given; with
// it a file (or link) is copied under a temporary name in the target
// folder (data, permissions, times, DOS attributes), put in place the same
// way as a rename, and the source removed where its name still leads to
// the file copied, unchanged (SettleCopiedSource); a directory is never
// copied (ERROR_NOT_SAME_DEVICE). A source that another writer changed
// meanwhile stays with its newer version, and the move fails with
// ERROR_FILE_INVALID: changed while it was copied (written, or another file
// put under its name), nothing is put in place; changed once copied, the
// copy stays at the new name too. A source that cannot be moved aside (nor
// so removed) stays too, and the move fails with the reason, the copy at
// the new name (Windows reports success there). Other flags:
// ERROR_INVALID_PARAMETER.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
// A symbolic link at `link` whose target is `target` as the client gave
// it: a drive path on the link's own drive is stored relative to the link's
// folder (so the link resolves beneath the drive's root), a relative target
// keeps its names (their images turned back) with "/" for "\". A target on
// another drive is stored as its absolute system path; opens beneath a root
// never follow it. The directory flag is accepted (the system needs no
// kind).
BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags);
// A second name for a file (never a directory: ERROR_ACCESS_DENIED). The
// existing name is not followed when it is a symbolic link.
// ERROR_ALREADY_EXISTS, ERROR_NOT_SAME_DEVICE. Security attributes must be
// null (ERROR_NOT_SUPPORTED).
BOOL CreateHardLinkW(LPCWSTR newName, LPCWSTR existing, LPSECURITY_ATTRIBUTES attributes);
// The attribute word of a name (FileAttrs.h), not following a final
// symbolic link; INVALID_FILE_ATTRIBUTES with the last error.
DWORD GetFileAttributesW(LPCWSTR path);

namespace plat {

// The folder of a path opened beneath its root (O_PATH) and the path's
// last name ("" when the path names the root itself). The root is either
// the drive of a Windows path, or an open directory that stands for the
// root: nothing leads out of it, not even a symbolic link that the drive
// table would follow.
class ParentDir {
 public:
  ParentDir() = default;
  ~ParentDir();
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;

  // 0 or the Win32 error (ERROR_PATH_NOT_FOUND for a missing folder).
  DWORD Open(std::u16string_view windowsPath);
  // A path below the directory open on `root` ("a\b"; "" for the
  // directory itself; ".." is taken by name and stops at the root).
  DWORD OpenBeneath(HANDLE root, std::u16string_view below);

  int Fd() const { return m_fd; }
  const std::string& Name() const { return m_name; }
  // The drive's root folder; empty beneath an open directory.
  const std::string& Root() const { return m_root; }
  // The open root directory (-1 for a drive), not owned.
  int RootFd() const { return m_rootFd; }
  // Opens a path below the same root as this one (O_PATH and friends).
  int OpenSameRoot(std::string_view below, int flags) const;
  // The folder's path below the root ("" for the root).
  const std::string& FolderBelow() const { return m_folder; }
  // The name relative to Fd() for the calls that act on it and never
  // follow a final symbolic link (mkdirat, unlinkat, renameat2, symlinkat;
  // "." for the root itself). A path that ended in a separator keeps it
  // here, so that the system refuses, at the moment it acts, what is no
  // folder ("f/" of a file or a link is "not a directory"). A look at the
  // name (statx, openat, readlinkat, linkat's existing name) uses Name(),
  // judged by the one rule of NameOps.cpp (JudgeName): with the "/" those
  // calls would follow a link there, out of the root too.
  const char* At() const { return m_name.empty() ? "." : m_at.empty() ? m_name.c_str() : m_at.c_str(); }
  // Whether the path ended in a separator: its last name must be a folder.
  bool FolderOnly() const { return !m_at.empty(); }

 private:
  int m_fd = -1;
  bool m_ownFd = true;  // false where m_fd is the root's own
  int m_rootFd = -1;
  std::string m_root;
  std::string m_folder;
  std::string m_name;
  std::string m_at;  // m_name and "/" when the path ended in a separator
};

// The names of a "/"-separated path, empty ones left out.
std::vector<std::string_view> PathNames(std::string_view path);

// The text a symbolic link at linkBelow (a path below a drive's root) must
// hold to lead to targetBelow on the same drive: "../x/y" and the like.
std::string RelativeLinkText(std::string_view linkBelow, std::string_view targetBelow);

// The calls above for paths below an open directory (the root of a mount,
// ParentDir::OpenBeneath): the same contracts, with the root directory in
// place of the drive's root. A link target is a path below the same root
// and is stored relative to the link.
// A new folder gets `mode` (its permission bits; the umask applies), 0777
// as CreateDirectoryW gives it unless asked for less.
BOOL CreateDirectoryBeneath(HANDLE root, std::u16string_view below, mode_t mode = 0777);
// CreateDirectoryW with the permission bits of the new folder.
BOOL CreateDirectoryWithMode(LPCWSTR path, mode_t mode);
BOOL RemoveDirectoryBeneath(HANDLE root, std::u16string_view below);
BOOL DeleteFileBeneath(HANDLE root, std::u16string_view below);
BOOL MoveFileBeneath(HANDLE root, std::u16string_view oldBelow, std::u16string_view newBelow, DWORD flags);
// With `text` not empty the link holds that text as it is, a link text of
// the file system and no Windows path, instead of the relative form of
// targetBelow. Either is read from the folder the link is made in as the
// system resolved it (a folder reached through a link to "." lies higher
// than its path as written says): a text that leads out of the root from
// there fails with ERROR_ACCESS_DENIED.
BOOL CreateSymbolicLinkBeneath(HANDLE root, std::u16string_view linkBelow, std::u16string_view targetBelow,
                               std::u16string_view text = {});
BOOL CreateHardLinkBeneath(HANDLE root, std::u16string_view newBelow, std::u16string_view existingBelow);
DWORD GetFileAttributesBeneath(HANDLE root, std::u16string_view below);

// Renames the object open on fd to a new Windows path (the rename by
// handle of SetFileInformationByHandle, FileRenameInfo): its current name
// must still lead to it (else ERROR_FILE_NOT_FOUND), and the move follows
// MoveFileExW's rules without copying (ERROR_NOT_SAME_DEVICE across file
// systems). Linux renames by name only: another writer who swaps the name
// between that look and the rename has the object then under it moved (a
// link as itself, its text judged where it lands), never one it leads to.
BOOL RenameOpenFile(int fd, std::u16string_view newPath, bool replace);
// The same beneath an open root directory: the file's current name must
// lie below it (else ERROR_ACCESS_DENIED), and so does the new name.
BOOL RenameOpenFileBeneath(HANDLE file, HANDLE root, std::u16string_view newBelow, bool replace);

// A file as a move by copy found it: which file it is (device, inode, its
// kind) and what was written to it (size, modification time).
struct FileMark {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
};
FileMark MarkOf(const struct stat& st);
// Whether `now` is the file `copied` marks, unwritten since: the same file
// and, for a regular file, the same size and modification time (a link
// holds no data of its own: its identity says it all).
bool StillTheFileCopied(const FileMark& copied, const FileMark& now);

// The steps through which the source of a move by copy goes once the copy
// stands at the new name, on a local file system or through a mount's
// provider alike: moved aside under a hidden name in its own folder (never
// replacing anything), looked at there, then removed from there or put
// back under its name.
class SourceSteps {
 public:
  virtual ~SourceSteps() = default;
  // 0 once the source stands aside; else an errno (ENOENT: nothing stood
  // under its name).
  virtual int MoveAside() = 0;
  // What stands aside now; false where that cannot be told.
  virtual bool LookAside(FileMark* now) = 0;
  // 0 once it is gone; else an errno.
  virtual int RemoveAside() = 0;
  virtual void PutBack() = 0;
};

// What became of the source of a move by copy.
enum class SourceFate {
  kRemoved,  // it was still the file copied, and went
  kGone,     // nothing stood under its name any more
  kChanged,  // another file, or one written since: put back, it stays
  kKept,     // it could not be moved aside, nor removed from there (*err
             // says why): it stays
};

// The one rule for the source of a move by copy, a move to another file
// system inside one mount and a move between two mounts alike: it goes
// only where, moved aside, it is still the file copied; anything else goes
// back under its name and stays, and the move is no success.
SourceFate SettleCopiedSource(SourceSteps& steps, const FileMark& copied, int* err);

// The steps of a move or hard link once its look is over: for a replacing
// move of a file or link onto a file or link, the replaced file kept under
// a second name in its own folder, else moved aside there; the rename
// itself (any move); the new name of a hard link; the take-back of what a
// check behind refused.
enum class MoveStep { kKeepByLink, kKeepAside, kMove, kLink, kTakeBack };
// For tests only: where set, asked before each step; a non-zero errno
// makes that step fail with it (a take-back runs whatever it answers).
// The hook may also act as another writer at that moment (between a look
// and the act that follows it).
extern int (*g_moveStepHook)(MoveStep);

}  // namespace plat
