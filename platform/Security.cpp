/*
 * Serves the Windows security calls from byte structures in the caller's memory and from the Unix
 * account database. An account name or SID is looked up among a few built-in accounts first and
 * then among the system's users and groups, whose numbers are carried inside SIDs and read back
 * from them. ACLs and security descriptors have to be initialised before entries, owners or lists
 * are put into them, because the later calls check the header that the first one writes. Token
 * calls go through the handle table; the token stands for the effective user and holds no
 * privileges.
 */
#include "platform/Security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/AccountText.h"
#include "platform/CaseMap.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/ModuleText.h"
#include "platform/SystemNames.h"

namespace {

// The fixed head of a SID in memory. The sub-authorities run on past the one declared here, as
// many as SubAuthorityCount says, so a SID with two of them takes 8 + 2 * 4 = 16 bytes and sizeof
// must not be used for its length.
struct SidHeader {
  BYTE Revision;
  BYTE SubAuthorityCount;
  BYTE Authority[6];
  DWORD SubAuthority[1];
};

SidHeader* H(PSID sid) { return static_cast<SidHeader*>(sid); }

// Returns FALSE so that a caller can set the error and leave in one return statement.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// --- text helpers ------------------------------------------------------------

std::string ToUtf8(const WCHAR* s) { return plat::Utf16ToUtf8(s); }

std::u16string FromUtf8(const char* s) { return plat::SystemNameToUtf16(s); }

bool EqualNoCaseAscii(const std::string& a, const std::string& b) { return plat::EqualsAsciiNoCase(a, b); }

// The domain of local accounts: the computer's NetBIOS name, as
// GetComputerNameExW gives it.
std::string ComputerName() {
  // When the name cannot be had, a fixed one stands in, so local accounts still get a domain and
  // names qualified with it still match.
  std::string name;
  if (plat::ComputerName(ComputerNameNetBIOS, &name) != 0) return "LOCALHOST";
  return name;
}

// --- the accounts ---------------------------------------------------------------

struct Account {
  // The binary SID; its size is what the lookups report as the space needed.
  std::vector<BYTE> sid;
  std::string name;
  std::string domain;
  SID_NAME_USE use;
};

// The well-known accounts that have a name here.
std::vector<Account> WellKnown() {
  // The list is built anew and returned by value, so the searches copy the entry they find before
  // the list goes away. Administrators has two sub-authorities and thus a 16-byte SID; the others
  // have one and take 12 bytes.
  return {
      {plat::MakeSid(1, {0}), "Everyone", "", SidTypeWellKnownGroup},
      {plat::MakeSid(5, {18}), "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {plat::MakeSid(5, {11}), "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
      {plat::MakeSid(5, {32, 544}), "Administrators", "BUILTIN", SidTypeAlias},
  };
}

// A null or empty name means this computer. Leading backslashes are dropped before comparing, so a
// name in the \\HOST form matches as well as the bare one.
bool LocalSystem(LPCWSTR systemName) {
  if (!systemName || !*systemName) return true;
  std::string s = ToUtf8(systemName);
  while (!s.empty() && s[0] == '\\') s.erase(0, 1);
  return EqualNoCaseAscii(s, ComputerName()) || EqualNoCaseAscii(s, "localhost") || s == ".";
}

// Searches the well-known accounts, then users, then groups; a user therefore hides a group of the
// same name. The out account is written only on success.
bool FindByName(const std::string& full, Account& out) {
  std::string dom, name = full;
  size_t bs = full.find('\\');
  if (bs != std::string::npos) {
    dom = full.substr(0, bs);
    name = full.substr(bs + 1);
  }
  // Without a domain the name alone decides: "system" finds NT AUTHORITY\SYSTEM. With one, both
  // parts must match, so "BUILTIN\SYSTEM" is not found here.
  for (auto& a : WellKnown())
    if (EqualNoCaseAscii(a.name, name) && (dom.empty() || EqualNoCaseAscii(dom, a.domain))) {
      out = a;
      return true;
    }
  // Unix accounts belong to the computer's own domain; any other domain ends the search before the
  // system's database is asked.
  if (!dom.empty() && !EqualNoCaseAscii(dom, ComputerName())) return false;
  // The strings in pw and gr point into this buffer, so it has to outlive the copy into out. The
  // group lookup reuses it once the user lookup has found nothing.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pres = nullptr;
  // An unknown name is no error for getpwnam_r: it returns 0 and leaves the result null, so both
  // have to be tested.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pres) == 0 && pres) {
    out = {plat::UnixAccountSid(plat::UnixAccount::User, pw.pw_uid), pw.pw_name, ComputerName(), SidTypeUser};
    return true;
  }
  group gr{};
  group* gres = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gres) == 0 && gres) {
    out = {plat::UnixAccountSid(plat::UnixAccount::Group, gr.gr_gid), gr.gr_name, ComputerName(), SidTypeGroup};
    return true;
  }
  return false;
}

// The SID must already have passed IsValidSid, since its length is taken from its own count byte
// before anything else is looked at.
bool FindBySid(PSID sid, Account& out) {
  DWORD len = GetLengthSid(sid);
  for (auto& a : WellKnown())
    if (a.sid.size() == len && std::memcmp(a.sid.data(), sid, len) == 0) {
      out = a;
      return true;
    }
  std::vector<char> buf(16384);
  uint32_t id = 0;
  if (plat::UnixIdOfSid(sid, plat::UnixAccount::User, &id)) {
    passwd pw{};
    passwd* res = nullptr;
    // A user SID whose number has no passwd entry ends the search, because the kind inside the SID
    // already rules out a group.
    if (getpwuid_r(id, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
    // The SID's bytes are copied, so the account does not depend on the caller's buffer.
    out = {std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + len), pw.pw_name,
           ComputerName(), SidTypeUser};
    return true;
  }
  if (plat::UnixIdOfSid(sid, plat::UnixAccount::Group, &id)) {
    group gr{};
    group* res = nullptr;
    if (getgrgid_r(id, &gr, buf.data(), buf.size(), &res) != 0 || !res) return false;
    out = {std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + len), gr.gr_name,
           ComputerName(), SidTypeGroup};
    return true;
  }
  return false;
}

// Copies a text with its terminator when it fits (size counts characters
// with the terminator); otherwise reports the size needed.
bool FitText(const std::string& text, LPWSTR dest, DWORD* size) {
  // Sizes are counted in UTF-16 units after conversion, not in bytes of the source text. "SYSTEM"
  // needs 7 with its terminator, and after a successful copy the size is set to 6, without it.
  std::u16string w = FromUtf8(text.c_str());
  DWORD need = static_cast<DWORD>(w.size() + 1);
  if (!dest || *size < need) {
    *size = need;
    return false;
  }
  std::memcpy(dest, w.c_str(), need * sizeof(WCHAR));
  *size = need - 1;
  return true;
}

}  // namespace

// --- SIDs ---------------------------------------------------------------------------

namespace plat {

// Lays out revision, count, a six-byte authority and the sub-authorities. The authority is
// big-endian, so a one-byte value goes into its last byte, v[7], and the vector's zero fill
// supplies the rest. MakeSid(5, {18}) gives 12 bytes with v[1] = 1, v[7] = 5 and 18 at offset 8.
std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
  std::vector<BYTE> v(8 + 4 * subs.size());
  v[0] = SID_REVISION;
  v[1] = static_cast<BYTE>(subs.size());
  v[7] = authority;
  size_t i = 0;
  for (DWORD s : subs) {
    // The number is stored in the machine's byte order, which is how SidHeader reads it back.
    std::memcpy(&v[8 + 4 * i], &s, 4);
    ++i;
  }
  return v;
}

// S-1-22: the authority of Unix accounts.
constexpr BYTE kUnixAuthority = 22;

// The kind is the first sub-authority and the number the second, so user 1000 and group 1000 get
// different SIDs. UnixIdOfSid undoes this and must change together with it.
std::vector<BYTE> UnixAccountSid(UnixAccount kind, uint32_t id) {
  return MakeSid(kUnixAuthority, {static_cast<DWORD>(kind), id});
}

bool UnixIdOfSid(PSID sid, UnixAccount kind, uint32_t* id) {
  if (!IsValidSid(sid)) return false;
  const SidHeader* h = H(sid);
  static constexpr BYTE kAuthority[6] = {0, 0, 0, 0, 0, kUnixAuthority};
  // The count is tested first, because both sub-authorities read here exist only when it is 2. A
  // SID of the other kind is refused too, which lets FindBySid try user and group in turn.
  if (h->SubAuthorityCount != 2 || std::memcmp(h->Authority, kAuthority, 6) != 0 ||
      h->SubAuthority[0] != static_cast<DWORD>(kind))
    return false;
  *id = h->SubAuthority[1];
  return true;
}

}  // namespace plat

// Looks at the revision and count only; it cannot tell whether the memory behind them is large
// enough. It sets no last error, so callers that report one do so themselves.
BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  SidHeader* h = H(sid);
  return h->Revision == SID_REVISION && h->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Works from the count byte without checking the SID, so the callers here run IsValidSid before
// it.
DWORD GetLengthSid(PSID sid) { return 8 + 4 * static_cast<DWORD>(H(sid)->SubAuthorityCount); }

DWORD GetSidLengthRequired(BYTE count) { return 8 + 4 * static_cast<DWORD>(count); }

// Writes only the 8-byte head. The buffer needs GetSidLengthRequired(count) bytes, and the caller
// still has to fill each sub-authority through GetSidSubAuthority before the SID can be compared
// or copied.
BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
  if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) return Fail(ERROR_INVALID_PARAMETER);
  SidHeader* h = H(sid);
  h->Revision = SID_REVISION;
  h->SubAuthorityCount = count;
  std::memcpy(h->Authority, authority->Value, 6);
  return TRUE;
}

BOOL CopySid(DWORD destLength, PSID dest, PSID source) {
  if (!IsValidSid(source)) return Fail(ERROR_INVALID_SID);
  DWORD n = GetLengthSid(source);
  if (destLength < n) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // memmove allows source and destination to overlap.
  std::memmove(dest, source, n);
  return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return Fail(ERROR_INVALID_SID);
  // FALSE means both "different" and "invalid SID"; clearing the last error lets a caller tell the
  // two apart.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetLengthSid(a);
  // Lengths are compared first, so memcmp does not read past the shorter SID.
  return n == GetLengthSid(b) && std::memcmp(a, b, n) == 0;
}

// Gives a pointer into the SID itself, for reading or filling it. The index must be below the
// SID's count, as it is not compared here.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) { return &H(sid)->SubAuthority[0] + index; }
BYTE* GetSidSubAuthorityCount(PSID sid) { return &H(sid)->SubAuthorityCount; }
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(H(sid)->Authority);
}

// Meant to be called twice: with buffers that are too small it reports both sizes, and with large
// enough ones it fills them. For "Administrators" the sizes are 16 bytes for the SID and 8
// characters for "BUILTIN" with its terminator.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, DWORD* sidSize,
                        LPWSTR domain, DWORD* domainSize, PSID_NAME_USE use) {
  if (!accountName || !sidSize || !domainSize) return Fail(ERROR_INVALID_PARAMETER);
  if (!LocalSystem(systemName)) return Fail(ERROR_NOT_SUPPORTED);
  Account a;
  if (!FindByName(ToUtf8(accountName), a)) return Fail(ERROR_NONE_MAPPED);
  DWORD needSid = static_cast<DWORD>(a.sid.size());
  bool sidFits = sid && *sidSize >= needSid;
  DWORD dsz = *domainSize;
  std::u16string wdom = FromUtf8(a.domain.c_str());
  bool domFits = domain && dsz >= wdom.size() + 1;
  // Both sizes are reported even if only one buffer is short, and neither buffer is touched, so
  // one repeat call is enough.
  if (!sidFits || !domFits) {
    *sidSize = needSid;
    *domainSize = static_cast<DWORD>(wdom.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, a.sid.data(), needSid);
  *sidSize = needSid;
  // This cannot fail, since domFits tested the same length. It also sets the domain size to the
  // length without the terminator, 7 for "BUILTIN".
  FitText(a.domain, domain, domainSize);
  if (use) *use = a.use;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The reverse of LookupAccountNameW, with the same two-call use. For the SID of SYSTEM the first
// call reports 7 characters for the name and 13 for "NT AUTHORITY".
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, DWORD* nameSize, LPWSTR domain,
                       DWORD* domainSize, PSID_NAME_USE use) {
  if (!nameSize || !domainSize) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  if (!LocalSystem(systemName)) return Fail(ERROR_NOT_SUPPORTED);
  Account a;
  if (!FindBySid(sid, a)) return Fail(ERROR_NONE_MAPPED);
  std::u16string wn = FromUtf8(a.name.c_str()), wd = FromUtf8(a.domain.c_str());
  // Both buffers are tested before either is written, so a failure leaves no half-filled result.
  if (!name || *nameSize < wn.size() + 1 || !domain || *domainSize < wd.size() + 1) {
    *nameSize = static_cast<DWORD>(wn.size() + 1);
    *domainSize = static_cast<DWORD>(wd.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  FitText(a.name, name, nameSize);
  FitText(a.domain, domain, domainSize);
  if (use) *use = a.use;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// --- ACLs ---------------------------------------------------------------------------

namespace {

// Walks the ACEs; false when they do not fit the ACL.
bool UsedBytes(PACL acl, DWORD& used) {
  // Each ACE gives its own size, so the end of the last one is found only by stepping through
  // them. With an 8-byte ACL header and one 20-byte ACE the result is 28.
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  DWORD off = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (off + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER* h = reinterpret_cast<ACE_HEADER*>(base + off);
    // An AceSize of zero would keep the walk on the same spot, and one that is too large would
    // lead it out of the ACL. The output is set only when all ACEs pass.
    if (h->AceSize < sizeof(ACE_HEADER) || off + h->AceSize > acl->AclSize) return false;
    off += h->AceSize;
  }
  used = off;
  return true;
}

// Appends one ACE: 4 bytes of header, 4 of mask, then the SID. The order of calls is thus the
// order in the list; nothing here sorts denying entries before allowing ones.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, PSID sid) {
  if (!acl || !IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  // The flags are stored in one byte, so higher bits are refused rather than cut off.
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS || (flags & ~0xFFu)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD used;
  if (!IsValidAcl(acl) || !UsedBytes(acl, used)) return Fail(ERROR_INVALID_ACL);
  DWORD sidLen = GetLengthSid(sid);
  DWORD aceSize = sizeof(ACE_HEADER) + 4 + sidLen;
  // The ACL does not grow: its size was fixed by InitializeAcl. A 12-byte SID makes a 20-byte ACE,
  // so an empty ACL of 28 bytes takes exactly one.
  if (used + aceSize > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  BYTE* p = reinterpret_cast<BYTE*>(acl) + used;
  ACE_HEADER h{type, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p + 4, &mask, 4);
  std::memcpy(p + 8, sid, sidLen);
  acl->AceCount++;
  // The revision is only ever raised, so an ACE added with a lower one does not lower that of the
  // entries before it.
  if (acl->AclRevision < revision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

}  // namespace

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  // AclSize is a 16-bit field, hence the upper limit. The length is then rounded down to a
  // multiple of 4, so 30 is stored as 28.
  if (length < sizeof(ACL) || length > 0xFFFF) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_INVALID_PARAMETER);
  *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
  return TRUE;
}

BOOL IsValidAcl(PACL acl) {
  DWORD used;
  // The order matters: null is ruled out first, and the size must cover the header before the walk
  // relies on it. The ACEs are checked for their sizes only, not for their types or SIDs.
  return acl && acl->AclRevision >= ACL_REVISION && acl->AclRevision <= ACL_REVISION_DS &&
         acl->AclSize >= sizeof(ACL) && UsedBytes(acl, used);
}

BOOL GetAclInformation(PACL acl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS cls) {
  if (cls != AclSizeInformation) return Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  DWORD used;
  if (!IsValidAcl(acl) || !UsedBytes(acl, used)) return Fail(ERROR_INVALID_ACL);
  // The walk keeps used within AclSize, so the subtraction cannot wrap. An ACL of 64 bytes with
  // one 20-byte ACE reports 28 used and 36 free.
  ACL_SIZE_INFORMATION si{acl->AceCount, used, acl->AclSize - used};
  std::memcpy(info, &si, sizeof si);
  return TRUE;
}

// Flags other than the inheritance ones are dropped without an error, here and in the two
// functions that follow.
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags & VALID_INHERIT_FLAGS, mask, sid);
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags & VALID_INHERIT_FLAGS, mask, sid);
}

BOOL AddAuditAccessAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid,
                         BOOL auditSuccess, BOOL auditFailure) {
  // The audit bits come from the two BOOL arguments alone; if they are passed in flags, the mask
  // removes them.
  DWORD f = flags & VALID_INHERIT_FLAGS;
  if (auditSuccess) f |= SUCCESSFUL_ACCESS_ACE_FLAG;
  if (auditFailure) f |= FAILED_ACCESS_ACE_FLAG;
  return AddAce(acl, revision, SYSTEM_AUDIT_ACE_TYPE, f, mask, sid);
}

// --- security descriptors -------------------------------------------------------------

namespace {
SECURITY_DESCRIPTOR* SD(PSECURITY_DESCRIPTOR p) { return static_cast<SECURITY_DESCRIPTOR*>(p); }
// A self-relative descriptor holds offsets where the setters store pointers, so only the absolute
// form is accepted.
bool UsableSd(PSECURITY_DESCRIPTOR p) {
  return p && SD(p)->Revision == SECURITY_DESCRIPTOR_REVISION && !(SD(p)->Control & SE_SELF_RELATIVE);
}
}  // namespace

// Makes an absolute descriptor with no owner, group or lists. It has to run before the setters,
// which read the revision it writes.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  *SD(sd) = SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

// Stores the pointer, not a copy, so the SID must live as long as the descriptor is used. The SID
// is not checked.
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  if (!UsableSd(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  SD(sd)->Owner = owner;
  // The bit is cleared before it is set again, so a later call with defaulted FALSE takes back an
  // earlier TRUE.
  SD(sd)->Control = static_cast<WORD>((SD(sd)->Control & ~SE_OWNER_DEFAULTED) | (defaulted ? SE_OWNER_DEFAULTED : 0));
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
  if (!UsableSd(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  SD(sd)->Group = group;
  SD(sd)->Control = static_cast<WORD>((SD(sd)->Control & ~SE_GROUP_DEFAULTED) | (defaulted ? SE_GROUP_DEFAULTED : 0));
  return TRUE;
}

// The list is kept by pointer, as the owner is. Present with a null list differs from not present:
// on Windows the first means a descriptor that grants everyone access.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  if (!UsableSd(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  WORD c = SD(sd)->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  if (present) {
    c |= SE_DACL_PRESENT;
    if (defaulted) c |= SE_DACL_DEFAULTED;
    SD(sd)->Dacl = dacl;
  } else {
    // Without a list, the dacl and defaulted arguments are ignored, and both control bits stay
    // cleared.
    SD(sd)->Dacl = nullptr;
  }
  SD(sd)->Control = c;
  return TRUE;
}

// Works as the DACL setter does, on the SACL's own pointer and bits; the DACL's are left alone.
BOOL SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL sacl, BOOL defaulted) {
  if (!UsableSd(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  WORD c = SD(sd)->Control & ~(SE_SACL_PRESENT | SE_SACL_DEFAULTED);
  if (present) {
    c |= SE_SACL_PRESENT;
    if (defaulted) c |= SE_SACL_DEFAULTED;
    SD(sd)->Sacl = sacl;
  } else {
    SD(sd)->Sacl = nullptr;
  }
  SD(sd)->Control = c;
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL interest,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  // Only the inheritance bits may be set this way.
  const WORD settable = SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
                        SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED;
  if (!UsableSd(sd)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if ((interest | bits) & ~settable) return Fail(ERROR_INVALID_PARAMETER);
  // Only the bits named in interest change. SE_DACL_PROTECTED in interest with bits 0 clears that
  // flag and leaves the others; a settable bit given in bits alone has no effect.
  SD(sd)->Control = static_cast<WORD>((SD(sd)->Control & ~interest) | (bits & interest));
  return TRUE;
}

// --- tokens and privileges ---------------------------------------------------------------

namespace {
// The documented privilege names, each with a fixed LUID of this process.
const char* const kPrivileges[] = {
    nullptr, nullptr, "SeCreateTokenPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege", "SeMachineAccountPrivilege", "SeTcbPrivilege", "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege", "SeLoadDriverPrivilege", "SeSystemProfilePrivilege", "SeSystemtimePrivilege",
    "SeProfileSingleProcessPrivilege", "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege",
    "SeDebugPrivilege", "SeAuditPrivilege", "SeSystemEnvironmentPrivilege", "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege", "SeUndockPrivilege", "SeSyncAgentPrivilege", "SeEnableDelegationPrivilege",
    "SeManageVolumePrivilege", "SeImpersonatePrivilege", "SeCreateGlobalPrivilege"};
}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  if (!LocalSystem(systemName)) return Fail(ERROR_NOT_SUPPORTED);
  std::string n = ToUtf8(name);
  // A privilege's LUID is its index in the table, so "SeDebugPrivilege" gives {20, 0}. Reordering
  // the table changes these values, and its empty first slots are skipped, so 0 and 1 are not
  // handed out.
  for (DWORD i = 0; i < sizeof(kPrivileges) / sizeof(kPrivileges[0]); ++i)
    if (kPrivileges[i] && EqualNoCaseAscii(n, kPrivileges[i])) {
      *luid = LUID{i, 0};
      return TRUE;
    }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

namespace {

// The process's token, under a handle of its own that CloseHandle closes.
// It remembers the access it was opened with.
class TokenObject : public plat::KernelObject {
 public:
  static constexpr Kind kKind = Kind::Token;
  explicit TokenObject(DWORD access) : KernelObject(kKind), m_access(access) {}
  // Fixed when the token is opened; two handles from separate opens can thus allow different
  // things.
  const DWORD m_access;
};

// True when the handle names a token opened with the access; otherwise
// false with ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
bool TokenAllows(HANDLE token, DWORD access) {
  // The shared pointer keeps the token alive during the check, even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<TokenObject> t = plat::LookupHandleAs<TokenObject>(token);
  if (!t) return false;
  // All the requested bits must be there, not just one of them.
  if ((t->m_access & access) != access) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (process != CURRENT_PROCESS_PSEUDO_HANDLE) return Fail(ERROR_NOT_SUPPORTED);
  // Each open makes an object of its own, holding the access just as it was asked for. The output
  // handle is written only if the insertion succeeds.
  HANDLE h = plat::InsertHandle(std::make_shared<TokenObject>(access));
  if (!h) return FALSE;
  *token = h;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD length,
                         DWORD* returnLength) {
  if (!TokenAllows(token, TOKEN_QUERY)) return FALSE;
  if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
  if (cls == TokenPrivileges) {
    // The answer is a privilege count of zero and nothing after it, so 4 bytes are enough.
    DWORD need = sizeof(DWORD);
    *returnLength = need;
    if (length < need || !info) return Fail(ERROR_INSUFFICIENT_BUFFER);
    DWORD zero = 0;
    std::memcpy(info, &zero, sizeof zero);
    return TRUE;
  }
  if (cls == TokenUser) {
    // The user is read at the time of this call, not when the token was opened.
    std::vector<BYTE> sid = plat::UnixAccountSid(plat::UnixAccount::User, geteuid());
    DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
    *returnLength = need;
    if (length < need || !info) return Fail(ERROR_INSUFFICIENT_BUFFER);
    BYTE* p = static_cast<BYTE*>(info);
    // The SID is placed right behind the structure, which points to it inside the caller's buffer.
    // A byte copy of the block elsewhere would still point into the old buffer.
    TOKEN_USER tu{{p + sizeof(TOKEN_USER), 0}};
    std::memcpy(p, &tu, sizeof tu);
    std::memcpy(p + sizeof(TOKEN_USER), sid.data(), sid.size());
    return TRUE;
  }
  return Fail(ERROR_NOT_SUPPORTED);
}

// newState is read only when disableAll is FALSE, and a single entry that asks for enabling
// refuses the whole call. Nothing is ever changed, so previous is not written and the returned
// length is 0.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD length,
                           PTOKEN_PRIVILEGES previous, DWORD* returnLength) {
  if (!TokenAllows(token, TOKEN_ADJUST_PRIVILEGES)) return FALSE;
  if (!disableAll && !newState) return Fail(ERROR_INVALID_PARAMETER);
  if (returnLength) *returnLength = 0;
  // The token holds no privilege: disabling changes nothing, enabling is
  // refused.
  if (!disableAll)
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i)
      if (newState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  return TRUE;
}
