// Pemlib wrappers of events, named mutexes, waits and two system names.
#pragma once

#include <cstdint>

#include "base/PemlibBase.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/SystemNames.h"
#include "platform/Wait.h"

namespace Pemlib {

template <int N>
class CEventCreate;
template <int N>
class CEventSet;
template <int N>
class CEventGet;
template <int N>
class CMutexCreate;
template <int N>
class CWait;
template <int N>
class CSysGetComputerName;
template <int N>
class CSysGetUserName;

// Owns a new unnamed event.
template <>
class CEventCreate<1> : public CHandle<1> {
 public:
  CEventCreate(bool initialState, bool manualReset, SECURITY_ATTRIBUTES* sa) {
    HANDLE h = CreateEventW(sa, manualReset, initialState, nullptr);
    if (!h) {
      Fail<EventException>(*this, GetLastError(), u"CreateEventW()");
      return;
    }
    Take(h, true);
  }
};

// Sets (flag) or resets the event of a holder whose handle it shares.
template <>
class CEventSet<1> : public CHandle<1> {
 public:
  CEventSet(const CHandle<1>& event, bool set) : CHandle<1>(event) {
    if (set ? SetEvent(m_handle) : ResetEvent(m_handle)) return;
    Fail<EventException>(*this, GetLastError(), set ? u"SetEvent()" : u"ResetEvent()");
  }
};

// Probes the event: false while unsignalled, true when signalled; a failed
// probe records the error and leaves the flag as it was.
template <>
class CEventGet<0> : public CHandle<0> {
 public:
  CEventGet(const CHandle<1>& event, bool& signalled) {
    m_handle = event.m_handle;
    m_owned = event.m_owned;
    m_shareCount = event.m_shareCount;
    if (m_shareCount) m_shareCount->fetch_add(1);
    DWORD r = WaitForSingleObject(m_handle, 0);
    if (r == WAIT_TIMEOUT)
      signalled = false;
    else if (r == WAIT_FAILED)
      Fail<EventException>(*this, GetLastError(), u"WaitForSingleObject()");
    else
      signalled = true;
  }
};

// Creates or opens a named mutex. m_disposition: 1 created, 2 existed (then
// it is not owned even when initial ownership was asked for).
template <>
class CMutexCreate<1> : public CHandle<1> {
 public:
  CMutexCreate(SeqPtr<WCHAR> name, bool initialOwner, SECURITY_ATTRIBUTES* sa) {
    basic_ncstring<WCHAR> n(name);
    HANDLE h = CreateMutexW(sa, initialOwner, n.empty() ? nullptr : n.c_str());
    if (!h) {
      Fail<MutexException>(*this, GetLastError(), u"CreateMutexW()");
      return;
    }
    m_disposition = GetLastError() == ERROR_ALREADY_EXISTS ? 2 : 1;
    Take(h, true);
  }
  uint32_t m_disposition = 0;
};

// Waits on 0, 1 or more handles. Flags: bit 0 wait for all, bit 1
// alertable. Every result but WAIT_FAILED is a success; m_result holds it.
template <>
class CWait<1> : public CWinApiBase<1> {
 public:
  CWait(uint64_t count, const HANDLE* handles, DWORD timeoutMs, uint32_t flags) {
    BOOL all = (flags & 1) ? TRUE : FALSE, alertable = (flags & 2) ? TRUE : FALSE;
    if (count == 0) {
      m_result = SleepEx(timeoutMs, alertable) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
      return;
    }
    if (count == 1) {
      m_result = WaitForSingleObjectEx(handles[0], timeoutMs, alertable);
      if (m_result == WAIT_FAILED) Fail<WaitException>(*this, GetLastError(), u"WaitForSingleObjectEx()");
      return;
    }
    m_result = WAIT_FAILED;
    if (count > 0xFFFFFFFFull) {
      Fail<WaitException>(*this, ERROR_INVALID_PARAMETER, u"Parameter check");
      return;
    }
    m_result = WaitForMultipleObjectsEx(static_cast<DWORD>(count), handles, all, timeoutMs, alertable);
    if (m_result == WAIT_FAILED) Fail<WaitException>(*this, GetLastError(), u"WaitForMultipleObjectsEx()");
  }
  DWORD m_result = 0;
};

// The computer's physical NetBIOS name into the caller's string.
template <>
class CSysGetComputerName<0> : public CWinApiBase<0> {
 public:
  explicit CSysGetComputerName(basic_ncstring<WCHAR>& out) {
    DWORD size = 0;
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, nullptr, &size) && GetLastError() != ERROR_MORE_DATA) {
      Fail<BaseExceptionEx<unsigned long>>(*this, GetLastError(), u"GetComputerNameExW(ComputerNamePhysicalNetBIOS) - 1st call");
      if (Failed()) return;
    }
    size += 10;
    basic_ncstring<WCHAR> buf;
    buf.resize(size + 1);
    DWORD len = size;
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, buf.buffer(), &len)) {
      Fail<BaseExceptionEx<unsigned long>>(*this, GetLastError(), u"GetComputerNameExW(ComputerNamePhysicalNetBIOS) - 2nd call");
      if (Failed()) return;
    }
    if (!out.alloc_fail()) out.assign(buf.c_str());
    buf.clear();
  }
};

// The name of the user the thread runs as into the caller's string.
template <>
class CSysGetUserName<0> : public CWinApiBase<0> {
 public:
  explicit CSysGetUserName(basic_ncstring<WCHAR>& out) {
    WCHAR buf[267] = {};
    DWORD size = 266;
    if (GetUserNameW(buf, &size) || GetLastError() == 0) {
      out.assign(buf);
    } else {
      Fail<BaseExceptionEx<unsigned long>>(*this, GetLastError(), u"GetUserName()");
    }
    for (WCHAR& c : buf) c = 0;
  }
};

}  // namespace Pemlib
