#include "platform/Mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/RuntimeFolder.h"

namespace {

constexpr plat::KernelObject::Kind kMutexKind = plat::KernelObject::Kind::Mutex;

class MutexObject : public plat::KernelObject {
 public:
  explicit MutexObject(int fd) : KernelObject(kMutexKind), m_fd(fd) {}
  ~MutexObject() override {
    if (m_fd >= 0) close(m_fd);  // releases both locks
  }

  // Under m_lock.
  bool TryOwn(DWORD* error) {
    std::thread::id me = std::this_thread::get_id();
    if (m_count && m_owner == me) {
      ++m_count;
      return true;
    }
    if (m_count) return false;
    if (m_fd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1;
      fl.l_len = 1;
      if (fcntl(m_fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EAGAIN && errno != EACCES && error) *error = Win32FromErrno(errno);
        return false;
      }
    }
    m_owner = me;
    m_count = 1;
    return true;
  }

  bool Release() {
    if (!m_count || m_owner != std::this_thread::get_id()) return false;
    if (--m_count == 0 && m_fd >= 0) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1;
      fl.l_len = 1;
      fcntl(m_fd, F_OFD_SETLK, &fl);
    }
    return true;
  }

  std::mutex m_lock;
  int m_fd;
  std::thread::id m_owner;
  uint32_t m_count = 0;
};

// The folder of the lock files: the setting KRO_MUTEX_DIR, else the user's
// runtime folder "mutex"; either must be private to the user
// (RuntimeFolder.h). "Global\" names share it with "Local\" ones (their
// files are told apart by prefix): named mutexes reach the processes of one
// user.
DWORD Folder(std::string* folder) {
  const char* dir = std::getenv("KRO_MUTEX_DIR");
  if (dir && *dir) {
    *folder = dir;
    return plat::PrivateFolder(*folder);
  }
  return plat::RuntimeFolder("mutex", folder);
}

// The lock file for a name, or "" (with *error) for a name that cannot be.
std::string LockFile(LPCWSTR name, DWORD* error) {
  std::u16string n(name);
  bool global = false;
  if (n.rfind(u"Global\\", 0) == 0) {
    global = true;
    n.erase(0, 7);
  } else if (n.rfind(u"Local\\", 0) == 0) {
    n.erase(0, 6);
  }
  if (n.find(u'\\') != std::u16string::npos || n.size() > 260) {
    *error = ERROR_BAD_PATHNAME;
    return {};
  }
  std::string dir;
  if ((*error = Folder(&dir)) != 0) return {};
  static const char hex[] = "0123456789abcdef";
  std::string file = dir + (global ? "/g-" : "/l-");
  for (char16_t c : n) {
    file.push_back(hex[(c >> 12) & 15]);
    file.push_back(hex[(c >> 8) & 15]);
    file.push_back(hex[(c >> 4) & 15]);
    file.push_back(hex[c & 15]);
  }
  return file;
}

std::shared_ptr<MutexObject> Lookup(HANDLE h) {
  std::shared_ptr<plat::KernelObject> o = plat::LookupHandle(h);
  if (!o || o->GetKind() != kMutexKind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<MutexObject>(o);
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  bool existed = false;
  int fd = -1;
  if (name && *name) {
    DWORD error = 0;
    std::string file = LockFile(name, &error);
    if (file.empty()) {
      SetLastError(error);
      return nullptr;
    }
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    // Creation is serialised by flock on the file (independent of the
    // byte locks): the test for other holders and the taking of this
    // handle's presence lock happen as one step.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &probe) == 0) existed = probe.l_type != F_UNLCK;
    struct flock presence {};
    presence.l_type = F_RDLCK;
    presence.l_whence = SEEK_SET;
    presence.l_start = 0;
    presence.l_len = 1;
    int rc = fcntl(fd, F_OFD_SETLK, &presence);
    int err = errno;
    flock(fd, LOCK_UN);
    if (rc != 0) {
      close(fd);
      SetLastErrorFromErrno(err);
      return nullptr;
    }
  }
  auto m = std::make_shared<MutexObject>(fd);
  if (initialOwner && !existed) {
    std::lock_guard<std::mutex> lock(m->m_lock);
    DWORD error = 0;
    m->TryOwn(&error);
  }
  HANDLE h = plat::InsertHandle(m);
  if (!h) return nullptr;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<MutexObject> m = Lookup(mutex);
  if (!m) return FALSE;
  std::lock_guard<std::mutex> lock(m->m_lock);
  if (!m->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

namespace plat {
bool TryAcquireMutex(HANDLE mutex, DWORD* error) {
  std::shared_ptr<MutexObject> m = Lookup(mutex);
  if (!m) {
    if (error) *error = ERROR_INVALID_HANDLE;
    return false;
  }
  std::lock_guard<std::mutex> lock(m->m_lock);
  return m->TryOwn(error);
}
}  // namespace plat
