// Handles: the process's table of kernel objects.
//
// A HANDLE names a kernel object (an event, a thread, an open file or pipe
// end). Handle values are never reused within a process: a table handle is
//
//     (generation << 32) | ((slot + 1) << 2)
//
// where the slot's generation grows each time the slot is freed, and a slot
// whose generation is used up is retired. 0 and INVALID_HANDLE_VALUE are
// never valid handles.
//
// Inherited descriptors. A process started by the launcher finds the pipes
// meant for it as open file descriptors. Descriptor N that was open when the
// process started is reached through the handle value
//
//     4 * (N + 1)            (fd 0 -> 4, fd 1 -> 8, fd 2 -> 12, fd 5 -> 24)
//
// so the launcher computes the value from the descriptor number it hands
// down and passes that value on the command line (in decimal or hex, as the
// option expects). These values have no bits above bit 31, table handles
// always do, so the two ranges never meet. Only descriptors open at process
// start (the table takes a snapshot of them when it is first built, during
// static initialisation) can be reached this way; once such a handle is
// closed its value stays dead even if the descriptor number is reused.
// Pipes and sockets reached this way are switched to non-blocking mode, as
// every pipe of this layer is. The standard handles are the values of
// descriptors 0, 1 and 2 (GetStdHandle), non-zero and valid while those
// descriptors were open at start.
#pragma once

#include "platform/LastError.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <memory>

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// The handle of a standard stream, or null when the process started without
// that descriptor. Unknown selectors give INVALID_HANDLE_VALUE with
// ERROR_INVALID_HANDLE.
HANDLE GetStdHandle(DWORD which);

// Closes one handle. The object goes away with its last handle and the last
// operation that still uses it. Fails with ERROR_INVALID_HANDLE for a value
// that names nothing (also for one closed before).
BOOL CloseHandle(HANDLE handle);

// Handle value of an inherited descriptor, by the rule above.
inline HANDLE HandleFromInheritedFd(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd + 1) * 4);
}

namespace plat {

class EventObject;

// Base of every object a handle can name.
class KernelObject {
 public:
  enum class Kind { Event, Thread, File, Mutex, Transaction, Token, VolumeFind };
  explicit KernelObject(Kind kind) : m_kind(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind GetKind() const { return m_kind; }
  // The event a wait on this object waits for; null when it cannot be
  // waited on.
  virtual EventObject* WaitTarget() { return nullptr; }
  // Called when the last handle naming the object is closed (pending
  // operations on a file end then, as they do when its last handle goes).
  virtual void OnLastHandleClosed() {}
  // Whether the object has only ever been named by this handle, and it is
  // still open: a caller that looked the handle up once may go on using
  // the object it found for as long as this holds.
  bool NamedOnlyBy(HANDLE handle) const {
    return m_onlyHandle.load(std::memory_order_acquire) == handle && m_handles.load(std::memory_order_acquire) > 0;
  }

 private:
  friend class HandleTable;
  void Named(HANDLE handle) {
    // A second handle leaves no handle that alone names the object.
    if (m_handles.fetch_add(1) == 0 && !m_everNamed) {
      m_everNamed = true;
      m_onlyHandle.store(handle, std::memory_order_release);
    } else {
      m_onlyHandle.store(nullptr, std::memory_order_release);
    }
  }
  const Kind m_kind;
  std::atomic<int> m_handles{0};
  bool m_everNamed = false;  // changed under the handle table's lock
  std::atomic<HANDLE> m_onlyHandle{nullptr};
};

// Enters the object under a new handle; null (ERROR_NOT_ENOUGH_MEMORY) when
// the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object a handle names (null with ERROR_INVALID_HANDLE when none).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// A process-wide count of closed handles: objects looked up while it stays
// the same are still the ones their handles name.
uint64_t HandleCloseCount();

// The same, typed: null with ERROR_INVALID_HANDLE when the handle names
// nothing or an object of another kind.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (object && object->GetKind() != T::kKind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace plat
