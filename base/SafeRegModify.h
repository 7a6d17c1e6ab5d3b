// Safe read-modify-write of one registry value. Each attempt runs in a
// registry transaction and first writes a lock value into the key, so that
// concurrent attempts on the key (in any process) conflict; a conflict is
// retried. Systems older than Windows Vista have no transactions: there a
// named mutex admits one writer at a time instead (this system answers the
// version checks as a current one; ModifyUnder chooses the guard).
// CRegWriteNew stores a new value and refuses to overwrite one.
#pragma once

#include <cstdint>

#include "base/NoCopy.h"
#include "base/PemlibReg.h"
#include "base/PemlibSync.h"
#include "base/WinVersion.h"
#include "base/datavect.h"
#include "platform/LastError.h"
#include "platform/Mutex.h"
#include "platform/Registry.h"
#include "platform/Time.h"

namespace Pemlib {

template <int N>
class CTransactionCreate;

// Creates a kernel transaction and owns its handle.
template <>
class CTransactionCreate<1> : public CHandle<1> {
 public:
  CTransactionCreate(DWORD options, DWORD timeoutMs, SECURITY_ATTRIBUTES* sa) {
    HANDLE h = CreateTransaction(sa, nullptr, options, 0, 0, timeoutMs, nullptr);
    Take(h, true);
    if (h == INVALID_HANDLE_VALUE) Fail<TransactionException>(*this, GetLastError(), u"CreateTransaction()");
  }
};

template <int N>
class CTransactionCommit;

// Commits a transaction whose handle it shares.
template <>
class CTransactionCommit<1> : public CHandle<1> {
 public:
  explicit CTransactionCommit(const CHandle<1>& transaction) : CHandle<1>(transaction) {
    if (!CommitTransaction(m_handle)) Fail<TransactionException>(*this, GetLastError(), u"CommitTransaction()");
  }
};

class MutexAcquireTimeout : public BaseException {
 public:
  MutexAcquireTimeout() : WStrException(SeqPtr<WCHAR>(u"Unable to acquire exclusive access.")), BaseException(SeqPtr<WCHAR>()) {}
  MutexAcquireTimeout(const MutexAcquireTimeout& x) : WException(x), WStrException(x), BaseException(x) {}
};

class TransactionAborted : public BaseException {
 public:
  TransactionAborted() : WStrException(SeqPtr<WCHAR>(u"Unable to complete the transaction.")), BaseException(SeqPtr<WCHAR>()) {}
  TransactionAborted(const TransactionAborted& x) : WException(x), WStrException(x), BaseException(x) {}
};

// "Tarvane-Pemlib-CRegSafeModify-Guard-" and the SHA-1 of the key path's and
// the value name's UTF-16 units in 40 upper-case hexadecimal digits.
void MakeRegGuardName(SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> valueName, basic_ncstring<WCHAR>& out);

// Gives up the named mutex that one attempt of a safe modification holds,
// also when the attempt ends by an exception. It does not own the handle
// (the mutex's handle holder closes it) and leaves the thread's last-error
// value as it found it. An attempt that runs in a registry transaction holds
// no mutex: its guard holds INVALID_HANDLE_VALUE and does nothing.
class AutoMutexRelease : public NoCopy {
 public:
  AutoMutexRelease() = default;
  AutoMutexRelease(bool owned, HANDLE mutex) : m_owned(owned), m_mutex(mutex) {}
  ~AutoMutexRelease() { End(); }

  // The guard's end: releases the mutex once (the handle field becomes
  // null after a successful release); reports and throws nothing.
  void End() noexcept {
    if (!m_owned) return;
    struct KeepLastError {
      DWORD e = GetLastError();
      ~KeepLastError() { SetLastError(e); }
    } keep;
    if (m_mutex && m_mutex != INVALID_HANDLE_VALUE && ReleaseMutex(m_mutex)) m_mutex = nullptr;
  }

  bool m_owned = false;
  HANDLE m_mutex = nullptr;
};

inline DWORD TickCount32() { return static_cast<DWORD>(GetTickCount64()); }

// Whether a key path names the current user's hive: HKCU or
// HKEY_CURRENT_USER and a backslash at its start, in any letter case.
bool IsCurrentUserKeyPath(SeqPtr<WCHAR> keyPath);

template <class T>
class CRegSafeModify : public NoCopy {
 public:
  virtual ~CRegSafeModify() = default;

  virtual SeqPtr<WCHAR> GetKeyPath() = 0;
  virtual SeqPtr<WCHAR> GetValueName() = 0;
  // Changes the data and returns true to have it written; false leaves the
  // value as it is.
  virtual bool HandleModify(T& data) = 0;

  // Returns when another attempt may be made; throws TransactionAborted
  // otherwise.
  virtual void CheckRetry(uint32_t failedAttempts, DWORD elapsedMs) {
    if (failedAttempts < GetMinAttempts()) return;
    if (elapsedMs < GetTimeoutMs()) return;
    throw TransactionAborted();
  }
  virtual DWORD GetMutexWait(DWORD elapsedMs) {
    if (elapsedMs < GetTimeoutMs()) return GetTimeoutMs() - elapsedMs;
    throw MutexAcquireTimeout();
  }
  virtual uint32_t GetMinAttempts() { return 10; }
  virtual uint32_t GetTimeoutMs() { return 5000; }

  virtual HKEY OpenKey(int view, SeqPtr<WCHAR> keyPath, HANDLE transaction) {
    CRegOpen<1> k(keyPath);
    k.Open(view, KEY_QUERY_VALUE | KEY_SET_VALUE, 0, transaction);
    return k.Detach();
  }
  // A missing value throws RegException with code 2.
  virtual void Read(HKEY key, SeqPtr<WCHAR> valueName, T& data, DWORD& type) {
    CRegRead<1> r(key, valueName, data, DWORD(-1));
    type = r.m_info;
  }
  // Writes the data with the type it was read with.
  virtual void Store(HKEY key, SeqPtr<WCHAR> valueName, const T& data, DWORD type) {
    CRegWrite<1> w(key, valueName, data, type);
  }
  virtual void GetGuardName(basic_ncstring<WCHAR>& out) { MakeRegGuardName(GetKeyPath(), GetValueName(), out); }

  // What keeps concurrent writers apart: a registry transaction (Windows
  // Vista and later) or a named mutex (older systems).
  enum class Guard { Transaction, Mutex };

  // True: the value was changed and committed; false: HandleModify declined.
  bool Modify(int view) { return ModifyUnder(view, IsWindowsVistaOrGreater() ? Guard::Transaction : Guard::Mutex); }

  // Modify under the given guard. Under the mutex, "Local\" (for a key of
  // HKCU) or "Global\" and the guard name, an attempt waits for a mutex
  // another writer holds for as long as GetMutexWait allows
  // (MutexAcquireTimeout after GetTimeoutMs since the start).
  bool ModifyUnder(int view, Guard guard) {
    SeqPtr<WCHAR> keyPath = GetKeyPath();
    SeqPtr<WCHAR> valueName = GetValueName();
    basic_ncstring<WCHAR> guardName;
    GetGuardName(guardName);
    DWORD start = TickCount32();
    for (uint32_t failed = 0;; ++failed) {
      Outcome o = Attempt(view, keyPath, valueName, guardName.AsSeq(), guard, start);
      if (o != Retry) return o == Written;
      CheckRetry(failed, TickCount32() - start);
    }
  }

 private:
  enum Outcome { Declined, Written, Retry };

  // Takes the named mutex of an attempt into *holder: created owned, or,
  // when another writer's mutex existed already, waited for (first without
  // a time-out, then as long as GetMutexWait allows; an abandoned mutex is
  // taken like a free one).
  void AcquireGuardMutex(SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> guardName, DWORD start, CHandle<1>* holder) {
    basic_ncstring<WCHAR> name(IsCurrentUserKeyPath(keyPath) ? SeqPtr<WCHAR>(u"Local\\") : SeqPtr<WCHAR>(u"Global\\"));
    name += guardName;
    CMutexCreate<1> mutex(name.AsSeq(), true, nullptr);
    *holder = mutex;
    if (mutex.m_disposition != 2) return;
    HANDLE h = mutex.Get();
    DWORD result = CWait<1>(1, &h, 0, 0).m_result;
    while (result == WAIT_TIMEOUT) result = CWait<1>(1, &h, GetMutexWait(TickCount32() - start), 0).m_result;
  }

  // One attempt; its transaction or mutex and its key are released before
  // it returns (an uncommitted transaction rolls back, discarding the lock
  // value).
  Outcome Attempt(int view, SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> valueName, SeqPtr<WCHAR> guard, Guard kind,
                  DWORD start) {
    CHandle<1> tx;
    CHandle<1> mutex;
    if (kind == Guard::Transaction)
      tx = CTransactionCreate<1>(0, 0, nullptr);
    else
      AcquireGuardMutex(keyPath, guard, start, &mutex);
    // Ended after the key is closed and before the mutex's handle is
    // (locals end in reverse order).
    AutoMutexRelease mutexRelease(true, mutex.Get());
    struct KeyCloser {
      HKEY k = nullptr;
      ~KeyCloser() {
        if (k) RegCloseKey(k);
      }
    } key;
    key.k = OpenKey(view, keyPath, tx.Get());
    bool hasTx = tx.Get() && tx.Get() != INVALID_HANDLE_VALUE;
    try {
      if (hasTx) {
        CRegWrite<1> lock(key.k, guard, uint32_t(0));
      }
      T data;
      DWORD type = REG_BINARY;
      Read(key.k, valueName, data, type);
      if (!HandleModify(data)) return Declined;
      Store(key.k, valueName, data, type);
      if (hasTx) {
        CRegDeleteValue<1> unlock(key.k, guard);
        CTransactionCommit<1> commit(tx);
      }
      return Written;
    } catch (const RegException& e) {
      if (!hasTx || e.GetError() != ERROR_TRANSACTION_NOT_ACTIVE) throw;
    } catch (const TransactionException& e) {
      if (!hasTx || e.GetError() != ERROR_TRANSACTION_ALREADY_ABORTED) throw;
    }
    return Retry;
  }
};

// Stores a new value; an existing value makes it throw RegException 183.
template <class T>
class CRegWriteNew : public CRegSafeModify<T> {
 public:
  void WriteNew(int view, SeqPtr<WCHAR> keyPath, SeqPtr<WCHAR> valueName, T data) {
    struct Reset {
      CRegWriteNew& w;
      T& d;
      ~Reset() {
        w.m_keyPath = SeqPtr<WCHAR>();
        w.m_valueName = SeqPtr<WCHAR>();
        w.m_data.clear();
        d.clear();
      }
    } reset{*this, data};
    m_keyPath = keyPath;
    m_valueName = valueName;
    m_data = data;
    this->Modify(view);
  }

  SeqPtr<WCHAR> GetKeyPath() override { return m_keyPath; }
  SeqPtr<WCHAR> GetValueName() override { return m_valueName; }
  bool HandleModify(T& data) override {
    data = m_data;
    return true;
  }
  // Creates a missing key.
  HKEY OpenKey(int view, SeqPtr<WCHAR> keyPath, HANDLE transaction) override {
    CRegCreate<1> k(keyPath);
    k.Create(view, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, REG_OPTION_NON_VOLATILE, transaction);
    return k.Detach();
  }
  // Succeeds only when the value does not exist yet.
  void Read(HKEY key, SeqPtr<WCHAR> valueName, T& data, DWORD& type) override {
    try {
      CRegSafeModify<T>::Read(key, valueName, data, type);
    } catch (const BaseExceptionEx<unsigned long>& e) {
      if (e.GetError() == ERROR_FILE_NOT_FOUND) {
        data.clear();
        return;
      }
      throw;
    }
    class AlreadyExistsError : public CWinApiBase<1> {
     public:
      AlreadyExistsError() { SetFailure(ERROR_ALREADY_EXISTS, u"RegSetValueEx()"); }
    };
    throw RegException(AlreadyExistsError());
  }

  SeqPtr<WCHAR> m_keyPath;
  SeqPtr<WCHAR> m_valueName;
  T m_data;
};

}  // namespace Pemlib
