/*
 * Loads one module and hands out the addresses of its functions. Init builds the path and loads
 * it, and has to come before the lookups. GetProc keeps its result in the Entry it is given, while
 * GetProcUncached asks the system on each call; both name a missing function through ThrowGetProc.
 * Free, also run by the destructor, drops the module.
 */
#include "base/DllLoader.h"

#include "base/Ensure.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "platform/FileQuery.h"
#include "platform/LastError.h"
#include "platform/ModuleLoader.h"

namespace {

[[noreturn]] void ThrowGetProc(const char* name, DWORD error) {
  basic_ncstring<WCHAR> op(u"GetProcAddress(");
  op += NarrowToWide(SeqPtr<char>(name, NcStrLen(name)), CP_UTF8);
  op += u")";
  throw WinApiError(op.AsSeq(), error);
}

}  // namespace

DllLoader::~DllLoader() { Free(); }

void DllLoader::Init(SeqPtr<WCHAR> name, uint32_t flags) {
  KRO_ENSURE(!m_hDll, "DllLoader::Init");
  const bool quiet = (flags & kQuiet) != 0;
  basic_ncstring<WCHAR> path;
  if ((flags & (kAlteredSearchPath | kSystemDirectory)) == (kAlteredSearchPath | kSystemDirectory)) {
    WCHAR dir[260];
    const UINT n = GetSystemDirectoryW(dir, 260);
    // On success the count leaves out the terminator; 260 or more is the size needed, and dir then
    // holds no usable path.
    if (n == 0 || n >= 260) {
      if (quiet) return;
      throw WinApiError(u"GetSystemDirectory()", n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    }
    path.assign(dir, n);
    // A root directory already ends in a backslash, so one is added only where it is missing.
    if (path.empty() || path.back() != u'\\') path += u'\\';
  }
  path += name;
  m_hDll = LoadLibraryExW(path.c_str(), nullptr, (flags & kAlteredSearchPath) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!m_hDll && !quiet) throw WinApiError(u"LoadLibraryEx()", GetLastError());
}

void DllLoader::Free() {
  if (m_hDll) {
    FreeLibrary(m_hDll);
    // Null lets Free run a second time without effect and lets a later Init pass its check.
    m_hDll = nullptr;
  }
}

void* DllLoader::GetProc(Entry& entry, bool quiet) {
  void* address = entry.address.load(std::memory_order_acquire);
  if (!address && entry.error.load(std::memory_order_acquire) == 0) {
    address = reinterpret_cast<void*>(GetProcAddress(m_hDll, entry.name));
    if (address) {
      entry.address.store(address, std::memory_order_release);
    } else {
      const DWORD e = GetLastError();
      // A lookup that failed without a code still counts as done.
      entry.error.store(e ? e : ERROR_PROC_NOT_FOUND, std::memory_order_release);
    }
  }
  // Uses the stored error, because the thread's last error may by now belong to another call.
  if (!address && !quiet) ThrowGetProc(entry.name, entry.error.load(std::memory_order_acquire));
  return address;
}

void* DllLoader::GetProcUncached(const char* name) {
  void* address = reinterpret_cast<void*>(GetProcAddress(m_hDll, name));
  if (!address) ThrowGetProc(name, GetLastError());
  return address;
}
