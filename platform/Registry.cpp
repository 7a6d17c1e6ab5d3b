/*
 * Keeps each registry hive as one file that is read whole into a sorted map, changed in memory and
 * written whole again. The calls on keys resolve the handle to a hive, a folded path, rights and
 * perhaps a transaction, then run a lambda through WithHive, which does the locking, loading and
 * saving. A transaction holds a hive's file lock from its first use until it ends, and its changes
 * stay in its own snapshot until the commit. A background thread watches the hive folders and sets
 * events when a hive file is replaced.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaseMap.h"
#include "platform/Event.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/RuntimeFolder.h"

namespace {

// --- the hives ---------------------------------------------------------------------

enum HiveId { kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig, kHiveCount };

// Indexed by HiveId, so the order must match the enum. The names also form the file names on disk:
// renaming one would leave the existing hive file unread.
const char* const kHiveNames[kHiveCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The map key is the folded form of path, so lookups ignore case while enumeration returns the
// spelling used at creation. Values stay in the order they were added, which is the order
// RegEnumValueW counts in.
struct Key {
  std::u16string path;  // as created, relative to the hive's root; "" is the root
  std::vector<Value> values;
};

// Keys by folded path; the map's order is the enumeration order.
struct Hive {
  // The tree is stored flat: SOFTWARE\KRO is an entry of its own beside SOFTWARE, and only the
  // path prefix makes it a child. The root sits under the empty string.
  std::map<std::u16string, Key> keys;
};

// Works unit by unit, so the length never changes. Text used to look up a key in the map must have
// gone through here first.
std::u16string Folded(const std::u16string& s) {
  std::u16string r(s);
  for (char16_t& c : r) c = plat::AsciiUpper(c);
  return r;
}

bool SameName(const std::u16string& a, const std::u16string& b) { return plat::EqualsAsciiNoCase(a, b); }

// The hive's folder; 0 or the error when the fallback folder is unfit.
LSTATUS HiveDir(int hive, std::string* dir) {
  // Only the current user's hive lives in the user's folder; the other four share the machine
  // folder. A variable that is set but empty counts as unset. Nothing is cached, so the
  // environment is read again on each call.
  const char* v = std::getenv(hive == kCurrentUser ? "KRO_REGISTRY_USER_DIR" : "KRO_REGISTRY_MACHINE_DIR");
  if (v && *v) {
    *dir = v;
  } else if (hive != kCurrentUser) {
    *dir = "/var/lib/kro/registry";
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    *dir = std::string(xdg) + "/kro/registry";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    *dir = std::string(home) + "/.config/kro/registry";
  } else {
    // No home: the user's private runtime folder, never a shared one.
    return static_cast<LSTATUS>(plat::RuntimeFolder("registry", dir));
  }
  return ERROR_SUCCESS;
}

std::string HivePath(const std::string& dir, int hive) { return dir + "/" + kHiveNames[hive] + ".hive"; }
// The lock is a file of its own because SaveHive replaces the hive by rename: a lock on the hive
// file would stay with the old file while the next writer locked the new one.
std::string LockPath(const std::string& dir, int hive) { return dir + "/" + kHiveNames[hive] + ".lock"; }

// Reads errno, so it has to run before any close or unlink that could overwrite the value.
LSTATUS ErrnoStatus() { return static_cast<LSTATUS>(Win32FromErrno(errno)); }

// Makes each prefix in turn: for /a/b the first round creates /a and the second /a/b. Folders that
// exist already are left as they are, and new ones are open to their owner only.
LSTATUS MakeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus();
  }
  return ERROR_SUCCESS;
}

// Walks from a predefined key start at the root entry, so even an empty hive must have one;
// without it they would end in ERROR_KEY_DELETED.
void EnsureRoot(Hive& h) {
  if (!h.keys.count(u"")) h.keys[u""] = Key{};
}

// --- the file format: "KROREG1\0", key count, then per key its path, value
// count and values (name, type, data); lengths are 32-bit little-endian,
// texts UTF-16 units.

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// The length counts UTF-16 units, not bytes: a two-letter name is stored as 2 followed by four
// bytes.
void PutText(std::string& out, const std::u16string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Writes the path as created and leaves the folded form out, since Parse folds it again. The 8
// takes in the literal's terminating zero. A hive with just an empty root comes to 20 bytes: 8 of
// magic, then 4 each for the key count, path length and value count.
std::string Serialise(const Hive& h) {
  std::string out("KROREG1", 8);
  PutU32(out, static_cast<uint32_t>(h.keys.size()));
  for (const auto& kv : h.keys) {
    PutText(out, kv.second.path);
    PutU32(out, static_cast<uint32_t>(kv.second.values.size()));
    for (const Value& v : kv.second.values) {
      PutText(out, v.name);
      PutU32(out, v.type);
      PutU32(out, static_cast<uint32_t>(v.data.size()));
      out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    }
  }
  return out;
}

// A read that would pass the end clears ok, and nothing sets it again, so a caller may do several
// reads and test ok once before using the results. pos never goes beyond s.size(), which keeps the
// unsigned subtractions from wrapping. The string is held by reference and must outlive the
// reader.
struct Reader {
  const std::string& s;
  size_t pos = 0;
  bool ok = true;
  uint32_t U32() {
    uint32_t v = 0;
    if (s.size() - pos < 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, s.data() + pos, 4);
    pos += 4;
    return v;
  }
  std::u16string Text() {
    uint32_t n = U32();
    // Halving the bytes left, rather than doubling n, cannot overflow, and it stops a bad length
    // before anything is allocated: with 10 bytes left n may be 5 at most.
    if (!ok || (s.size() - pos) / 2 < n) {
      ok = false;
      return {};
    }
    std::u16string r(n, u'\0');
    std::memcpy(r.data(), s.data() + pos, size_t(n) * 2);
    pos += size_t(n) * 2;
    return r;
  }
};

// Succeeds only when the bytes are used up exactly, so both a cut-off entry and leftover bytes
// fail. After a failure h may be partly filled and must not be used. Of two paths that fold alike,
// the later one wins.
bool Parse(const std::string& s, Hive& h) {
  if (s.size() < 12 || std::memcmp(s.data(), "KROREG1", 8) != 0) return false;
  Reader r{s, 8};
  uint32_t keys = r.U32();
  for (uint32_t k = 0; r.ok && k < keys; ++k) {
    Key key;
    key.path = r.Text();
    uint32_t values = r.U32();
    for (uint32_t i = 0; r.ok && i < values; ++i) {
      Value v;
      v.name = r.Text();
      v.type = r.U32();
      uint32_t n = r.U32();
      if (!r.ok || s.size() - r.pos < n) return false;
      v.data.assign(s.begin() + static_cast<std::ptrdiff_t>(r.pos), s.begin() + static_cast<std::ptrdiff_t>(r.pos + n));
      r.pos += n;
      key.values.push_back(std::move(v));
    }
    if (r.ok) h.keys[Folded(key.path)] = std::move(key);
  }
  if (!r.ok || r.pos != s.size()) return false;
  EnsureRoot(h);
  return true;
}

// Reads the hive as the last complete write left it (no lock needed: writes
// replace the file by rename).
LSTATUS LoadHive(int hive, Hive& h) {
  h.keys.clear();
  std::string dir;
  if (LSTATUS st = HiveDir(hive, &dir)) return st;
  int fd = open(HivePath(dir, hive).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A hive that was never written is empty rather than an error; the first change saved creates
    // the file.
    if (errno == ENOENT) {
      EnsureRoot(h);
      return ERROR_SUCCESS;
    }
    return ErrnoStatus();
  }
  // Read straight into the string, sized from the file, rather than through
  // a stack buffer: every page of a large stack buffer is touched by the
  // stack probes, a fault per page on a thread's fresh stack.
  std::string data;
  struct stat st {};
  // For a 100-byte file the first read asks for 101 and gets 100; the second asks for 4096 and
  // gets 0, which ends the loop. Without a usable size the file is read in steps of 4096.
  size_t chunk = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  for (;;) {
    const size_t used = data.size();
    data.resize(used + chunk);
    ssize_t n = read(fd, data.data() + used, chunk);
    // Cut back to the bytes really read before the result is judged, so that a retry after EINTR
    // goes on from the true end of the data.
    data.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LSTATUS status = ErrnoStatus();
      close(fd);
      return status;
    }
    if (n == 0) break;
    chunk = 4096;
  }
  close(fd);
  return Parse(data, h) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// Writes a temporary file, flushes it and renames it over the hive. The
// caller holds the hive's lock.
LSTATUS SaveHive(int hive, const Hive& h) {
  std::string dir;
  if (LSTATUS st = HiveDir(hive, &dir)) return st;
  // The temporary name is the same for every writer, which is why the lock is needed: without it
  // two writers could remove or replace each other's file. It lies in the hive's own folder, so
  // the rename stays within one directory.
  std::string path = HivePath(dir, hive), tmp = path + ".tmp";
  std::string data = Serialise(h);
  // A temporary file left by a writer that died goes first; the new one is
  // made afresh, never through a link in its place.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LSTATUS st = ErrnoStatus();
      close(fd);
      unlink(tmp.c_str());
      return st;
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the hive's name on a file whose
  // contents never reached the disk.
  if (fsync(fd) != 0) {
    LSTATUS st = ErrnoStatus();
    close(fd);
    unlink(tmp.c_str());
    return st;
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    LSTATUS st = ErrnoStatus();
    unlink(tmp.c_str());
    return st;
  }
  // Syncing the folder makes the rename itself durable. Readers see the new hive by now, so a
  // failure here is not reported.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ERROR_SUCCESS;
}

// Takes the hive's lock (blocking); the descriptor or -1 with *st set.
int LockHive(int hive, LSTATUS* st) {
  std::string dir;
  *st = HiveDir(hive, &dir);
  if (!*st) *st = MakeDirs(dir);
  if (*st) return -1;
  int fd = open(LockPath(dir, hive).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *st = ErrnoStatus();
    return -1;
  }
  // flock belongs to the open file, and each call opens its own, so this shuts out other threads
  // of this process as well as other processes.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *st = ErrnoStatus();
    close(fd);
    return -1;
  }
  return fd;
}

// The lock file stays on disk. If it were removed, one process could hold the old file while
// another locked a new one of the same name.
void UnlockHive(int fd) {
  if (fd >= 0) {
    flock(fd, LOCK_UN);
    close(fd);
  }
}

// Hives whose lock a transaction of this process holds, by thread: such a
// thread's own non-transacted change would wait for itself.
std::mutex g_heldMutex;
// A multiset, because ReleaseAll drops the file lock before it erases the pair: in between, the
// same thread can take the hive again for another transaction and be listed twice. A plain set
// would then lose the second entry.
std::multiset<std::pair<int, std::thread::id>> g_held;

bool HeldByThisThread(int hive) {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  return g_held.count({hive, std::this_thread::get_id()}) != 0;
}

// --- transactions ---------------------------------------------------------------------------

constexpr plat::KernelObject::Kind kTransactionKind = plat::KernelObject::Kind::Transaction;

// The state leaves Active once, for Committed or Aborted, and never returns to it. From then on
// Acquire refuses, so keys opened in the transaction can no longer reach a hive through it.
class TransactionObject : public plat::KernelObject {
 public:
  enum State { Active, Committed, Aborted };

  TransactionObject() : KernelObject(kTransactionKind) {}
  ~TransactionObject() override { Rollback(); }
  // Open keys share ownership of the object, so its destructor may run much later. Rolling back
  // here gives up the hive locks without waiting for those keys to close. After a commit it
  // changes nothing.
  void OnLastHandleClosed() override { Rollback(); }

  std::mutex m_mutex;
  State m_state = Active;
  struct PerHive {
    // 0 or more means the lock is held and snapshot is loaded; -1 means neither. Acquire sets it
    // only after both have succeeded.
    int lockFd = -1;
    // The thread that took the lock. The transaction may end on another thread, and ReleaseAll
    // needs this one to find the right pair in g_held.
    std::thread::id holder;
    Hive snapshot;
    // Set by WithHive after a change; a hive that was only read is locked but not written at
    // commit.
    bool dirty = false;
  } m_hives[kHiveCount];

  // Under m_mutex: the transaction's copy of the hive, taking its lock on
  // the first use.
  LSTATUS Acquire(int hive) {
    // Reads come through here too, so a transaction that has merely looked at a hive keeps writers
    // out of it until it ends.
    if (m_state != Active) return ERROR_TRANSACTION_NOT_ACTIVE;
    PerHive& ph = m_hives[hive];
    if (ph.lockFd >= 0) return ERROR_SUCCESS;
    LSTATUS st;
    int fd = LockHive(hive, &st);
    if (fd < 0) return st;
    // Loaded only once the lock is held: a copy read earlier could miss another writer's change
    // and wipe it out at commit.
    st = LoadHive(hive, ph.snapshot);
    if (st) {
      UnlockHive(fd);
      return st;
    }
    ph.lockFd = fd;
    ph.holder = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_heldMutex);
    g_held.insert({hive, ph.holder});
    return ERROR_SUCCESS;
  }

  // Runs with m_mutex held by Commit or Rollback. Hives without a lock are skipped, so a second
  // call finds nothing to do.
  void ReleaseAll() {
    for (int h = 0; h < kHiveCount; ++h) {
      PerHive& ph = m_hives[h];
      if (ph.lockFd < 0) continue;
      UnlockHive(ph.lockFd);
      ph.lockFd = -1;
      ph.snapshot.keys.clear();
      ph.dirty = false;
      std::lock_guard<std::mutex> lock(g_heldMutex);
      auto it = g_held.find({h, ph.holder});
      if (it != g_held.end()) g_held.erase(it);
    }
  }

  // Saves the dirty hives in enum order and stops at the first failure, whose status is returned.
  // The locks are let go after the last write, so no other writer can come between a snapshot and
  // its file.
  LSTATUS Commit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == Aborted) return ERROR_TRANSACTION_ALREADY_ABORTED;
    if (m_state == Committed) return ERROR_TRANSACTION_ALREADY_COMMITTED;
    LSTATUS st = ERROR_SUCCESS;
    for (int h = 0; h < kHiveCount && !st; ++h)
      if (m_hives[h].lockFd >= 0 && m_hives[h].dirty) st = SaveHive(h, m_hives[h].snapshot);
    m_state = st ? Aborted : Committed;
    ReleaseAll();
    return st;
  }

  // There is nothing to undo on disk, as changes live in the snapshots until commit. A repeated
  // rollback succeeds, and one after a commit is refused without effect, which lets the destructor
  // call this in any state.
  LSTATUS Rollback() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == Committed) return ERROR_TRANSACTION_ALREADY_COMMITTED;
    m_state = Aborted;
    ReleaseAll();
    return ERROR_SUCCESS;
  }
};

// The kind check is what makes the cast valid. The shared pointer keeps the object alive for the
// whole call, even if another thread closes the handle meanwhile.
std::shared_ptr<TransactionObject> LookupTransaction(HANDLE h) {
  std::shared_ptr<plat::KernelObject> o = plat::LookupHandle(h);
  if (!o || o->GetKind() != kTransactionKind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<TransactionObject>(o);
}

// INVALID_HANDLE_VALUE counts too, as CreateTransaction returns it on failure.
bool NoTransaction(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// --- open keys --------------------------------------------------------------------------------

struct KeyObject {
  int hive;
  std::u16string folded;  // folded path of the key
  REGSAM access;
  // Null for a key outside any transaction. Otherwise reads and changes through the key go to the
  // snapshot, and fail with ERROR_TRANSACTION_NOT_ACTIVE once the transaction has ended.
  std::shared_ptr<TransactionObject> tx;
};

std::mutex g_keysMutex;
// The open key handles. A handle is the address of its KeyObject and is followed only when found
// here, so a value that is not in the set is refused without being read.
std::set<KeyObject*> g_keys;

// The predefined root keys have every right and no transaction.
bool Predefined(HKEY k, int* hive) {
  auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k));
  // The range holds the predefined handles as sign-extended 32-bit values, and the last digit
  // picks the hive: one ending in 2 is kLocalMachine. 4 and 6 lie in the range but name no hive
  // here.
  if (v < 0xFFFFFFFF80000000ull || v > 0xFFFFFFFF80000006ull) return false;
  switch (v & 0xF) {
    case 0: *hive = kClassesRoot; return true;
    case 1: *hive = kCurrentUser; return true;
    case 2: *hive = kLocalMachine; return true;
    case 3: *hive = kUsers; return true;
    case 5: *hive = kCurrentConfig; return true;
    default: return false;
  }
}

// A copy of what the handle names; false for a handle that names nothing.
bool Resolve(HKEY k, KeyObject& out) {
  int hive;
  if (Predefined(k, &hive)) {
    out = KeyObject{hive, u"", KEY_ALL_ACCESS, nullptr};
    return true;
  }
  std::lock_guard<std::mutex> lock(g_keysMutex);
  auto* o = reinterpret_cast<KeyObject*>(k);
  if (!g_keys.count(o)) return false;
  // Copied under the lock, so the caller can go on with its copy even if another thread closes the
  // handle.
  out = *o;
  return true;
}

HKEY NewKeyHandle(const KeyObject& k) {
  // Owned by the handle from here on; RegCloseKey deletes it.
  auto* o = new KeyObject(k);
  std::lock_guard<std::mutex> lock(g_keysMutex);
  g_keys.insert(o);
  return reinterpret_cast<HKEY>(o);
}

// Runs fn on the hive the key lives in: the transaction's copy, or for a
// change the locked file (written back when fn changed it), or for a read the
// file as it stands.
template <class Fn>
LSTATUS WithHive(const KeyObject& k, bool change, Fn&& fn) {
  // The mutex stays locked while fn runs, so threads sharing a transaction take turns, and fn must
  // not call anything that locks the same transaction again.
  if (k.tx) {
    std::lock_guard<std::mutex> lock(k.tx->m_mutex);
    LSTATUS st = k.tx->Acquire(k.hive);
    if (st) return st;
    bool changed = false;
    st = fn(k.tx->m_hives[k.hive].snapshot, changed);
    if (changed) k.tx->m_hives[k.hive].dirty = true;
    return st;
  }
  // May run beside a writer and sees the hive either before or after its rename. Whatever fn did
  // to this copy is thrown away.
  if (!change) {
    Hive h;
    LSTATUS st = LoadHive(k.hive, h);
    if (st) return st;
    bool changed = false;
    return fn(h, changed);
  }
  if (HeldByThisThread(k.hive)) return ERROR_TRANSACTIONAL_CONFLICT;
  LSTATUS st;
  int fd = LockHive(k.hive, &st);
  if (fd < 0) return st;
  Hive h;
  // Loaded under the lock, so the change builds on the newest state: two processes adding
  // different values both keep theirs.
  st = LoadHive(k.hive, h);
  bool changed = false;
  if (!st) st = fn(h, changed);
  // Saved only if fn succeeded and reported a change, so a call that did nothing neither rewrites
  // the file nor sets the events of watchers.
  if (!st && changed) st = SaveHive(k.hive, h);
  UnlockHive(fd);
  return st;
}

// Null and empty mean the same: the unnamed value, or for a subkey the parent key itself.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Splits a subkey path into its components; false for an empty component
// (a single trailing backslash is allowed).
bool Components(const std::u16string& sub, std::vector<std::u16string>& out) {
  out.clear();
  if (sub.empty()) return true;
  size_t start = 0;
  for (size_t i = 0; i <= sub.size(); ++i) {
    if (i < sub.size() && sub[i] != u'\\') continue;
    if (i == start) {
      if (i == sub.size() && !out.empty()) break;
      return false;
    }
    if (i - start > 255) return false;
    out.push_back(sub.substr(start, i - start));
    start = i + 1;
  }
  return true;
}

Key* FindKey(Hive& h, const std::u16string& folded) {
  auto it = h.keys.find(folded);
  return it == h.keys.end() ? nullptr : &it->second;
}

// The pointer leads into the values vector and is good only until a value is added or erased.
Value* FindValue(Key& k, const std::u16string& name) {
  for (Value& v : k.values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

// Immediate subkeys of a key, in order.
std::vector<const Key*> Children(const Hive& h, const std::u16string& folded) {
  std::vector<const Key*> out;
  std::u16string prefix = folded.empty() ? folded : folded + u"\\";
  // Keys with a common prefix lie together in the map, so the scan ends at the first one without
  // it. For the key A the prefix is A\, which keeps AB out; A\B is taken, and A\B\C is passed over
  // for its second backslash.
  for (auto it = h.keys.lower_bound(prefix); it != h.keys.end(); ++it) {
    const std::u16string& p = it->first;
    if (p.compare(0, prefix.size(), prefix) != 0) break;
    // The root's prefix is empty, so the scan starts at the root's own entry, which is not its
    // child.
    if (p.size() == prefix.size()) continue;
    if (p.find(u'\\', prefix.size()) == std::u16string::npos) out.push_back(&it->second);
  }
  return out;
}

LSTATUS OpenOrCreate(HKEY parent, LPCWSTR subKey, REGSAM access, PHKEY result, LPDWORD disposition,
                     HANDLE transaction, bool create) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyObject p;
  if (!Resolve(parent, p)) return ERROR_INVALID_HANDLE;
  // A key opened below a transacted key joins its transaction; a transaction given explicitly
  // takes precedence.
  std::shared_ptr<TransactionObject> tx = p.tx;
  if (!NoTransaction(transaction)) {
    tx = LookupTransaction(transaction);
    if (!tx) return ERROR_INVALID_HANDLE;
  }
  std::vector<std::u16string> parts;
  if (!Components(Text(subKey), parts)) return ERROR_BAD_PATHNAME;
  // The two WOW64 bits are dropped, as each hive has a single view. The folded path is filled in
  // by the walk.
  KeyObject child{p.hive, u"", access & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY), tx};
  auto walk = [&](bool mayCreate) {
    return WithHive(KeyObject{p.hive, p.folded, p.access, tx}, mayCreate, [&](Hive& h, bool& changed) -> LSTATUS {
    Key* pk = FindKey(h, p.folded);
    if (!pk) return ERROR_KEY_DELETED;
    std::u16string path = pk->path, f = p.folded;
    bool created = false;
    for (const std::u16string& c : parts) {
      path = path.empty() ? c : path + u"\\" + c;
      f = Folded(path);
      Key* k = FindKey(h, f);
      if (k) {
        // Existing keys keep their own spelling and new ones take the caller's: software\New below
        // an existing Software is created as Software\New.
        path = k->path;
        continue;
      }
      if (!mayCreate) return ERROR_FILE_NOT_FOUND;
      // Checked only when a key is missing, so a create call can open an existing key through a
      // parent without this right. Missing keys in the middle of the path are made the same way.
      if (!(p.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      h.keys[f] = Key{path, {}};
      created = changed = true;
    }
    child.folded = f;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
    });
  };
  // An existing key is opened without taking the hive's lock; only a key
  // that must be made is created under it.
  LSTATUS st = walk(false);
  // Walks again from the parent, because another process may have changed the hive since the first
  // pass. A key that has appeared meanwhile is opened and reported as existing.
  if (st == ERROR_FILE_NOT_FOUND && create) st = walk(true);
  if (st) return st;
  *result = NewKeyHandle(child);
  return ERROR_SUCCESS;
}


// --- change notification -------------------------------------------------------------------

// One inotify descriptor for the process and one thread that reads it. Each
// hive folder is watched once; a registration names its key handle, its
// hive and the event to set, and ends when it fires or its key is closed.
class ChangeWatcher {
 public:
  static ChangeWatcher& Get() {
    static ChangeWatcher* w = new ChangeWatcher();  // lives as long as the process
    return *w;
  }

  LSTATUS Add(HKEY key, int hive, std::shared_ptr<plat::EventObject> event) {
    std::string dir;
    if (LSTATUS st = HiveDir(hive, &dir)) return st;
    if (LSTATUS st = MakeDirs(dir)) return st;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) {
      m_fd = inotify_init1(IN_CLOEXEC);
      if (m_fd < 0) return ErrnoStatus();
      // Started once, after m_fd is set; the thread reads m_fd without the mutex, so it must not
      // change afterwards. If inotify_init1 failed, m_fd is still -1 and the next call tries
      // again.
      std::thread([this] { Loop(); }).detach();
    }
    // Watching a folder again returns the same descriptor, so hives in one folder share wd and are
    // told apart by file name. IN_MOVED_TO is the event that SaveHive's rename produces.
    int wd = inotify_add_watch(m_fd, dir.c_str(), IN_MOVED_TO | IN_DELETE | IN_ONLYDIR);
    if (wd < 0) return ErrnoStatus();
    m_regs.push_back(Registration{key, wd, std::string(kHiveNames[hive]) + ".hive", std::move(event)});
    return ERROR_SUCCESS;
  }

  void DropKey(HKEY key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index stays put after an erase, because the next registration has moved into that place.
    for (size_t i = 0; i < m_regs.size();)
      if (m_regs[i].key == key)
        m_regs.erase(m_regs.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
  }

 private:
  struct Registration {
    HKEY key;
    int wd;
    std::string file;
    std::shared_ptr<plat::EventObject> event;
  };

  void Loop() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // A record is the header plus ev->len bytes, which hold the name padded with zeros, so the
        // step differs from record to record.
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          Fire(-1, std::string());  // events were lost: every registration fires
          continue;
        }
        if (ev->len) Fire(ev->wd, std::string(ev->name));
      }
    }
  }

  // A negative wd matches every registration. Matches are taken out under the mutex, so each fires
  // once, and the events are set after it is released, so a woken thread can register again
  // without waiting for this loop.
  void Fire(int wd, const std::string& name) {
    std::vector<std::shared_ptr<plat::EventObject>> events;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (size_t i = 0; i < m_regs.size();) {
        Registration& r = m_regs[i];
        if (wd < 0 || (r.wd == wd && r.file == name)) {
          events.push_back(std::move(r.event));
          m_regs.erase(m_regs.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    for (auto& e : events) e->Set();
  }

  std::mutex m_mutex;
  int m_fd = -1;
  std::vector<Registration> m_regs;
};

}  // namespace

LSTATUS RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  return OpenOrCreate(parent, subKey, access, result, nullptr, nullptr, false);
}

LSTATUS RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition) {
  if (options & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;
  return OpenOrCreate(parent, subKey, access, result, disposition, nullptr, true);
}

LSTATUS RegOpenKeyTransactedW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result,
                              HANDLE transaction, PVOID extended) {
  // OpenOrCreate would read a missing handle as no transaction and work on the live hive, so it
  // has to be caught here.
  if (NoTransaction(transaction)) return ERROR_INVALID_HANDLE;
  return OpenOrCreate(parent, subKey, access, result, nullptr, transaction, false);
}

LSTATUS RegCreateKeyTransactedW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                                REGSAM access, const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition,
                                HANDLE transaction, PVOID extended) {
  if (NoTransaction(transaction)) return ERROR_INVALID_HANDLE;
  if (options & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;
  return OpenOrCreate(parent, subKey, access, result, disposition, transaction, true);
}

LSTATUS RegCloseKey(HKEY key) {
  int hive;
  // Predefined keys own no object. A notification registered on one is not dropped by closing it
  // and stays until it fires.
  if (Predefined(key, &hive)) return ERROR_SUCCESS;
  KeyObject* o = reinterpret_cast<KeyObject*>(key);
  {
    std::lock_guard<std::mutex> lock(g_keysMutex);
    // Whoever erases the entry owns the object: if two threads close the same handle, one deletes
    // it and the other gets ERROR_INVALID_HANDLE.
    if (!g_keys.erase(o)) return ERROR_INVALID_HANDLE;
  }
  // Before the object goes: a key opened later may get the same address.
  ChangeWatcher::Get().DropKey(key);
  delete o;
  return ERROR_SUCCESS;
}

// The watch is on the hive's file, so a change anywhere in the hive sets the event, whatever
// watchSubtree and filter say. The caller has to look for itself what changed and register again
// for the next one. Changes in a transaction show up at its commit.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  if (!asynchronous) return ERROR_NOT_SUPPORTED;
  std::shared_ptr<plat::EventObject> e = plat::LookupHandleAs<plat::EventObject>(event);
  if (!e) return ERROR_INVALID_HANDLE;
  return ChangeWatcher::Get().Add(key, k.hive, std::move(e));
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD size) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::u16string n = Text(name);
  return WithHive(k, false, [&](Hive& h, bool&) -> LSTATUS {
    Key* kk = FindKey(h, k.folded);
    if (!kk) return ERROR_KEY_DELETED;
    Value* v = FindValue(*kk, n);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    DWORD len = static_cast<DWORD>(v->data.size());
    // Without a buffer only type and size are reported. With 4 bytes offered for 10 stored, *size
    // becomes 10 and nothing is copied.
    if (data) {
      if (*size < len) {
        *size = len;
        return ERROR_MORE_DATA;
      }
      if (len) std::memcpy(data, v->data.data(), len);
    }
    if (size) *size = len;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (size && !data) return ERROR_NOACCESS;
  std::u16string n = Text(name);
  if (n.size() > 16383) return ERROR_INVALID_PARAMETER;
  return WithHive(k, true, [&](Hive& h, bool& changed) -> LSTATUS {
    Key* kk = FindKey(h, k.folded);
    if (!kk) return ERROR_KEY_DELETED;
    Value* v = FindValue(*kk, n);
    // A new value goes to the end, so the indexes of existing ones do not shift. The pointer is
    // taken after push_back, which may move the vector.
    if (!v) {
      kk->values.push_back(Value{n, type, {}});
      v = &kk->values.back();
    }
    v->type = type;
    v->data.assign(data, data + size);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::u16string n = Text(name);
  return WithHive(k, true, [&](Hive& h, bool& changed) -> LSTATUS {
    Key* kk = FindKey(h, k.folded);
    if (!kk) return ERROR_KEY_DELETED;
    for (auto it = kk->values.begin(); it != kk->values.end(); ++it)
      if (SameName(it->name, n)) {
        // Wipe the data before it goes (values may be secrets).
        std::memset(it->data.data(), 0, it->data.size());
        kk->values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS RegDeleteKeyW(HKEY parent, LPCWSTR subKey) {
  KeyObject p;
  if (!Resolve(parent, p)) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts;
  // An empty path would name the parent itself, perhaps the root, which must stay.
  if (!Components(Text(subKey), parts) || parts.empty()) return ERROR_BAD_PATHNAME;
  return WithHive(p, true, [&](Hive& h, bool& changed) -> LSTATUS {
    Key* pk = FindKey(h, p.folded);
    if (!pk) return ERROR_KEY_DELETED;
    std::u16string f = p.folded;
    for (const auto& c : parts) f = f.empty() ? Folded(c) : f + u"\\" + Folded(c);
    if (!FindKey(h, f)) return ERROR_FILE_NOT_FOUND;
    // Entries below would remain in the flat map without a parent, so subkeys have to be deleted
    // first.
    if (!Children(h, f).empty()) return ERROR_ACCESS_DENIED;
    // Handles still open on the key hold just its path: they get ERROR_KEY_DELETED until a key of
    // that path is made again.
    h.keys.erase(f);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD sdSize, FILETIME* lastWriteTime) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return WithHive(k, false, [&](Hive& h, bool&) -> LSTATUS {
    Key* kk = FindKey(h, k.folded);
    if (!kk) return ERROR_KEY_DELETED;
    std::vector<const Key*> ch = Children(h, k.folded);
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const Key* c : ch) {
      // Length of the last component: in Software\Kro the backslash is at 8, so 12 - 9 = 3. A path
      // without a backslash counts in full.
      DWORD len = static_cast<DWORD>(c->path.size() - (c->path.rfind(u'\\') == std::u16string::npos ? 0 : c->path.rfind(u'\\') + 1));
      if (len > maxSub) maxSub = len;
    }
    for (const Value& v : kk->values) {
      // Names are counted in UTF-16 units without the terminator, so a buffer for RegEnumValueW
      // needs one more; data is counted in bytes.
      if (v.name.size() > maxName) maxName = static_cast<DWORD>(v.name.size());
      if (v.data.size() > maxData) maxData = static_cast<DWORD>(v.data.size());
    }
    // Classes, security descriptors and write times are not stored, so they are reported as empty
    // or zero.
    if (cls && clsSize && *clsSize) cls[0] = 0;
    if (clsSize) *clsSize = 0;
    if (subKeys) *subKeys = static_cast<DWORD>(ch.size());
    if (maxSubKeyLen) *maxSubKeyLen = maxSub;
    if (maxClassLen) *maxClassLen = 0;
    if (values) *values = static_cast<DWORD>(kk->values.size());
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (sdSize) *sdSize = 0;
    if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  });
}

namespace {
// Copies a name with its terminator into a buffer of *size characters;
// *size becomes the name's length.
LSTATUS PutName(const std::u16string& n, LPWSTR out, LPDWORD size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // On input *size includes room for the terminator, on output it does not: Kro needs 4 and leaves
  // 3. When the buffer is too small, *size stays unchanged.
  if (*size < n.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(out, n.c_str(), (n.size() + 1) * 2);
  *size = static_cast<DWORD>(n.size());
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR cls,
                      LPDWORD clsSize, FILETIME* lastWriteTime) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return WithHive(k, false, [&](Hive& h, bool&) -> LSTATUS {
    if (!FindKey(h, k.folded)) return ERROR_KEY_DELETED;
    std::vector<const Key*> ch = Children(h, k.folded);
    // Outside a transaction each call reads the hive afresh, so an index holds only for that
    // moment; keys added or deleted between calls can shift the rest.
    if (index >= ch.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& p = ch[index]->path;
    size_t bs = p.rfind(u'\\');
    if (cls && clsSize && *clsSize) cls[0] = 0;
    if (clsSize) *clsSize = 0;
    if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
    return PutName(bs == std::u16string::npos ? p : p.substr(bs + 1), name, nameSize);
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                      BYTE* data, LPDWORD dataSize) {
  KeyObject k;
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return WithHive(k, false, [&](Hive& h, bool&) -> LSTATUS {
    Key* kk = FindKey(h, k.folded);
    if (!kk) return ERROR_KEY_DELETED;
    if (index >= kk->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = kk->values[index];
    // The name goes first: if it does not fit, type and data are left alone, while a data buffer
    // that is too small is reported with the name and type already filled in.
    LSTATUS st = PutName(v.name, name, nameSize);
    if (st) return st;
    if (type) *type = v.type;
    if (dataSize) {
      DWORD len = static_cast<DWORD>(v.data.size());
      if (data && *dataSize < len) {
        *dataSize = len;
        return ERROR_MORE_DATA;
      }
      if (data && len) std::memcpy(data, v.data.data(), len);
      *dataSize = len;
    }
    return ERROR_SUCCESS;
  });
}

HANDLE CreateTransaction(SECURITY_ATTRIBUTES* sa, void* uow, DWORD options, DWORD isolationLevel,
                         DWORD isolationFlags, DWORD timeout, LPWSTR description) {
  // No hive is locked yet; that happens when a key is first used in the transaction. A null handle
  // is turned into INVALID_HANDLE_VALUE, the failure value callers compare with.
  HANDLE h = plat::InsertHandle(std::make_shared<TransactionObject>());
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL CommitTransaction(HANDLE transaction) {
  std::shared_ptr<TransactionObject> tx = LookupTransaction(transaction);
  if (!tx) return FALSE;
  // The handle stays open whatever the outcome. A failed save has already aborted the transaction,
  // so calling again gives ERROR_TRANSACTION_ALREADY_ABORTED instead of a second try.
  LSTATUS st = tx->Commit();
  if (st) {
    SetLastError(static_cast<DWORD>(st));
    return FALSE;
  }
  return TRUE;
}

BOOL RollbackTransaction(HANDLE transaction) {
  std::shared_ptr<TransactionObject> tx = LookupTransaction(transaction);
  if (!tx) return FALSE;
  // Waits for any call still working in the transaction, since both need its mutex.
  LSTATUS st = tx->Rollback();
  if (st) {
    SetLastError(static_cast<DWORD>(st));
    return FALSE;
  }
  return TRUE;
}
