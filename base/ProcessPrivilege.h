// One privilege of the process token, switched on while in use and off
// after its last use. All objects share one process-wide lock.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "platform/Security.h"

class ProcessPrivilege {
 public:
  enum State { NotQueried, Unavailable, Available, Enabled };

  explicit ProcessPrivilege(const WCHAR* name) : m_name(name) {}

  // True when the privilege is enabled for this use. A failure throws
  // WinApiError unless noThrow (then the last error holds the code).
  bool Use(bool noThrow);
  // Ends one use; the last one disables the privilege again.
  void Free();

  State GetState() const { return m_state; }
  uint32_t GetUseCount() const { return m_count; }
  SeqPtr<WCHAR> GetErrorOperation() const { return m_errOp; }
  uint32_t GetErrorCode() const { return m_errCode; }

  // The process-wide objects.
  static ProcessPrivilege Security, Backup, Restore, TakeOwnership, Tcb, Shutdown, Debug, CreateGlobal;

 private:
  void Query(HANDLE token);

  const WCHAR* m_name;
  State m_state = NotQueried;
  SeqPtr<WCHAR> m_errOp;
  uint32_t m_errCode = 0;
  LUID m_luid{};
  uint32_t m_count = 0;
};

// One use of a privilege; its owner frees it when the answer was true.
class PrivilegeUse {
 public:
  explicit PrivilegeUse(ProcessPrivilege& p) : m_priv(&p) {}
  ~PrivilegeUse() {
    if (m_used && m_answer) m_priv->Free();
  }
  PrivilegeUse(const PrivilegeUse&) = delete;
  PrivilegeUse& operator=(const PrivilegeUse&) = delete;

  bool Use(bool noThrow) {
    if (!m_used) {
      m_answer = m_priv->Use(noThrow);
      m_used = true;
    }
    return m_answer;
  }

 private:
  ProcessPrivilege* m_priv;
  bool m_used = false;
  bool m_answer = false;
};
