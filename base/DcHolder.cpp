/*
 * Gives a device context back by the call that matches how it was obtained, and refuses the other
 * one.
 */
#include "base/DcHolder.h"

#include "platform/LastError.h"

DcHolder::~DcHolder() {
  if (!m_owned || !m_dc) return;
  // Keeps the caller's last error intact across the cleanup.
  const DWORD saved = GetLastError();
  if (m_created)
    DeleteDc();
  else
    ReleaseDc();
  SetLastError(saved);
}

bool DcHolder::DeleteDc() {
  if (!m_dc) return true;
  if (!m_created) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  // A failed call keeps the handle, so it can be tried again.
  if (DeleteDC(m_dc)) m_dc = nullptr;
  return !m_dc;
}

bool DcHolder::ReleaseDc() {
  if (!m_dc) return true;
  if (m_created) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (ReleaseDC(m_window, m_dc)) m_dc = nullptr;
  return !m_dc;
}
