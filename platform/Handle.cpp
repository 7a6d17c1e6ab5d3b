#include "platform/Handle.h"

#include "platform/Event.h"
#include "platform/File.h"
#include "platform/Sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat {

namespace {
std::atomic<uint64_t> g_closeCount{0};
}  // namespace

class HandleTable {
 public:
  static HandleTable& Get() {
    // Built on first use, which static initialisation makes happen at start
    // (see kTakeSnapshot below), so the snapshot sees the inherited set.
    static HandleTable* table = new HandleTable();  // lives until exit
    return *table;
  }

  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard<SpinLock> lock(m_lock);
    size_t slot;
    if (!m_free.empty()) {
      slot = m_free.back();
      m_free.pop_back();
    } else {
      if (m_slots.size() >= kMaxSlots) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      slot = m_slots.size();
      m_slots.push_back(Slot{});
    }
    Slot& s = m_slots[slot];
    s.object = std::move(object);
    const HANDLE h = reinterpret_cast<HANDLE>((static_cast<uintptr_t>(s.generation) << 32) |
                                              (static_cast<uintptr_t>(slot + 1) << 2));
    s.object->Named(h);
    return h;
  }

  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    std::lock_guard<SpinLock> lock(m_lock);
    if (IsInheritedValue(v)) {
      // The standard streams' objects, adopted already, are looked up most.
      const uintptr_t fd = v / 4 - 1;
      if (fd < static_cast<uintptr_t>(kAdoptedInPlace) && m_adoptedLow[fd]) return m_adoptedLow[fd];
      if (auto object = AdoptInherited(static_cast<int>(fd))) return object;
    } else if (Slot* s = FindSlot(v)) {
      return s->object;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }

  bool Close(HANDLE handle) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    std::shared_ptr<KernelObject> object;
    {
      std::lock_guard<SpinLock> lock(m_lock);
      if (Slot* s = FindSlot(v)) {
        object = std::move(s->object);
        s->object.reset();
        const size_t slot = ((v & 0xFFFFFFFFu) >> 2) - 1;
        if (++s->generation < kMaxGeneration) m_free.push_back(slot);
      } else if (IsInheritedValue(v)) {
        object = AdoptInherited(static_cast<int>(v / 4 - 1));
        if (object) {
          DropAdopted(static_cast<int>(v / 4 - 1));
          m_deadInherited.push_back(static_cast<int>(v / 4 - 1));
        }
      }
    }
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    g_closeCount.fetch_add(1, std::memory_order_acq_rel);
    NoteSignal();  // a probe that skips unchanged events must see the handle go
    if (object->m_handles.fetch_sub(1) == 1) object->OnLastHandleClosed();
    return true;  // the object itself goes when its last user drops it
  }

  HANDLE StdHandle(int fd) {
    std::lock_guard<SpinLock> lock(m_lock);
    return WasOpenAtStart(fd) ? HandleFromInheritedFd(fd) : nullptr;
  }

 private:
  struct Slot {
    uint32_t generation = 1;
    std::shared_ptr<KernelObject> object;
  };
  static constexpr size_t kMaxSlots = size_t{1} << 30;
  static constexpr uint32_t kMaxGeneration = 0x7FFFFFFF;

  HandleTable() {
    // Descriptors open now were inherited (or opened by the C library before
    // main, which the launcher's handle values never name).
    if (DIR* dir = opendir("/proc/self/fd")) {
      const int own = dirfd(dir);
      while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd != own && fd >= 0 && fd < (1L << 30))
          m_startFds.push_back(static_cast<int>(fd));
      }
      closedir(dir);
    } else {
      for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) != -1) m_startFds.push_back(fd);
    }
  }

  static bool IsInheritedValue(uintptr_t v) {
    return v != 0 && (v >> 32) == 0 && (v & 3) == 0;
  }

  Slot* FindSlot(uintptr_t v) {
    const uint32_t generation = static_cast<uint32_t>(v >> 32);
    const uintptr_t low = v & 0xFFFFFFFFu;
    if (generation == 0 || (low & 3) != 0 || low == 0) return nullptr;
    const size_t slot = (low >> 2) - 1;
    if (slot >= m_slots.size()) return nullptr;
    Slot& s = m_slots[slot];
    return (s.generation == generation && s.object) ? &s : nullptr;
  }

  bool WasOpenAtStart(int fd) const {
    for (int f : m_startFds)
      if (f == fd) return true;
    return false;
  }

  // Where the object adopted for an inherited descriptor is kept: the
  // standard streams and the other low descriptors (the pipes a launcher
  // hands down, looked up for every transfer) in place, the rest by map.
  std::shared_ptr<KernelObject>& AdoptedAt(int fd) {
    return fd < kAdoptedInPlace ? m_adoptedLow[fd] : m_inherited[fd];
  }

  std::shared_ptr<KernelObject> AdoptInherited(int fd) {
    if (fd < kAdoptedInPlace && m_adoptedLow[fd]) return m_adoptedLow[fd];
    if (fd >= kAdoptedInPlace) {
      auto it = m_inherited.find(fd);
      if (it != m_inherited.end()) return it->second;
    }
    if (!WasOpenAtStart(fd)) return nullptr;
    for (int dead : m_deadInherited)
      if (dead == fd) return nullptr;
    auto file = FileObject::Adopt(fd);
    if (!file) return nullptr;
    file->Named(HandleFromInheritedFd(fd));
    AdoptedAt(fd) = file;
    return file;
  }

  void DropAdopted(int fd) {
    if (fd < kAdoptedInPlace)
      m_adoptedLow[fd].reset();
    else
      m_inherited.erase(fd);
  }

  // Held for a slot look-up and a reference count at a time (adopting an
  // inherited descriptor, once per descriptor, takes longer).
  SpinLock m_lock;
  std::vector<Slot> m_slots;
  std::vector<size_t> m_free;
  std::vector<int> m_startFds;
  std::vector<int> m_deadInherited;
  static constexpr int kAdoptedInPlace = 16;
  std::shared_ptr<KernelObject> m_adoptedLow[kAdoptedInPlace];
  std::unordered_map<int, std::shared_ptr<KernelObject>> m_inherited;  // descriptors from kAdoptedInPlace on
};

namespace {
// Builds the table (and its snapshot of inherited descriptors) during static
// initialisation, before the program can open descriptors of its own.
const bool kTakeSnapshot = (HandleTable::Get(), true);
}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  return HandleTable::Get().Insert(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  return HandleTable::Get().Lookup(handle);
}

uint64_t HandleCloseCount() { return g_closeCount.load(std::memory_order_acquire); }

}  // namespace plat

HANDLE GetStdHandle(DWORD which) {
  int fd;
  switch (which) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
  return plat::HandleTable::Get().StdHandle(fd);
}

BOOL CloseHandle(HANDLE handle) { return plat::HandleTable::Get().Close(handle) ? TRUE : FALSE; }
