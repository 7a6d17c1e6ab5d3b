/*
 * Enables privileges in the process token while they are in use. Use and Free keep a count per
 * privilege under one common lock: the first Use opens the token, lets Query find out whether the
 * privilege is held and enables it if need be, and the last Free disables it again. m_state
 * carries the outcome between calls, so an Enabled privilege needs only a count and an Unavailable
 * one fails again with its stored error. Each successful Use needs one Free.
 */
#include "base/ProcessPrivilege.h"

#include <cstring>
#include <mutex>

#include "base/Ensure.h"
#include "base/Guards.h"
#include "base/Sid.h"
#include "base/WException.h"
#include "platform/Handle.h"
#include "platform/LastError.h"

namespace {
std::mutex& PrivilegeLock() {
  static std::mutex m;
  return m;
}

// Closes the token handle keeping the thread's last error.
void CloseToken(HANDLE token) {
  RestoreLastError keep;
  CloseHandle(token);
}
}  // namespace

ProcessPrivilege ProcessPrivilege::Security(u"SeSecurityPrivilege");
ProcessPrivilege ProcessPrivilege::Backup(u"SeBackupPrivilege");
ProcessPrivilege ProcessPrivilege::Restore(u"SeRestorePrivilege");
ProcessPrivilege ProcessPrivilege::TakeOwnership(u"SeTakeOwnershipPrivilege");
ProcessPrivilege ProcessPrivilege::Tcb(u"SeTcbPrivilege");
ProcessPrivilege ProcessPrivilege::Shutdown(u"SeShutdownPrivilege");
ProcessPrivilege ProcessPrivilege::Debug(u"SeDebugPrivilege");
ProcessPrivilege ProcessPrivilege::CreateGlobal(u"SeCreateGlobalPrivilege");

void ProcessPrivilege::Query(HANDLE token) {
  if (m_state != NotQueried) return;
  if (!LookupPrivilegeValueW(nullptr, m_name, &m_luid)) {
    m_state = Unavailable;
    m_errOp = u"LookupPrivilegeValue()";
    m_errCode = GetLastError();
    return;
  }
  datavect<unsigned char> info;
  if (!GetTokenInformationT(info, token, TokenPrivileges, true) || info.empty()) {
    m_state = Unavailable;
    m_errOp = u"GetTokenInformation()";
    m_errCode = GetLastError();
    return;
  }
  DWORD count = 0;
  std::memcpy(&count, info.data(), sizeof count);
  const uint64_t entry = sizeof(LUID_AND_ATTRIBUTES);
  // The entries follow a 4-byte count; at 12 bytes each, three need 4 + 36 = 40, and a shorter
  // buffer stops the loop early.
  for (DWORD i = 0; i < count && 4 + (i + 1) * entry <= info.size(); ++i) {
    LUID_AND_ATTRIBUTES la;
    std::memcpy(&la, info.data() + 4 + i * entry, entry);
    if (la.Luid.LowPart != m_luid.LowPart || la.Luid.HighPart != m_luid.HighPart) continue;
    // A removed privilege counts as not held and ends in the ERROR_PRIVILEGE_NOT_HELD result
    // below.
    if (la.Attributes & SE_PRIVILEGE_REMOVED) break;
    m_state = (la.Attributes & SE_PRIVILEGE_ENABLED) ? Enabled : Available;
    return;
  }
  m_state = Unavailable;
  m_errOp = SeqPtr<WCHAR>();
  m_errCode = ERROR_PRIVILEGE_NOT_HELD;
}

bool ProcessPrivilege::Use(bool noThrow) {
  std::lock_guard<std::mutex> lock(PrivilegeLock());
  if (m_state == Enabled) {
    ++m_count;
    return true;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    if (!noThrow) throw WinApiError(u"OpenProcessToken()", GetLastError());
    return false;
  }
  // Closes the token on every later exit, throws included; CloseToken preserves the last error for
  // a noThrow caller.
  struct Closer {
    HANDLE t;
    ~Closer() { CloseToken(t); }
  } closer{token};
  Query(token);
  if (m_state == Unavailable) {
    SetLastError(m_errCode);
    if (!noThrow) throw WinApiError(m_errOp.empty() ? SeqPtr<WCHAR>(u"AdjustTokenPrivileges()") : m_errOp, m_errCode);
    return false;
  }
  if (m_state == Enabled) {
    ++m_count;
    return true;
  }
  TOKEN_PRIVILEGES tp{1, {{m_luid, SE_PRIVILEGE_ENABLED}}};
  // AdjustTokenPrivileges can return TRUE without enabling a privilege the token lacks, so Query
  // must have confirmed it first.
  if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) {
    if (!noThrow) throw WinApiError(u"AdjustTokenPrivileges()", GetLastError());
    return false;
  }
  m_state = Enabled;
  m_count = 1;
  return true;
}

void ProcessPrivilege::Free() {
  std::lock_guard<std::mutex> lock(PrivilegeLock());
  KRO_ENSURE_TEXT(m_count != 0, "!!m_count", "ProcessPrivilege::Free");
  if (--m_count) return;
  HANDLE token = nullptr;
  // On failure m_state stays Enabled with a count of 0, matching the token, and the next Use
  // merely counts up.
  if (!OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES tp{1, {{m_luid, 0}}};
  if (AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr)) m_state = Available;
  CloseToken(token);
}
