/*
 * Keeps two key handles behind one lock and destroys them together. The m_held flags, not the
 * handle values, tell whether a slot is taken.
 */
#include "base/AtSymCrypt.h"

#include "base/AtEnsure.h"
#include "base/AtException.h"
#include "platform/LastError.h"

namespace At {

bool SymCrypt::SetKey(unsigned slot, HCRYPTKEY key) {
  CsLock lock(m_lock);
  if (slot >= kKeys || m_held[slot]) return false;
  m_keys[slot] = key;
  m_held[slot] = true;
  return true;
}

void SymCrypt::Reset_Locked() {
  DWORD firstError = 0;
  bool failed = false;
  for (unsigned i = 0; i < kKeys; ++i) {
    if (!m_held[i]) continue;
    if (!CryptDestroyKey(m_keys[i]) && !failed) {
      failed = true;
      // Read at once, before a later call can replace the error code.
      firstError = GetLastError();
    }
    m_keys[i] = 0;
    // Cleared even after a failure, so a second reset does not destroy the same handle again.
    m_held[i] = false;
  }
  if (failed)
    throw WinErr<StrErr>("At::SymCrypt::Reset_Locked: Error in one or more calls to CryptDestroyKey", firstError);
}

SymCrypt::~SymCrypt() {
  try {
    CsLock lock(m_lock);
    // An exception leaves this block first, so the report below is made after the lock object is
    // gone.
    Reset_Locked();
  } catch (const std::exception& e) {
    EnsureFailDescRef d = EnsureFailDescRef::Create();
    d.AddText("Ensure check failed at \"At::SymCrypt::~SymCrypt\", line 279:\r\n");
    d.AddText(e.what());
    d.AddText("\r\n");
    ReportEnsureFailure(EnsureReportOnly, d, 0);
  }
}

}  // namespace At
