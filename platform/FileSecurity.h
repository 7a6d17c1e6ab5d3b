// The security of files under their Windows names: owner, group and DACL of
// a file from its owner, group and mode bits, and back.
//
// The owner is the Unix user's SID S-1-22-1-<uid>, the group the Unix
// group's S-1-22-2-<gid>. The DACL has three access-allowed entries, in
// this order: the owner, the group, and Everyone (S-1-1-0) for the other
// users; each holds the rights of its three mode bits, none for a class
// without any (the entry still says that the class has none):
//   r: read data, read extended attributes, read attributes, read control,
//      synchronize (0x120089);
//   w: write data, append data, write extended attributes, write attributes
//      (0x116), and delete-child for a directory (0x40);
//   x: execute (0x20);
// and the owner's entry also holds delete, read control, write DAC and
// write owner (0xF0000) with read and write attributes (0x180): what the
// owner may always do to a file here.
// A DACL is applied back only where the mode bits can say it: every entry
// access-allowed and not inherit-only (it would apply to children alone),
// for the owner (its SID, or Creator Owner S-1-3-0, which OWNER@ names),
// the group (its SID, or Creator Group S-1-3-1 for GROUP@) or Everyone
// (S-1-1-0); entries for one of them add up. r, w and x come from read data
// (0x1), write data (0x2) and execute (0x20) of the mask (a generic right
// counts as its file rights). The owner's and the group's entries set their
// triplets and Everyone's the others'; as everyone includes the owner and
// the group, a class without an entry of its own gets Everyone's rights. So
// a DACL read from a file applies back as it was, and one of Everyone alone
// gives its rights to all three classes. Anything else (a deny entry,
// another principal, a null DACL) fails with ERROR_NOT_SUPPORTED and
// changes nothing; DaclRefusalOf says which entry and why. The set-user-ID,
// set-group-ID and sticky bits stay.
// The owner and group are a Unix user's and a Unix group's SIDs
// (ERROR_INVALID_OWNER or ERROR_INVALID_PRIMARY_GROUP for any other SID) and
// change as chown(2) allows: ERROR_ACCESS_DENIED where the system refuses.
// There is no SACL: asking for one fails with ERROR_PRIVILEGE_NOT_HELD, as
// the privilege is never granted.
#pragma once

#include "platform/Security.h"
#include "platform/SecurityInfo.h"
#include "platform/WinTypes.h"

#include <sys/types.h>

#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000

#ifndef ERROR_INVALID_OWNER
#define ERROR_INVALID_OWNER 1307L
#endif
#ifndef ERROR_INVALID_PRIMARY_GROUP
#define ERROR_INVALID_PRIMARY_GROUP 1308L
#endif
#ifndef ERROR_PRIVILEGE_NOT_HELD
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#endif

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};

// GetSecurityInfo (SecurityInfo.h) gives a file's descriptor as described
// above for SE_FILE_OBJECT and a handle open on the file (any access).
// Applies the requested parts (see above). Returns 0 or the Win32 error.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL sacl);

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control, DWORD* revision);
// "S-1-<authority>-<sub>..." (up to 15 sub-authorities, decimal authority)
// into a LocalAlloc block; ERROR_INVALID_SID for anything else.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

namespace plat {

// Why mode bits cannot say a DACL: the reason and the entry (from 0).
struct DaclRefusal {
  enum class Reason { None, NullDacl, Malformed, NotAllowed, InheritOnly, OtherPrincipal };
  Reason reason = Reason::None;
  DWORD entry = 0;
};

// The DACL's mode bits (rwx for owner, group, others) for a file owned by
// uid and gid; 0 or ERROR_NOT_SUPPORTED (see above), with the reason in
// `why` when given.
DWORD ModeFromDacl(PACL dacl, uid_t uid, gid_t gid, mode_t* mode, DaclRefusal* why = nullptr);

// Why SetSecurityInfo refuses this DACL for the file open as `handle`,
// given the owner and group the same call sets (null: the file's own);
// Reason::None when mode bits can say it or the file cannot be asked.
DaclRefusal DaclRefusalOf(HANDLE handle, PSID owner, PSID group, PACL dacl);

}  // namespace plat
