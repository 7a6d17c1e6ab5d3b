/*
 * Translates between the Unix owner, group and mode bits of an open file and Windows SIDs and
 * DACLs. Reading takes one fstat, turns each rwx triplet into an access-allowed entry and packs
 * the wanted parts into a single self-relative descriptor. Writing goes the other way:
 * ModeFromDacl folds the entries back into nine bits or refuses, and the file is touched after the
 * requested owner, group and DACL have been accepted. RightsOf and BitsOf have to stay inverse to
 * each other, since a DACL read from a file must apply back to the same mode.
 */
#include "platform/FileSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/LocalMem.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"

namespace {

constexpr ACCESS_MASK kRead = 0x120089;
constexpr ACCESS_MASK kWrite = 0x116;
constexpr ACCESS_MASK kDeleteChild = 0x40;
constexpr ACCESS_MASK kExecute = 0x20;
// None of these bits is one that BitsOf tests, so an owner entry made from the triplet 0 still
// reads back as 0. A bit added here must keep clear of 0x1, 0x2 and 0x20.
constexpr ACCESS_MASK kOwnerAlways = 0xF0000 | 0x180;
constexpr ACCESS_MASK kGenericRead = 0x80000000, kGenericWrite = 0x40000000, kGenericExecute = 0x20000000,
                      kGenericAll = 0x10000000;
constexpr BYTE kInheritOnly = 0x8;

std::vector<BYTE> UserSid(uid_t uid) { return plat::UnixAccountSid(plat::UnixAccount::User, uid); }
std::vector<BYTE> GroupSid(gid_t gid) { return plat::UnixAccountSid(plat::UnixAccount::Group, gid); }
std::vector<BYTE> EveryoneSid() { return plat::MakeSid(1, {0}); }

// The length is compared before the bytes, so memcmp never reads past the end of v. Both sides are
// in binary SID form, where equal bytes mean equal SIDs.
bool Same(PSID sid, const std::vector<BYTE>& v) {
  return sid && IsValidSid(sid) && GetLengthSid(sid) == v.size() && std::memcmp(sid, v.data(), v.size()) == 0;
}

// Takes one triplet already shifted down to 0..7. For a file, 6 gives 0x120089 | 0x116 = 0x12019F;
// a directory adds 0x40 for the write bit.
ACCESS_MASK RightsOf(mode_t bits, bool dir) {
  ACCESS_MASK m = 0;
  if (bits & 4) m |= kRead;
  if (bits & 2) m |= kWrite | (dir ? kDeleteChild : 0);
  if (bits & 1) m |= kExecute;
  return m;
}

// One data bit decides each permission and the rest of the mask is ignored: 0x12019F holds 0x1 and
// 0x2 but not 0x20, so it gives 6 again. A mask with append data (0x4) alone gives no write bit.
mode_t BitsOf(ACCESS_MASK m) {
  mode_t b = 0;
  if (m & (0x1 | kGenericRead | kGenericAll)) b |= 4;
  if (m & (0x2 | kGenericWrite | kGenericAll)) b |= 2;
  if (m & (kExecute | kGenericExecute | kGenericAll)) b |= 1;
  return b;
}

// The shared pointer keeps the file object alive while the caller works with its descriptor, so
// hold it until the last system call.
std::shared_ptr<plat::FileObject> FileOf(HANDLE h) {
  auto f = plat::LookupHandleAs<plat::FileObject>(h);
  return f && f->Fd() >= 0 ? f : nullptr;
}

// An entry; one without rights only when `always` (a class that has none).
void PutAce(std::vector<BYTE>& acl, ACCESS_MASK mask, const std::vector<BYTE>& sid, bool always = false) {
  if (!mask && !always) return;
  // Kept as an offset, because the resize may move the vector's storage.
  const size_t at = acl.size();
  // The 4-byte header and the 4-byte mask come before the SID. Everyone's SID has 12 bytes, so its
  // entry has 20; a Unix user's or group's SID has 16, which makes 24.
  const WORD size = static_cast<WORD>(8 + sid.size());
  acl.resize(at + size);
  ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, 0, size};
  std::memcpy(&acl[at], &h, sizeof h);
  std::memcpy(&acl[at + 4], &mask, 4);
  std::memcpy(&acl[at + 8], sid.data(), sid.size());
}

}  // namespace

namespace plat {

// Collects the rights of three classes in one pass, then fills in classes that were not named. An
// owner entry with read and write, no group entry and Everyone with read give 6, 4 and 4, that is
// 0644. On refusal *mode is left unset; on success *why is left untouched.
DWORD ModeFromDacl(PACL dacl, uid_t uid, gid_t gid, mode_t* mode, DaclRefusal* why) {
  auto refuse = [why](DaclRefusal::Reason reason, DWORD entry) {
    if (why) *why = DaclRefusal{reason, entry};
    return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  };
  // A null DACL is not an empty one: a list without entries passes the loop and gives mode 0.
  if (!dacl) return refuse(DaclRefusal::Reason::NullDacl, 0);
  if (!IsValidAcl(dacl)) return refuse(DaclRefusal::Reason::Malformed, 0);
  const auto owner = UserSid(uid), group = GroupSid(gid), everyone = EveryoneSid();
  const auto creatorOwner = plat::MakeSid(3, {0}), creatorGroup = plat::MakeSid(3, {1});
  mode_t own = 0, grp = 0, all = 0;
  bool ownNamed = false, grpNamed = false;  // the class has an entry of its own
  const BYTE* p = reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL);
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, p, sizeof h);
    // 8 bytes of header and mask plus the smallest SID, 8 bytes without sub-authorities. The check
    // also keeps the walk moving forward, as AceSize is the step to the next entry.
    if (h.AceSize < 16) return refuse(DaclRefusal::Reason::Malformed, i);
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE) return refuse(DaclRefusal::Reason::NotAllowed, i);
    if (h.AceFlags & kInheritOnly) return refuse(DaclRefusal::Reason::InheritOnly, i);
    ACCESS_MASK mask;
    std::memcpy(&mask, p + 4, 4);
    PSID sid = const_cast<BYTE*>(p + 8);
    if (Same(sid, owner) || Same(sid, creatorOwner)) {
      own |= BitsOf(mask);
      // Set even when the mask yields no bits. That keeps a class without rights at 0 where
      // Everyone has some, as for the group in mode 0604.
      ownNamed = true;
    } else if (Same(sid, group) || Same(sid, creatorGroup)) {
      grp |= BitsOf(mask);
      grpNamed = true;
    } else if (Same(sid, everyone)) {
      all |= BitsOf(mask);
    } else {
      return refuse(DaclRefusal::Reason::OtherPrincipal, i);
    }
    p += h.AceSize;
  }
  // Everyone includes the owner and the group: a class without an entry of
  // its own has Everyone's rights.
  if (!ownNamed) own = all;
  if (!grpNamed) grp = all;
  *mode = (own << 6) | (grp << 3) | all;
  return 0;
}

}  // namespace plat

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  // The parts point into the descriptor, so they need it to be taken.
  if (!descriptor && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;

  std::vector<BYTE> ownerSid, groupSid;
  // Room for the header is reserved first and filled in last, when the size and the number of
  // entries are known.
  std::vector<BYTE> acl(sizeof(ACL));
  SECURITY_DESCRIPTOR_CONTROL daclControl = SE_DACL_PRESENT;
  // The calling thread has no file behind it: its owner and group are the process's effective ids,
  // and its DACL is a single entry for that owner.
  if (type == SE_KERNEL_OBJECT && handle == CURRENT_THREAD_PSEUDO_HANDLE) {
    ownerSid = UserSid(geteuid());
    groupSid = GroupSid(getegid());
    PutAce(acl, THREAD_ALL_ACCESS, ownerSid);
  } else if (type == SE_FILE_OBJECT) {
    const auto file = FileOf(handle);
    if (!file) return ERROR_INVALID_HANDLE;
    struct stat st;
    if (fstat(file->Fd(), &st) != 0) return Win32FromErrno(errno);
    ownerSid = UserSid(st.st_uid);
    groupSid = GroupSid(st.st_gid);
    const bool dir = S_ISDIR(st.st_mode);
    // Every class has its entry, one without rights too: Everyone's rights
    // would otherwise stand for the class (see ModeFromDacl).
    PutAce(acl, RightsOf((st.st_mode >> 6) & 7, dir) | kOwnerAlways, ownerSid);
    PutAce(acl, RightsOf((st.st_mode >> 3) & 7, dir), groupSid, true);
    PutAce(acl, RightsOf(st.st_mode & 7, dir), EveryoneSid(), true);
    // A file's rights come from its own mode bits alone: nothing is
    // inherited, so the DACL is protected.
    daclControl |= SE_DACL_PROTECTED;
  } else {
    return ERROR_NOT_SUPPORTED;
  }
  ACL head{ACL_REVISION, 0, static_cast<WORD>(acl.size()), 0, 0};
  WORD count = 0;
  // Entries differ in length, so they are counted by stepping over their sizes. For a file the
  // list has 8 + 24 + 24 + 20 = 76 bytes and the count is 3.
  for (size_t at = sizeof(ACL); at < acl.size(); ++count) {
    ACE_HEADER h;
    std::memcpy(&h, &acl[at], sizeof h);
    at += h.AceSize;
  }
  head.AceCount = count;
  std::memcpy(acl.data(), &head, sizeof head);

  // Self-relative layout: the 20-byte header, then owner, group, DACL.
  struct Relative {
    BYTE Revision, Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner, Group, Sacl, Dacl;
  };
  static_assert(sizeof(Relative) == 20);
  const bool wantOwner = info & OWNER_SECURITY_INFORMATION, wantGroup = info & GROUP_SECURITY_INFORMATION,
             wantDacl = info & DACL_SECURITY_INFORMATION;
  // Without a descriptor the check above has made sure that no part is asked for either; the call
  // then just tells whether the object can be queried.
  if (!descriptor) return 0;
  const size_t total = sizeof(Relative) + (wantOwner ? ownerSid.size() : 0) + (wantGroup ? groupSid.size() : 0) +
                       (wantDacl ? acl.size() : 0);
  // One block holds the header and all parts. The caller releases it with LocalFree, and the
  // owner, group and DACL pointers end with it.
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, total));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  Relative r{SECURITY_DESCRIPTOR_REVISION, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
  size_t at = sizeof(Relative);
  // Appends a part and records its offset from the start of the block. With all three parts of a
  // file wanted, the owner lies at 20, the group at 36 and the DACL at 52; the total is 128. An
  // offset left at 0 means that the part is absent.
  auto put = [&](const std::vector<BYTE>& v, DWORD* offset) {
    std::memcpy(block + at, v.data(), v.size());
    *offset = static_cast<DWORD>(at);
    at += v.size();
  };
  if (wantOwner) put(ownerSid, &r.Owner);
  if (wantGroup) put(groupSid, &r.Group);
  if (wantDacl) {
    put(acl, &r.Dacl);
    r.Control |= daclControl;
  }
  std::memcpy(block, &r, sizeof r);
  if (owner) *owner = wantOwner ? block + r.Owner : nullptr;
  if (group) *group = wantGroup ? block + r.Group : nullptr;
  if (dacl) *dacl = wantDacl ? reinterpret_cast<PACL>(block + r.Dacl) : nullptr;
  if (sacl) *sacl = nullptr;
  *descriptor = block;
  return 0;
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL) {
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  const auto file = FileOf(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  const int fd = file->Fd();
  struct stat st;
  if (fstat(fd, &st) != 0) return Win32FromErrno(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_NOT_SUPPORTED;

  // Everything is checked before anything changes.
  uid_t uid = static_cast<uid_t>(-1);
  // For chown the value -1 means "leave as it is", and the tests below read it as "not requested".
  gid_t gid = static_cast<gid_t>(-1);
  if (info & OWNER_SECURITY_INFORMATION) {
    uint32_t id;
    if (!plat::UnixIdOfSid(owner, plat::UnixAccount::User, &id)) return ERROR_INVALID_OWNER;
    uid = id;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    uint32_t id;
    if (!plat::UnixIdOfSid(group, plat::UnixAccount::Group, &id)) return ERROR_INVALID_PRIMARY_GROUP;
    gid = id;
  }
  mode_t mode = st.st_mode & 07777;
  if (info & DACL_SECURITY_INFORMATION) {
    mode_t rwx;
    // The DACL is judged against the owner and group the file will have after this call, so
    // entries may name a new owner set together with them.
    if (DWORD e = plat::ModeFromDacl(dacl, uid != static_cast<uid_t>(-1) ? uid : st.st_uid,
                                     gid != static_cast<gid_t>(-1) ? gid : st.st_gid, &rwx))
      return e;
    // A DACL speaks of the lower nine bits alone; the upper three come from the mode just read.
    // 01777 with a DACL of 0750 gives 01750.
    mode = (mode & 07000) | rwx;
  }
  // The changes go through a path for the descriptor because fchmod and fchown fail with EBADF on
  // one opened with O_PATH.
  const plat::ProcFdPath proc(fd);
  if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
    // The kernel decides who may give a file away, as chown(2) does: its
    // own owner and group always, a group the caller belongs to, anyone
    // for a caller with the right; its refusal is "access denied".
    if ((uid == st.st_uid || uid == static_cast<uid_t>(-1)) && (gid == st.st_gid || gid == static_cast<gid_t>(-1))) {
      // Nothing to change.
    } else if (fchownat(AT_FDCWD, proc.path, uid, gid, 0) != 0) {
      return Win32FromErrno(errno);
    }
  }
  if ((info & DACL_SECURITY_INFORMATION) && mode != (st.st_mode & 07777) &&
      fchmodat(AT_FDCWD, proc.path, mode, 0) != 0)
    return Win32FromErrno(errno);
  return 0;
}

// Runs ModeFromDacl again with the ids SetSecurityInfo would use, as that call returns an error
// code without the entry at fault. The result starts as Reason::None and a DACL that passes leaves
// it so.
plat::DaclRefusal plat::DaclRefusalOf(HANDLE handle, PSID owner, PSID group, PACL dacl) {
  DaclRefusal why;
  const auto file = FileOf(handle);
  struct stat st;
  if (!file || fstat(file->Fd(), &st) != 0) return why;
  uint32_t uid = st.st_uid, gid = st.st_gid;
  if (owner) UnixIdOfSid(owner, UnixAccount::User, &uid);
  if (group) UnixIdOfSid(group, UnixAccount::Group, &gid);
  mode_t mode;
  ModeFromDacl(dacl, uid, gid, &mode, &why);
  return why;
}

// The result points into the caller's ACL, not at a copy, so it lasts as long as the ACL does.
// Index 2 of a file's DACL lies at 8 + 24 + 24 = 56 bytes.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!acl || !ace || !IsValidAcl(acl) || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, p, sizeof h);
    p += h.AceSize;
  }
  *ace = p;
  return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control, DWORD* revision) {
  if (!sd || !control || !revision) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* p = static_cast<const BYTE*>(sd);
  *revision = p[0];
  std::memcpy(control, p + 2, sizeof *control);
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (!text || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string s = plat::Utf16ToUtf8(text);
  auto bad = [] {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  };
  if (s.size() < 4 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return bad();
  std::vector<unsigned long long> parts;
  size_t i = 2;
  // The bound includes the end of the string so that a trailing "-" is seen as an empty part and
  // refused: in "S-1-5-" the last round starts at the end and finds no digit.
  while (i <= s.size()) {
    size_t j = s.find('-', i);
    if (j == std::string::npos) j = s.size();
    if (j == i || j - i > 20) return bad();
    unsigned long long v = 0;
    for (size_t k = i; k < j; ++k) {
      if (s[k] < '0' || s[k] > '9') return bad();
      v = v * 10 + static_cast<unsigned>(s[k] - '0');
    }
    parts.push_back(v);
    i = j + 1;
  }
  // Revision 1, an authority, 1 to 15 sub-authorities of 32 bits.
  if (parts.size() < 3 || parts.size() > 17 || parts[0] != 1 || parts[1] > 0xFFFFFFFFFFFFull) return bad();
  for (size_t k = 2; k < parts.size(); ++k)
    if (parts[k] > 0xFFFFFFFFull) return bad();
  // The first two parts are the revision and the authority. "S-1-22-1-1000" splits into 1, 22, 1
  // and 1000: two sub-authorities and a block of 16 bytes.
  const size_t count = parts.size() - 2;
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, 8 + 4 * count));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  block[0] = 1;
  block[1] = static_cast<BYTE>(count);
  // The authority is stored with its highest byte first, unlike the sub-authorities, which are
  // copied in the machine's own order. 22 becomes five zero bytes and then 22.
  for (int b = 0; b < 6; ++b) block[2 + b] = static_cast<BYTE>(parts[1] >> (8 * (5 - b)));
  for (size_t k = 0; k < count; ++k) {
    const DWORD v = static_cast<DWORD>(parts[2 + k]);
    std::memcpy(block + 8 + 4 * k, &v, 4);
  }
  *sid = block;
  return TRUE;
}
