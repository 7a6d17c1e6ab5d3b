// Windows paths and the file system: the drive table.
//
// The code names files by Windows paths ("C:\dir\file", "\\?\C:\dir\file",
// "\dir\file", "dir\file", "C:file"). The drive table says which folder of
// the file system each drive letter stands for. It is the setting
// KRO_DRIVES, a comma-separated list of LETTER=ROOT entries:
//
//     KRO_DRIVES=C=/,D=/srv/data
//
// Each ROOT is an absolute POSIX path without "." or ".." (and without a
// comma); it should be written as the system reports it (no symbolic
// links), so that the way back from POSIX paths finds it. A letter may
// appear once and is taken without regard to case.
// Unset or empty, the table is C=/ alone. A malformed value is not guessed
// at: the table then has no drive, and every conversion fails with
// ERROR_INVALID_DRIVE.
//
// From a Windows path to a POSIX path:
//   - U+0000 or an unpaired surrogate in the path: ERROR_INVALID_NAME (the
//     name could not be handed to the system as it stands); an empty path:
//     ERROR_PATH_NOT_FOUND.
//   - "\\?\" in front of a drive path is dropped; "\\?\UNC\..." and
//     "\\server\share" paths: ERROR_BAD_NETPATH (no network names here);
//     other device or volume paths ("\\.\X", "\\?\Volume{...}"):
//     ERROR_NOT_SUPPORTED. Named pipes are opened by their own layer before
//     any path is mapped.
//   - "/" separates like "\".
//   - A path without a drive resolves against the current directory: "\x"
//     on the current directory's drive, "x" below the current directory.
//     "C:x" lies below the drive's current directory, which is the process's
//     current directory when that lies on the drive, else the drive's root.
//   - "." and ".." are resolved by name and never climb above the drive's
//     root (D:\..\x is D:\x), as on a real drive. Symbolic links are
//     followed only where they stay beneath the root (OpenBeneath below).
//   - A drive that the table lacks: ERROR_PATH_NOT_FOUND.
//   - Names are taken as they stand: letter case counts, trailing dots and
//     blanks are kept, a run of dots is a name, ":" is an ordinary
//     character (no stream), and the images of the characters Windows
//     forbids in names become those characters (NameMap.h: U+F03F is "?",
//     U+F05C a "\" inside a name). A trailing separator stays ("C:\dir\"
//     is "/dir/"), so the system still checks that the name is a
//     directory.
//
// From a POSIX path to a Windows path: the drive whose root holds the path,
// the longest root winning (the first in the table among equal ones):
// with the table above, /srv/data/x is D:\x and /etc is C:\etc; each name
// in its Windows form (NameMap.h: /x/a:b is C:\x\a<U+F03A>b). A path under
// no drive's root, or with a name that cannot be carried (bytes that are
// no UTF-8, an image already in it), has no Windows form.
//
// Opening: every open of a mapped path goes through OpenBeneath, which
// resolves the path beneath the drive's root whatever symbolic links say.
// With openat2 (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) a link that stays
// beneath the root is followed and one that leads out is refused; where
// the kernel refuses a path wholesale (an absolute link on the way), the
// path is walked name by name and each link followed by its text, so that
// an absolute link whose text names a place beneath the root's own path
// is followed too. On a kernel without openat2 the path is walked one name
// at a time with O_NOFOLLOW, and then no symbolic link is followed at all. Either way a
// refused link fails with EACCES (ERROR_ACCESS_DENIED). A drive whose root
// is "/" holds everything, so there links are followed as the system
// follows them (but for the magic links of /proc where openat2 exists).
// Only regular files
// and directories open, unless the caller asks for other kinds on purpose
// (kOpenAnyType): a FIFO, socket or device node fails with EACCES as well.
#pragma once

#include "platform/WinTypes.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A Windows path taken apart: the root folder of its drive and the path
// below that root ("/"-separated, without "." or "..", "" for the root
// itself, ending in "/" when the Windows path ended in a separator).
struct MappedPath {
  std::string root;
  std::string below;
  // root and below joined: the path the system knows the file by.
  std::string Posix() const;
};

// "\\" and "/" both separate the names of a Windows path.
inline bool IsPathSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// The names of a path below a drive's root, with "." and ".." resolved by
// name and never above the root (empty names from repeated separators are
// dropped).
std::vector<std::u16string_view> NamesBelowRoot(std::u16string_view path);

class DriveTable {
 public:
  // A table from a KRO_DRIVES value (see above).
  explicit DriveTable(std::string_view setting);

  // False when the setting was malformed (the table then has no drive).
  bool Valid() const { return m_valid; }
  // The root folder of a drive letter (either case), or null.
  const std::string* RootOf(WCHAR letter) const;

  // A Windows path mapped to its drive's root and the path below it; 0 or
  // the Win32 error (see above).
  DWORD Map(std::u16string_view windowsPath, MappedPath* mapped) const;
  // The POSIX path of a Windows path; 0 or the Win32 error (see above).
  DWORD ToPosix(std::u16string_view windowsPath, std::string* posix) const;
  // The Windows path of an absolute POSIX path; false when no drive holds
  // it.
  bool ToWindows(std::string_view posixPath, std::u16string* windows) const;
  // The process's current directory in Windows form; 0 or the Win32 error
  // (ERROR_PATH_NOT_FOUND when no drive holds it, ERROR_INVALID_DRIVE for
  // a malformed table).
  DWORD CurrentDirectory(std::u16string* windows) const;

  struct Drive {
    WCHAR letter;      // upper case
    std::string root;  // absolute, without a trailing "/" unless it is "/"
  };
  // The drives in the order the setting lists them.
  const std::vector<Drive>& List() const { return m_drives; }
  // The drive whose root holds an absolute POSIX path (the longest root
  // wins), with the part below the root ("" or beginning with "/"); null
  // when none does.
  const Drive* Holder(std::string_view posixPath, std::string_view* below) const;

 private:
  bool m_valid = true;
  std::vector<Drive> m_drives;
};

// The process's drive table, read from KRO_DRIVES on first use.
std::shared_ptr<const DriveTable> Drives();
// Reads KRO_DRIVES again: for a process that changes the setting while it
// runs (tests do). Conversions already under way keep the table they began
// with.
void ReloadDrives();

// Options of OpenBeneath.
// Open FIFOs, sockets and device nodes too (a caller that means to).
constexpr unsigned kOpenAnyType = 1;
// Walk the path name by name even where openat2 exists (the way taken on
// kernels without it; tests use it to check that way).
constexpr unsigned kOpenByWalk = 2;
// With O_PATH | O_NOFOLLOW: a symbolic link as the last name opens as the
// link itself (for a caller that reads the link, not its target).
constexpr unsigned kOpenLinks = 4;

// Opens `below` (a MappedPath's) beneath `root` with open(2)'s flags and
// mode, never leaving root (see above). O_CREAT is taken only with O_EXCL
// (it then makes a new regular file; a symbolic link in its place is never
// followed); O_PATH asks for no data access. Close-on-exec always. Returns
// the descriptor, or -1 with errno: EACCES for a link that would lead out
// of root or for a kind of file not asked for, EINVAL for O_CREAT without
// O_EXCL, else the system's answer.
int OpenBeneath(const std::string& root, std::string_view below, int flags, mode_t mode = 0, unsigned options = 0);
// The same beneath an open directory (rootFd), which stands for the root:
// nothing leads out of it, even when it is "/". Saves opening the root for
// a caller that keeps it open. With `found`, the status of the opened file
// where the open had to look at it anyway (to check its kind), so that the
// caller need not ask again; st_mode is 0 where it did not.
int OpenBeneathFd(int rootFd, std::string_view below, int flags, mode_t mode = 0, unsigned options = 0,
                  struct stat* found = nullptr);
// The same for a Windows path through the process's drive table; -1 with
// *error set to the Win32 error (and errno to the system's, when the system
// answered).
int OpenMapped(std::u16string_view windowsPath, int flags, mode_t mode, unsigned options, DWORD* error);

// "/proc/self/fd/N" of a descriptor, the magic link that reopens the very
// file it holds; written digit by digit, as it is made for every open.
struct ProcFdPath {
  explicit ProcFdPath(int fd) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char* p = path;
    for (const char* c = kPrefix; *c;) *p++ = *c++;
    char digits[12];
    int n = 0;
    unsigned v = fd < 0 ? 0u - static_cast<unsigned>(fd) : static_cast<unsigned>(fd);
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    if (fd < 0) *p++ = '-';
    while (n) *p++ = digits[--n];
    *p = 0;
  }
  char path[32];
};

}  // namespace plat
