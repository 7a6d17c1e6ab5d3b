/*
 * Sets, prints and orders security identifiers, and turns account names into SIDs and back through
 * the Windows security API. The bytes of a SID sit in the vector inside Sid: both Set overloads
 * fill it, and Ptr() hands it on to the static ToStr and Compare. The two lookups trim their text
 * inputs, ask the system once for sizes and once for data, and report a failure as a text plus the
 * thread's last error. GetTokenInformationT follows the same pattern but repeats its second step
 * while the buffer proves too small, up to a limit.
 */
#include "base/Sid.h"

#include <cstdio>
#include <cstring>

#include "base/WException.h"
#include "platform/LastError.h"

namespace {

using W = SeqPtr<WCHAR>;

bool IsTrimmed(WCHAR c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

W Trim(W s) {
  uint64_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return W(s.data() + b, e - b);
}

// The lookups pass c_str() to the system, which stops at the first null. Without this test a name
// such as "A", null, "B" would be looked up as "A".
bool HasNul(W s) {
  for (uint64_t i = 0; i < s.size(); ++i)
    if (s[i] == 0) return true;
  return false;
}

void AppendAscii(basic_ncstring<WCHAR>& out, const char* s) {
  while (*s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s++)));
}

// The error text: the prefix and the description of a WinApiError carrying
// only the code.
basic_ncstring<WCHAR> LookupFailure(W prefix, DWORD code) {
  basic_ncstring<WCHAR> t(prefix);
  WinApiError e(code);
  t.append(e.GetDescription());
  return t;
}

}  // namespace

void Sid::Set(PSID sid) {
  if (!sid) {
    m_sid.clear();
    return;
  }
  // Validity comes first because GetLengthSid and CopySid rely on a well-formed SID.
  if (!IsValidSid(sid)) throw WLitException(u"Sid::Set() - invalid Sid");
  DWORD n = GetLengthSid(sid);
  // The copy is built aside and assigned last, so a throw leaves the old SID in place, and sid may
  // point into this object's own bytes.
  datavect<unsigned char> copy;
  copy.resize(n);
  if (!CopySid(n, copy.data(), sid)) throw WinApiError(u"CopySid()", GetLastError());
  m_sid = copy;
}

void Sid::Set(const SID_IDENTIFIER_AUTHORITY& authority, uint32_t count, const uint32_t* subs) {
  // The range is tested before anything is cleared, so a bad count throws with the old SID intact.
  if (count < 1 || count > 8) {
    basic_ncstring<WCHAR> t(u"Sid::Set() - invalid subauthority count (");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", count);
    AppendAscii(t, buf);
    t.push_back(')');
    throw WStrException(static_cast<basic_ncstring<WCHAR>&&>(t));
  }
  m_sid.clear();
  // A SID takes 8 bytes plus 4 for each sub-authority, so a count of 2 needs 16 bytes.
  // InitializeSid writes the header but not the sub-authorities, which the loop below must fill.
  m_sid.resize(GetSidLengthRequired(static_cast<BYTE>(count)));
  SID_IDENTIFIER_AUTHORITY a = authority;
  InitializeSid(m_sid.data(), &a, static_cast<BYTE>(count));
  for (uint32_t i = 0; i < count; ++i) *GetSidSubAuthority(m_sid.data(), i) = subs[i];
}

Sid Sid::AuthenticatedUsers() {
  Sid s;
  uint32_t sub[] = {11};
  s.Set(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 5}}, 1, sub);
  return s;
}

Sid Sid::LocalSystem() {
  Sid s;
  uint32_t sub[] = {18};
  s.Set(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 5}}, 1, sub);
  return s;
}

Sid Sid::Administrators() {
  Sid s;
  uint32_t sub[] = {32, 544};
  s.Set(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 5}}, 2, sub);
  return s;
}

basic_ncstring<WCHAR> Sid::ToStr() const { return ToStr(Ptr()); }

basic_ncstring<WCHAR> Sid::ToStr(PSID sid) {
  basic_ncstring<WCHAR> out;
  if (!IsValidSid(sid)) {
    out = W(u"<invalid>");
    return out;
  }
  const BYTE* a = GetSidIdentifierAuthority(sid)->Value;
  char buf[64];
  AppendAscii(out, "S-1-");
  // The authority is a 6-byte big-endian number. If either of its top two bytes is set it is
  // printed as 12 hex digits, so {1,0,0,0,0,5} gives 0x010000000005; otherwise the low four bytes
  // fit an unsigned long and are printed in decimal, so {0,0,0,0,0,5} gives 5.
  if (a[0] || a[1]) {
    std::snprintf(buf, sizeof buf, "0x%02hx%02hx%02hx%02hx%02hx%02hx", static_cast<unsigned short>(a[0]),
                  static_cast<unsigned short>(a[1]), static_cast<unsigned short>(a[2]),
                  static_cast<unsigned short>(a[3]), static_cast<unsigned short>(a[4]),
                  static_cast<unsigned short>(a[5]));
  } else {
    unsigned long v = (unsigned long)a[2] << 24 | (unsigned long)a[3] << 16 | (unsigned long)a[4] << 8 | a[5];
    std::snprintf(buf, sizeof buf, "%lu", v);
  }
  AppendAscii(out, buf);
  BYTE n = *GetSidSubAuthorityCount(sid);
  for (BYTE i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "-%lu", static_cast<unsigned long>(*GetSidSubAuthority(sid, i)));
    AppendAscii(out, buf);
  }
  return out;
}

// Null sorts before non-null and invalid before valid; two nulls or two invalid SIDs compare
// equal. Valid ones are ordered by authority bytes, then by the shared sub-authorities, then by
// their count, so S-1-5-18 comes before S-1-5-32, which comes before S-1-5-32-544.
int Sid::Compare(PSID a, PSID b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  bool va = IsValidSid(a), vb = IsValidSid(b);
  if (!va || !vb) return va ? 1 : (vb ? -1 : 0);
  const BYTE* aa = GetSidIdentifierAuthority(a)->Value;
  const BYTE* ba = GetSidIdentifierAuthority(b)->Value;
  for (int i = 0; i < 6; ++i)
    if (aa[i] != ba[i]) return int(aa[i]) - int(ba[i]);
  BYTE na = *GetSidSubAuthorityCount(a), nb = *GetSidSubAuthorityCount(b);
  BYTE n = na < nb ? na : nb;
  for (BYTE i = 0; i < n; ++i) {
    DWORD x = *GetSidSubAuthority(a, i), y = *GetSidSubAuthority(b, i);
    // Compared rather than subtracted, because the difference of two 32-bit values may not fit an
    // int.
    if (x != y) return x < y ? -1 : 1;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool LookedUpSid::Lookup(W account, W system) {
  account = Trim(account);
  system = Trim(system);
  // The last error is set after the text is stored, so that the string work cannot overwrite it.
  auto fail = [this](W text, DWORD code) {
    m_errorText = text;
    SetLastError(code);
    return false;
  };
  if (account.empty()) return fail(u"LookedUpSid::Lookup: Account name is empty.", ERROR_BAD_ARGUMENTS);
  if (HasNul(account))
    return fail(u"LookedUpSid::Lookup: Account name contains one or more null characters.", ERROR_BAD_ARGUMENTS);
  if (HasNul(system))
    return fail(u"LookedUpSid::Lookup: System name contains one or more null characters.", ERROR_BAD_ARGUMENTS);
  // Views are not terminated, so the system calls need these terminated copies.
  basic_ncstring<WCHAR> acc(account), sys(system);
  // A null system name makes the lookup start on the local computer.
  LPCWSTR sysPtr = sys.empty() ? nullptr : sys.c_str();
  DWORD sidSize = 0, domSize = 0;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountNameW(sysPtr, acc.c_str(), nullptr, &sidSize, nullptr, &domSize, &use)) {
    DWORD code = GetLastError();
    // The sizing call passes no buffers, so this code is the expected answer; any other is a real
    // failure.
    if (code != ERROR_INSUFFICIENT_BUFFER) {
      m_errorText = LookupFailure(u"LookedUpSid::Lookup: First LookupAccountName failed: ", code);
      SetLastError(code);
      return false;
    }
  }
  // Twice what the first call reported, plus 2.
  sidSize = 2 * sidSize + 2;
  // The slack lets the second call succeed even if the answer has grown a little in between.
  // Reported sizes of 28 and 8 become 58 and 18.
  domSize = 2 * domSize + 2;
  m_sid.m_sid.clear();
  m_sid.m_sid.resize(sidSize);
  basic_ncstring<WCHAR> dom;
  dom.resize(domSize);
  if (!LookupAccountNameW(sysPtr, acc.c_str(), m_sid.m_sid.data(), &sidSize, dom.buffer(), &domSize, &use)) {
    DWORD code = GetLastError();
    m_errorText = LookupFailure(u"LookedUpSid::Lookup: Second LookupAccountName failed: ", code);
    SetLastError(code);
    return false;
  }
  PSID got = m_sid.m_sid.data();
  if (!IsValidSid(got))
    return fail(u"LookedUpSid::Lookup: LookupAccountName succeeded but IsValidSid returned false.", ERROR_INVALID_DATA);
  m_use = static_cast<uint32_t>(use);
  BYTE* count = GetSidSubAuthorityCount(got);
  // A domain SID whose last sub-authority is 0xFFFFFFFF loses that element by lowering the count
  // in place. This must precede the resize, since GetLengthSid works from the count: going from 5
  // to 4 sub-authorities shortens the SID from 28 to 24 bytes.
  if (use == SidTypeDomain && *count && *GetSidSubAuthority(got, *count - 1) == 0xFFFFFFFFu) --*count;
  m_sid.m_sid.resize(GetLengthSid(got));
  // Going through c_str() cuts the oversized buffer at its terminator.
  m_referencedDomain.assign(dom.c_str());
  m_errorText.clear();
  return true;
}

bool LookedUpName::Lookup(PSID sid, W system) {
  system = Trim(system);
  auto fail = [this](W text, DWORD code) {
    m_errorText = text;
    SetLastError(code);
    return false;
  };
  if (!sid) return fail(u"LookedUpName::Lookup: The SID is null.", ERROR_BAD_ARGUMENTS);
  if (HasNul(system))
    return fail(u"LookedUpName::Lookup: System name contains one or more null characters.", ERROR_BAD_ARGUMENTS);
  basic_ncstring<WCHAR> sys(system);
  LPCWSTR sysPtr = sys.empty() ? nullptr : sys.c_str();
  DWORD nameSize = 0, domSize = 0;
  SID_NAME_USE use = SidTypeUnknown;
  if (!LookupAccountSidW(sysPtr, sid, nullptr, &nameSize, nullptr, &domSize, &use)) {
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) {
      m_errorText = LookupFailure(u"LookedUpName::Lookup: First LookupAccountSid failed: ", code);
      SetLastError(code);
      return false;
    }
  }
  nameSize = 2 * nameSize + 2;
  domSize = 2 * domSize + 2;
  // Names are read into locals, so a failed lookup leaves the earlier m_name, m_referencedDomain
  // and m_use unchanged.
  basic_ncstring<WCHAR> name, dom;
  name.resize(nameSize);
  dom.resize(domSize);
  if (!LookupAccountSidW(sysPtr, sid, name.buffer(), &nameSize, dom.buffer(), &domSize, &use)) {
    DWORD code = GetLastError();
    m_errorText = LookupFailure(u"LookedUpName::Lookup: Second LookupAccountSid failed: ", code);
    SetLastError(code);
    return false;
  }
  Sid system18 = Sid::LocalSystem();
  // S-1-5-18 reported as a user is recorded as a well-known group, so callers testing m_use see
  // the system account as a group.
  if (use == SidTypeUser && Sid::Compare(sid, system18.Ptr()) == 0) use = SidTypeWellKnownGroup;
  m_use = static_cast<uint32_t>(use);
  m_name.assign(name.c_str());
  m_referencedDomain.assign(dom.c_str());
  m_errorText.clear();
  return true;
}

bool GetTokenInformationT(datavect<unsigned char>& out, HANDLE token, TOKEN_INFORMATION_CLASS cls, bool noThrow) {
  DWORD length = 0;
  const char16_t* failText = u"GetTokenInformation(first)";
  DWORD code = 0;
  bool ok = false;
  // The code is fetched only when the call fails, and before any other call can change it.
  if (!GetTokenInformation(token, cls, nullptr, 0, &length) && (code = GetLastError()) != ERROR_INSUFFICIENT_BUFFER) {
    // failure of the first call
  } else {
    failText = u"GetTokenInformation(second)";
    // The data may grow between calls. Each failed call stores the size now needed in length, and
    // the next pass resizes to it; after 51 tries the last code is reported.
    for (int attempt = 0; attempt <= 50; ++attempt) {
      if (out.resize(length)) return false;  // the vector cannot grow
      if (GetTokenInformation(token, cls, out.data(), static_cast<DWORD>(out.size()), &length)) {
        ok = true;
        break;
      }
      code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER) break;
    }
  }
  if (ok) return true;
  out.clear();
  if (!noThrow) throw WinApiError(failText, code);
  // Set after out.clear(), so that freeing memory cannot disturb the code the caller reads.
  SetLastError(code);
  return false;
}
