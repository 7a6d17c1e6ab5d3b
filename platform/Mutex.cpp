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
#include <vector>

#include <cryptopp/sha.h>

#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/RuntimeFolder.h"

namespace {

constexpr plat::KernelObject::Kind kMutexKind = plat::KernelObject::Kind::Mutex;

// The byte of a named mutex's lock file that says whether an owner holds
// it: 1 from taking to releasing. An owner that ends without releasing
// (its thread or its process) leaves the 1 behind for the next owner to
// find: that one takes the mutex abandoned.
constexpr off_t kHeldMarker = 1;

class MutexObject;

// The mutexes the calling thread owns; abandoned when it ends holding them.
struct OwnedByThread {
  std::vector<std::weak_ptr<MutexObject>> mutexes;
  ~OwnedByThread();
  void Remove(const MutexObject* m) {
    for (size_t i = 0; i < mutexes.size(); ++i) {
      if (mutexes[i].lock().get() == m) {
        mutexes.erase(mutexes.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
};
thread_local OwnedByThread t_owned;

class MutexObject : public plat::KernelObject {
 public:
  explicit MutexObject(int fd) : KernelObject(kMutexKind), m_fd(fd) {}
  ~MutexObject() override {
    if (m_fd >= 0) close(m_fd);  // releases both locks
  }

  // Under m_lock.
  plat::MutexTake TryOwn(const std::shared_ptr<MutexObject>& self, DWORD* error) {
    std::thread::id me = std::this_thread::get_id();
    if (m_count && m_owner == me) {
      ++m_count;
      return plat::MutexTake::Taken;
    }
    if (m_count) return plat::MutexTake::Busy;
    bool abandoned = m_abandoned;
    if (m_fd >= 0) {
      if (!LockOwnerByte(F_WRLCK)) {
        if (errno == EAGAIN || errno == EACCES) return plat::MutexTake::Busy;
        if (error) *error = Win32FromErrno(errno);
        return plat::MutexTake::Failed;
      }
      char held = 0;
      abandoned = pread(m_fd, &held, 1, kHeldMarker) == 1 && held == 1;
      const char one = 1;
      if (pwrite(m_fd, &one, 1, kHeldMarker) != 1) {
        if (error) *error = Win32FromErrno(errno);
        LockOwnerByte(F_UNLCK);
        return plat::MutexTake::Failed;
      }
    }
    m_abandoned = false;
    m_owner = me;
    m_count = 1;
    t_owned.mutexes.push_back(self);
    return abandoned ? plat::MutexTake::Abandoned : plat::MutexTake::Taken;
  }

  bool Release() {
    if (!m_count || m_owner != std::this_thread::get_id()) return false;
    if (--m_count == 0) {
      if (m_fd >= 0) {
        const char zero = 0;
        if (pwrite(m_fd, &zero, 1, kHeldMarker) != 1) {
          // The marker stays: the next owner is told the state is unsure.
        }
        LockOwnerByte(F_UNLCK);
      }
      t_owned.Remove(this);
    }
    return true;
  }

  // Under m_lock. Undoes the TryOwn that answered `taken` (Taken or
  // Abandoned), as if it had not happened: a wait on several objects that
  // could not take them all gives back those it took.
  void Untake(plat::MutexTake taken) {
    if (m_count > 1) {
      --m_count;
      return;
    }
    const bool abandoned = taken == plat::MutexTake::Abandoned;
    if (m_fd >= 0) {
      // An abandoned mutex keeps its marker for the next owner to find.
      const char zero = 0;
      if (!abandoned && pwrite(m_fd, &zero, 1, kHeldMarker) != 1) {
        // The marker stays: the next owner is told the state is unsure.
      }
      LockOwnerByte(F_UNLCK);
    } else {
      m_abandoned = abandoned;
    }
    m_count = 0;
    t_owned.Remove(this);
  }

  // The owning thread ends: ownership goes, the held marker stays.
  void Abandon(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_count || m_owner != thread) return;
    m_count = 0;
    m_abandoned = true;
    if (m_fd >= 0) LockOwnerByte(F_UNLCK);
  }

  std::mutex m_lock;
  int m_fd;
  std::thread::id m_owner;
  uint32_t m_count = 0;
  bool m_abandoned = false;  // an unnamed mutex's owner ended holding it

 private:
  bool LockOwnerByte(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    return fcntl(m_fd, F_OFD_SETLK, &fl) == 0;
  }
};

OwnedByThread::~OwnedByThread() {
  const std::thread::id me = std::this_thread::get_id();
  for (const auto& w : mutexes)
    if (auto m = w.lock()) m->Abandon(me);
}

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

// Names up to this many units are written out in hexadecimal (4 digits a
// unit, 2 of prefix: 254 bytes, within NAME_MAX).
constexpr size_t kLongestHexName = 63;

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
  if (n.size() <= kLongestHexName) {
    for (char16_t c : n) {
      file.push_back(hex[(c >> 12) & 15]);
      file.push_back(hex[(c >> 8) & 15]);
      file.push_back(hex[(c >> 4) & 15]);
      file.push_back(hex[c & 15]);
    }
    return file;
  }
  // A longer name would not fit a file name as hexadecimal: it is named by
  // its SHA-256 instead ("s" and 64 digits, which no hexadecimal name
  // starts with).
  CryptoPP::SHA256 sha;
  CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
  for (char16_t c : n) {
    const CryptoPP::byte unit[2] = {static_cast<CryptoPP::byte>(c & 0xFF), static_cast<CryptoPP::byte>(c >> 8)};
    sha.Update(unit, 2);
  }
  sha.Final(digest);
  file.push_back('s');
  for (CryptoPP::byte b : digest) {
    file.push_back(hex[b >> 4]);
    file.push_back(hex[b & 15]);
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
    if (!existed) {
      // A new mutex: a held marker left by an owner of an earlier one with
      // this name says nothing about this one.
      const char zero = 0;
      if (pwrite(fd, &zero, 1, kHeldMarker) != 1) {
      }
    }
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
    m->TryOwn(m, &error);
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

MutexTake TryTakeMutex(const std::shared_ptr<KernelObject>& mutex, DWORD* error) {
  auto m = std::static_pointer_cast<MutexObject>(mutex);
  std::lock_guard<std::mutex> lock(m->m_lock);
  return m->TryOwn(m, error);
}

void UntakeMutex(const std::shared_ptr<KernelObject>& mutex, MutexTake taken) {
  auto m = std::static_pointer_cast<MutexObject>(mutex);
  std::lock_guard<std::mutex> lock(m->m_lock);
  m->Untake(taken);
}

bool TryAcquireMutex(HANDLE mutex, DWORD* error) {
  std::shared_ptr<MutexObject> m = Lookup(mutex);
  if (!m) {
    if (error) *error = ERROR_INVALID_HANDLE;
    return false;
  }
  const MutexTake t = TryTakeMutex(m, error);
  return t == MutexTake::Taken || t == MutexTake::Abandoned;
}

}  // namespace plat
