// One loaded module whose named entry points are resolved on demand and
// cached, each at most once (successfully or not).
//
// Entries are resolved without a lock: two threads may resolve the same
// entry at once and store the same answer. The address and the error of an
// entry are atomics, so a reader on another thread sees either nothing yet
// or a complete answer.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

class DllLoader {
 public:
  enum InitFlags : uint32_t {
    kQuiet = 1,               // a failure leaves the loader empty instead of throwing
    kAlteredSearchPath = 2,   // LOAD_WITH_ALTERED_SEARCH_PATH
    kSystemDirectory = 4,     // with 2: load by full path from the system directory
  };

  // One named function: its name, the resolved address (null until
  // resolved) and the error of a failed lookup (0 until one failed).
  struct Entry {
    const char* name;
    std::atomic<void*> address{nullptr};
    std::atomic<DWORD> error{0};
    explicit Entry(const char* n = nullptr) : name(n) {}
  };

  DllLoader() = default;
  virtual ~DllLoader();
  DllLoader(const DllLoader&) = delete;
  DllLoader& operator=(const DllLoader&) = delete;

  // Loads the module; WinApiError "LoadLibraryEx()" or
  // "GetSystemDirectory()" unless quiet. Ensure check "!m_hDll" when a
  // module is loaded already.
  void Init(SeqPtr<WCHAR> name, uint32_t flags);
  // FreeLibrary of the module, if any.
  void Free();

  // The entry's address, resolved on the first call; a failed lookup is
  // not repeated. Throws WinApiError "GetProcAddress(<name>)" with the
  // lookup's error unless quiet (then null).
  void* GetProc(Entry& entry, bool quiet);
  // GetProcAddress without caching; throws when the function is missing.
  void* GetProcUncached(const char* name);

  HMODULE Module() const { return m_hDll; }

 protected:
  HMODULE m_hDll = nullptr;
};
