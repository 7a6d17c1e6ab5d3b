// The process-wide holder of the fixed-storage library's two CryptoAPI
// keys. At process exit it destroys the keys it still holds; a key that
// cannot be destroyed is reported through the library's own ensure report
// (report only: the exit goes on).
#pragma once

#include "base/CritSec.h"
#include "platform/Random.h"

namespace At {

class SymCrypt {
 public:
  static constexpr unsigned kKeys = 2;

  SymCrypt() = default;
  // Reset_Locked under the lock; its failure is reported, never thrown.
  ~SymCrypt();
  SymCrypt(const SymCrypt&) = delete;
  SymCrypt& operator=(const SymCrypt&) = delete;

  // Holds `key` in slot 0 or 1; false (nothing changed) when the slot is
  // out of range or holds a key already.
  bool SetKey(unsigned slot, HCRYPTKEY key);

  // Destroys the keys held, in slot order, and clears their flags (also
  // for a key whose destruction failed); throws WinErr<StrErr> with the
  // first failure's code when any failed. The caller holds the lock.
  void Reset_Locked();

  CritSec& Lock() { return m_lock; }

 private:
  CritSec m_lock;
  HCRYPTKEY m_keys[kKeys] = {};
  bool m_held[kKeys] = {};
};

}  // namespace At
