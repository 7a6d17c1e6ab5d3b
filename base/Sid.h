// Security identifiers: a self-contained copy of one SID, account lookups
// that report failures as text, and the two-call token query.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "platform/Security.h"

class Sid {
 public:
  datavect<unsigned char> m_sid;  // one SID in the binary layout; empty = none

  Sid() = default;
  Sid(const Sid& x) { Set(x.Ptr()); }
  Sid& operator=(const Sid& x) {
    if (this != &x) Set(x.Ptr());
    return *this;
  }

  // Null empties; an invalid SID throws WLitException "Sid::Set() - invalid
  // Sid".
  void Set(PSID sid);
  // From the identifier authority and 1 to 8 sub-authorities.
  void Set(const SID_IDENTIFIER_AUTHORITY& authority, uint32_t count, const uint32_t* subAuthorities);

  PSID Ptr() const { return m_sid.s_ ? const_cast<unsigned char*>(m_sid.p_) : nullptr; }
  bool Empty() const { return m_sid.s_ == 0; }

  static Sid AuthenticatedUsers();  // S-1-5-11
  static Sid LocalSystem();         // S-1-5-18
  static Sid Administrators();      // S-1-5-32-544

  // "S-1-" authority "-" sub-authorities; "<invalid>" for an invalid SID.
  basic_ncstring<WCHAR> ToStr() const;
  static basic_ncstring<WCHAR> ToStr(PSID sid);

  // Negative, 0 or positive; null and invalid SIDs sort first.
  static int Compare(PSID a, PSID b);
};

// Account name -> SID.
class LookedUpSid {
 public:
  basic_ncstring<WCHAR> m_errorText;
  Sid m_sid;
  basic_ncstring<WCHAR> m_referencedDomain;
  uint32_t m_use = 0;

  // False with m_errorText and the thread's last error set.
  bool Lookup(SeqPtr<WCHAR> accountName, SeqPtr<WCHAR> systemName);
};

// SID -> account name.
class LookedUpName {
 public:
  basic_ncstring<WCHAR> m_errorText;
  basic_ncstring<WCHAR> m_name;
  basic_ncstring<WCHAR> m_referencedDomain;
  uint32_t m_use = 0;

  bool Lookup(PSID sid, SeqPtr<WCHAR> systemName);
};

// The token information of the class into the vector (two-call pattern).
// On failure the vector is emptied and WinApiError thrown, or with noThrow
// the last error set and false returned.
bool GetTokenInformationT(datavect<unsigned char>& out, HANDLE token, TOKEN_INFORMATION_CLASS cls,
                          bool noThrow);
