/*
 * Finds the account name behind the process and formats it with the computer or domain name. The
 * process token is asked first, since it yields the domain too; the plain user name call is the
 * fallback and leaves the domain empty.
 */
#include "ssh/client/ProcessUserName.h"

#include "base/PemlibSync.h"
#include "base/SeqPtr.h"
#include "base/Sid.h"
#include "base/WException.h"
#include "platform/Handle.h"
#include "platform/Security.h"

namespace SshClient {

namespace {

// The account of the process token when it is a user's: its name and
// domain. False when the token cannot be read or names no user.
bool TokenAccount(basic_ncstring<WCHAR>& user, basic_ncstring<WCHAR>& domain) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, &token)) return false;
  datavect<unsigned char> info;
  const bool got = GetTokenInformationT(info, token, TokenUser, true);
  // CloseHandle may change the thread's last error, so the value left by the token query is put
  // back after it.
  const DWORD saved = GetLastError();
  CloseHandle(token);
  SetLastError(saved);
  if (!got || info.size() < sizeof(TOKEN_USER)) return false;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.p_)->User.Sid;
  DWORD nameSize = 0, domainSize = 0;
  SID_NAME_USE use = SidTypeUnknown;
  // This call has no buffers and is meant to fail with ERROR_INSUFFICIENT_BUFFER; it delivers the
  // two sizes, terminators included.
  LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameSize == 0) return false;
  basic_ncstring<WCHAR> n, d;
  n.resize(nameSize);
  d.resize(domainSize ? domainSize : 1);
  if (!LookupAccountSidW(nullptr, sid, n.buffer(), &nameSize, d.buffer(), &domainSize, &use)) return false;
  if (use != SidTypeUser) return false;
  // Assigning from c_str() stops at the terminator, which the buffer size had included.
  user.assign(n.c_str());
  domain.assign(d.c_str());
  return true;
}

}  // namespace

basic_ncstring<WCHAR> GetProcessUserName(uint32_t mode) {
  if (mode > 3) throw LitInvalidArgument(u"GetProcessUserName: unknown mode");
  basic_ncstring<WCHAR> computer;
  { Pemlib::CSysGetComputerName<0> read(computer); }
  basic_ncstring<WCHAR> user, domain;
  if (!computer.empty() && TokenAccount(user, domain)) {
    if (domain == basic_ncstring<WCHAR>(u".") || CompareSeq(domain.AsSeq(), computer.AsSeq(), 1) == 0)
      domain.clear();
  }
  if (user.empty()) {
    domain.clear();
    Pemlib::CSysGetUserName<0> read(user);
  }
  if (mode == 0) return user;
  if (user.empty()) return basic_ncstring<WCHAR>();
  basic_ncstring<WCHAR> out;
  switch (mode) {
    case 1:
      out = user;
      if (!computer.empty()) {
        out.push_back(u'@');
        out += computer;
      }
      return out;
    case 2:
      if (!domain.empty()) {
        out = domain;
        out.push_back(u'\\');
      }
      out += user;
      return out;
    default: {
      // For user ann on PC7 in domain CORP, modes 2 and 3 both give CORP\ann; for a local ann,
      // mode 2 gives ann and mode 3 PC7\ann.
      const basic_ncstring<WCHAR>& head = domain.empty() ? computer : domain;
      if (!head.empty()) {
        out = head;
        out.push_back(u'\\');
      }
      out += user;
      return out;
    }
  }
}

}  // namespace SshClient
