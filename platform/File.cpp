#include "platform/File.h"

#include "platform/DiskFile.h"
#include "platform/LastError.h"
#include "platform/NtStatus.h"
#include "platform/PathMap.h"
#include "platform/Pipe.h"
#include "platform/SocketSys.h"
#include "platform/Wait.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

static_assert(plat::kMaxFileSegments <= IOV_MAX);

namespace plat {
namespace {

// A write to a pipe whose reader has gone must fail with an error, not end
// the process.
const bool kIgnoreSigpipe = (signal(SIGPIPE, SIG_IGN), true);

NTSTATUS StatusFromWin32(DWORD code) {
  return static_cast<NTSTATUS>(0xC0070000u | (code & 0xFFFFu));
}

void StoreStatus(OVERLAPPED* ov, NTSTATUS status, ULONG_PTR bytes) {
  ov->InternalHigh = bytes;
  std::atomic_ref<ULONG_PTR>(ov->Internal)
      .store(static_cast<ULONG_PTR>(static_cast<uint32_t>(status)), std::memory_order_release);
}

DWORD TypeOfFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FILE_TYPE_UNKNOWN;
  return FileObject::TypeOfMode(st.st_mode);
}

bool AtEndOfFile(const OVERLAPPED* ov) { return ov->u.s.Offset == 0xFFFFFFFFu && ov->u.s.OffsetHigh == 0xFFFFFFFFu; }

off_t OffsetOf(const OVERLAPPED* ov) {
  return static_cast<off_t>((static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset);
}

// The most one system call of an overlapped transfer writes to a disk file
// (appends excepted: they stay one call, so that nothing lands between
// their parts). The page cache
// sizes its pages after the call: a call of 2 MiB or more takes whole
// 2 MiB blocks of free memory, and on a virtual machine that hands free
// memory back to its host in such blocks (free page reporting) every one of
// them is faulted in again on first touch. Measured on such a machine:
// writes in calls of 2.5 MiB ran 3-5 times slower than the same bytes in
// calls of 1 MiB or 256 KiB, unless the writing thread's CPU still held
// the pages the previous file had freed.
constexpr DWORD kMaxDiskWriteCall = 1u << 20;

// The descriptor is open, so EBADF means it was not opened for this
// direction: the handle lacks the access.
DWORD TransferError(int err) { return err == EBADF ? ERROR_ACCESS_DENIED : Win32FromErrno(err); }

// Reads a disk file until length bytes or its end: a file gives fewer bytes
// than asked only at its end, while one system read stops below 2 GiB.
// With an OVERLAPPED the read starts skip bytes past its offset.
ssize_t ReadDisk(int fd, char* buffer, DWORD length, const OVERLAPPED* ov, DWORD skip) {
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = ov ? pread(fd, buffer + done, length - done, OffsetOf(ov) + skip + done)
                         : read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0) return -1;
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  return done;
}

// Waits until fd is ready for events; false with the last error set when
// poll() fails.
bool WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  return true;
}

// Wakes whoever waits in GetOverlappedResult for a transfer of an
// asynchronous disk file: every engine calls Notify after it finished one.
class DiskIoDone {
 public:
  static DiskIoDone& Instance() {
    static DiskIoDone* done = new DiskIoDone;  // never destroyed: engines run to the process's end
    return *done;
  }
  void Notify() {
    { std::lock_guard<std::mutex> lock(m_lock); }
    m_done.notify_all();
  }
  // Waits until done() holds (checked after every finished transfer).
  template <class F>
  void WaitUntil(F done) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_done.wait(lock, done);
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
};

// The I/O threads of asynchronous disk files: overlapped transfers queue
// here and run with plain pread / pwrite; the OVERLAPPED's event is set when
// one finishes. A few threads, started on first use and kept for the
// process's life, so that several transfers of one or more files overlap.
class DiskIoPool {
 public:
  static DiskIoPool& Instance() {
    static DiskIoPool* pool = new DiskIoPool;  // never destroyed: its threads run to the process's end
    return *pool;
  }
  void Queue(std::shared_ptr<PendingIo> io) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_queue.push_back(std::move(io));
      if (m_idle == 0 && m_threads < kMaxThreads) {
        ++m_threads;
        std::thread(&DiskIoPool::Run, this).detach();
      }
    }
    m_work.notify_one();
  }

 private:
  static constexpr int kMaxThreads = 4;
  void Run() {
    for (;;) {
      std::shared_ptr<PendingIo> io;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_idle;
        m_work.wait(lock, [&] { return !m_queue.empty(); });
        --m_idle;
        io = std::move(m_queue.front());
        m_queue.pop_front();
      }
      io->File().RunDiskJob(io);
      DiskIoDone::Instance().Notify();
    }
  }
  std::mutex m_lock;
  std::condition_variable m_work;
  std::deque<std::shared_ptr<PendingIo>> m_queue;
  int m_threads = 0;
  int m_idle = 0;
};

int RingSetup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, p));
}
int RingEnter(int fd, unsigned submit, unsigned wait, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}
int RingRegister(int fd, unsigned op, void* arg, unsigned n) {
  return static_cast<int>(syscall(__NR_io_uring_register, fd, op, arg, n));
}

// The io_uring of asynchronous disk files. Transfers are submitted to be
// run by the kernel's workers (IOSQE_ASYNC: whatever could finish at once
// was tried before, in the caller), so no thread of this process blocks on
// the device; one completion thread takes their results, stores them and
// sets the events. At most kSlots transfers are in the ring; more wait on
// the I/O threads. The ring is made on first use and kept for the
// process's life.
class DiskIoRing {
 public:
  // The ring; null where the kernel refuses one (Reason() says why).
  static DiskIoRing* Get() {
    static DiskIoRing* ring = [] {
      auto* r = new DiskIoRing;
      if (r->Setup()) return r;
      Reason() = r->m_reason;
      delete r;
      return static_cast<DiskIoRing*>(nullptr);
    }();
    return ring;
  }
  static std::string& Reason() {
    static std::string reason;
    return reason;
  }

  // Submits what is left of io; false when the ring has no room for it.
  bool Submit(const std::shared_ptr<PendingIo>& io) {
    if (!Enqueue(io)) return false;
    SubmitWaiting();
    return true;
  }

 private:
  // Puts an entry for io in the submission queue; false when the ring has
  // no room for it.
  bool Enqueue(const std::shared_ptr<PendingIo>& io) {
    std::lock_guard<std::mutex> lock(m_sqLock);
    if (m_free.empty()) return false;
    const uint32_t slot = m_free.back();
    m_free.pop_back();
    m_slots[slot] = io;
    const uint32_t tail = *m_sqTail;  // only submitters write it, under m_sqLock
    const uint32_t index = tail & m_sqMask;
    io_uring_sqe* sqe = &m_sqes[index];
    std::memset(sqe, 0, sizeof *sqe);
    io->File().FillRingEntry(*io, sqe);
    sqe->flags |= IOSQE_ASYNC;
    sqe->user_data = slot;
    m_sqArray[index] = index;
    std::atomic_ref<uint32_t>(*m_sqTail).store(tail + 1, std::memory_order_seq_cst);
    return true;
  }

  // Hands the kernel every entry up to the tail with as few enters as the
  // submitters allow: while one thread enters, the entries others add
  // meanwhile go with its next enter, not with one of their own. Slots never
  // outnumber the completion queue, so it has room for all their results.
  void SubmitWaiting() {
    while (!m_entering.exchange(true, std::memory_order_seq_cst)) {
      bool failed = false;
      for (;;) {
        const uint32_t tail = std::atomic_ref<uint32_t>(*m_sqTail).load(std::memory_order_seq_cst);
        const uint32_t waiting = tail - std::atomic_ref<uint32_t>(*m_sqHead).load(std::memory_order_acquire);
        if (waiting == 0) break;
        const int r = RingEnter(m_fd, waiting, 0, 0);
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
          failed = true;  // nothing a retry mends; the next submission tries again
          break;
        }
      }
      m_entering.store(false, std::memory_order_seq_cst);
      if (failed) break;
      // An entry added after the last look and before the flag fell is this
      // thread's to hand on: its submitter saw the flag up and left it.
      const uint32_t tail = std::atomic_ref<uint32_t>(*m_sqTail).load(std::memory_order_seq_cst);
      if (tail == std::atomic_ref<uint32_t>(*m_sqHead).load(std::memory_order_acquire)) break;
    }
  }

  static constexpr unsigned kEntries = 64;
  static constexpr unsigned kSlots = 64;

  bool Setup() {
    io_uring_params p{};
    p.flags = IORING_SETUP_CLAMP;
    m_fd = RingSetup(kEntries, &p);
    if (m_fd < 0) {
      const int err = errno;
      m_reason = std::string("io_uring_setup: ") + std::strerror(err);
      if (FILE* f = std::fopen("/proc/sys/kernel/io_uring_disabled", "r")) {
        int disabled = 0;
        if (std::fscanf(f, "%d", &disabled) == 1 && disabled != 0)
          m_reason += " (kernel.io_uring_disabled=" + std::to_string(disabled) + ")";
        std::fclose(f);
      }
      if (err == ENOSYS) m_reason += " (the kernel or a seccomp filter lacks io_uring)";
      if (err == EPERM) m_reason += " (refused by a seccomp filter or the kernel's setting)";
      return false;
    }
    if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_NODROP) ||
        p.cq_entries < kSlots || p.sq_entries < kSlots) {
      m_reason = "io_uring: the kernel's ring lacks single-mapping rings or lossless completions";
      return false;
    }
    // Plain reads and writes at an offset (IORING_OP_READ / WRITE).
    alignas(io_uring_probe) unsigned char probeSpace[sizeof(io_uring_probe) + 64 * sizeof(io_uring_probe_op)] = {};
    auto* probe = reinterpret_cast<io_uring_probe*>(probeSpace);
    if (RingRegister(m_fd, IORING_REGISTER_PROBE, probe, 64) < 0 || probe->last_op < IORING_OP_WRITE ||
        !(probe->ops[IORING_OP_READ].flags & IO_URING_OP_SUPPORTED) ||
        !(probe->ops[IORING_OP_WRITE].flags & IO_URING_OP_SUPPORTED)) {
      m_reason = "io_uring: the kernel lacks plain reads and writes at an offset";
      return false;
    }
    const size_t sqSize = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
    const size_t cqSize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    m_ringSize = sqSize > cqSize ? sqSize : cqSize;
    m_ringMap = mmap(nullptr, m_ringSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_fd, IORING_OFF_SQ_RING);
    m_sqeSize = p.sq_entries * sizeof(io_uring_sqe);
    m_sqeMap = mmap(nullptr, m_sqeSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_fd, IORING_OFF_SQES);
    if (m_ringMap == MAP_FAILED || m_sqeMap == MAP_FAILED) {
      m_reason = std::string("io_uring: mmap: ") + std::strerror(errno);
      return false;
    }
    auto* base = static_cast<char*>(m_ringMap);
    m_sqHead = reinterpret_cast<uint32_t*>(base + p.sq_off.head);
    m_sqTail = reinterpret_cast<uint32_t*>(base + p.sq_off.tail);
    m_sqMask = *reinterpret_cast<uint32_t*>(base + p.sq_off.ring_mask);
    m_sqArray = reinterpret_cast<uint32_t*>(base + p.sq_off.array);
    m_cqHead = reinterpret_cast<uint32_t*>(base + p.cq_off.head);
    m_cqTail = reinterpret_cast<uint32_t*>(base + p.cq_off.tail);
    m_cqMask = *reinterpret_cast<uint32_t*>(base + p.cq_off.ring_mask);
    m_cqes = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
    m_sqes = static_cast<io_uring_sqe*>(m_sqeMap);
    // One no-op through the whole round, so that a ring whose set-up passed
    // but whose use a filter refuses is found here, not with a transfer
    // stuck in it.
    io_uring_sqe* nop = &m_sqes[0];
    std::memset(nop, 0, sizeof *nop);
    nop->opcode = IORING_OP_NOP;
    m_sqArray[0] = 0;
    std::atomic_ref<uint32_t>(*m_sqTail).store(*m_sqTail + 1, std::memory_order_release);
    int r;
    while ((r = RingEnter(m_fd, 1, 1, IORING_ENTER_GETEVENTS)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      m_reason = std::string("io_uring_enter: ") + std::strerror(errno);
      return false;
    }
    const uint32_t tail = std::atomic_ref<uint32_t>(*m_cqTail).load(std::memory_order_acquire);
    if (tail == *m_cqHead) {
      m_reason = "io_uring: a no-op did not complete";
      return false;
    }
    std::atomic_ref<uint32_t>(*m_cqHead).store(tail, std::memory_order_release);
    m_slots.resize(kSlots);
    for (uint32_t i = kSlots; i-- > 0;) m_free.push_back(i);
    std::thread(&DiskIoRing::Run, this).detach();
    return true;
  }

  ~DiskIoRing() {
    if (m_sqeMap != MAP_FAILED && m_sqeMap) munmap(m_sqeMap, m_sqeSize);
    if (m_ringMap != MAP_FAILED && m_ringMap) munmap(m_ringMap, m_ringSize);
    if (m_fd >= 0) close(m_fd);
  }

  // The completion thread: sleeps until results arrive and hands them on;
  // results already there are taken without entering the kernel.
  void Run() {
    std::vector<std::pair<std::shared_ptr<PendingIo>, int>> done;
    for (;;) {
      uint32_t head = *m_cqHead;  // only this thread moves the head
      if (head == std::atomic_ref<uint32_t>(*m_cqTail).load(std::memory_order_acquire) &&
          RingEnter(m_fd, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR && errno != EAGAIN &&
          errno != EBUSY) {
        // Nothing this thread can mend; results are still taken below.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      done.clear();
      const uint32_t tail = std::atomic_ref<uint32_t>(*m_cqTail).load(std::memory_order_acquire);
      {
        std::lock_guard<std::mutex> lock(m_sqLock);
        for (; head != tail; ++head) {
          const io_uring_cqe& cqe = m_cqes[head & m_cqMask];
          const auto slot = static_cast<uint32_t>(cqe.user_data);
          done.emplace_back(std::move(m_slots[slot]), cqe.res);
          m_free.push_back(slot);
        }
      }
      std::atomic_ref<uint32_t>(*m_cqHead).store(head, std::memory_order_release);
      for (auto& [io, res] : done) io->File().FinishRingJob(io, res);
      if (!done.empty()) DiskIoDone::Instance().Notify();
    }
  }

  int m_fd = -1;
  std::string m_reason;
  void* m_ringMap = nullptr;
  size_t m_ringSize = 0;
  void* m_sqeMap = nullptr;
  size_t m_sqeSize = 0;
  uint32_t* m_sqHead = nullptr;
  uint32_t* m_sqTail = nullptr;
  uint32_t m_sqMask = 0;
  uint32_t* m_sqArray = nullptr;
  io_uring_sqe* m_sqes = nullptr;
  uint32_t* m_cqHead = nullptr;
  uint32_t* m_cqTail = nullptr;
  uint32_t m_cqMask = 0;
  io_uring_cqe* m_cqes = nullptr;
  std::mutex m_sqLock;  // the submission queue, the slots and the free list
  std::atomic<bool> m_entering{false};  // a thread hands the kernel the waiting entries
  std::vector<std::shared_ptr<PendingIo>> m_slots;
  std::vector<uint32_t> m_free;
};

// What the layer knows of each volume (file system, by device number) that
// asynchronous disk files were opened on, learnt once per volume:
//   - Memory: the file system keeps its files in memory only (tmpfs,
//     ramfs), so no transfer can wait on a device; such file systems also
//     refuse reads that must not wait (RWF_NOWAIT), so their reads are
//     plain ones.
//   - NoWaitRefused: a read that must not wait was refused there; later
//     files of the volume skip that attempt.
class DiskVolumes {
 public:
  enum : uint8_t { kMemory = 1, kNoWaitRefused = 2 };

  static DiskVolumes& Instance() {
    static DiskVolumes* volumes = new DiskVolumes;  // used until the process ends
    return *volumes;
  }
  // fd: an open file of the volume, asked when the volume is new.
  uint8_t Flags(dev_t dev, int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [d, flags] : m_known)
      if (d == dev) return flags;
    struct statfs fs {};
    uint8_t flags = 0;
    if (fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) flags = kMemory;
    m_known.emplace_back(dev, flags);
    return flags;
  }
  void MarkNoWaitRefused(dev_t dev) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [d, flags] : m_known)
      if (d == dev) flags |= kNoWaitRefused;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<dev_t, uint8_t>> m_known;
};

// The process's choices (Overlapped.h).
struct DiskIoChoice {
  std::atomic<DiskIoEngine> engine;
  // A buffered write up to the largest merged transfer of the local
  // provider (2.5 MiB) is a copy into the page cache: done at once it costs
  // less than the hand-over to the engine and back (measured in
  // bench/vfs_win_io.cpp).
  std::atomic<DWORD> inlineWriteMax{4 * 1024 * 1024};
  std::atomic<DWORD> inlineReadMax{0xFFFFFFFFu};
  DiskIoChoice() {
    const char* e = std::getenv("KRO_DISK_IO");
    const bool threads = e && std::strcmp(e, "threads") == 0;
    engine = threads ? DiskIoEngine::Threads : DiskIoEngine::Ring;
    if (engine == DiskIoEngine::Ring && !DiskIoRing::Get()) engine = DiskIoEngine::Threads;
  }
  static DiskIoChoice& Instance() {
    static DiskIoChoice choice;
    return choice;
  }
};
}  // namespace

struct FileObject::Attempt {
  enum { Done, Pending, Failed } kind;
  DWORD bytes;
  NTSTATUS status;  // for Failed
};

// The operations one pass finished, whose events are signalled once the
// file's lock is let go. A pass nearly always finishes one or two: those
// stay in place, more go to the heap.
class FileObject::Finished {
 public:
  void Add(std::shared_ptr<PendingIo> io) {
    if (m_few < kFew)
      m_first[m_few++] = std::move(io);
    else
      m_more.push_back(std::move(io));
  }
  size_t Size() const { return m_few + m_more.size(); }
  template <class F>
  void ForEach(F f) const {
    for (size_t i = 0; i < m_few; ++i) f(m_first[i]);
    for (const auto& io : m_more) f(io);
  }

 private:
  static constexpr size_t kFew = 2;
  std::shared_ptr<PendingIo> m_first[kFew];
  size_t m_few = 0;
  std::vector<std::shared_ptr<PendingIo>> m_more;
};

DWORD Win32FromIoStatus(ULONG_PTR status) {
  const uint32_t s = static_cast<uint32_t>(status);
  if (s == 0) return ERROR_SUCCESS;
  // Still running: what GetOverlappedResult reports without waiting.
  if (s == static_cast<uint32_t>(STATUS_PENDING)) return ERROR_IO_INCOMPLETE;
  // Failures that have no status of their own carry their Win32 code.
  if ((s & 0xFFFF0000u) == 0xC0070000u) return s & 0xFFFFu;
  // The ends of every file and stream, answered without the table.
  if (s == static_cast<uint32_t>(STATUS_END_OF_FILE)) return ERROR_HANDLE_EOF;
  if (s == static_cast<uint32_t>(STATUS_PIPE_BROKEN)) return ERROR_BROKEN_PIPE;
  return RtlNtStatusToDosError(static_cast<NTSTATUS>(s));
}

std::string PathOfFd(int fd) {
  if (fd < 0) return {};
  const ProcFdPath link(fd);
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.path, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() || buf[0] != '/') return {};
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_nlink == 0 && !S_ISDIR(st.st_mode))) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

short PollEventsFor(const PendingIo& io) { return io.IsWrite() ? POLLOUT : POLLIN; }

FileObject::FileObject(int fd, DWORD type) : KernelObject(kKind), m_fd(fd), m_type(type) {}

void FileObject::SetAsyncDisk(bool on, int openFlags, const struct stat* st) {
  m_asyncDisk = on && m_type == FILE_TYPE_DISK;
  if (!m_asyncDisk) return;
  m_ring = CurrentDiskIoEngine() == DiskIoEngine::Ring;
  const int flags = openFlags != -1 ? openFlags : fcntl(Fd(), F_GETFL);
  m_atOnce = flags != -1 && !(flags & (O_DIRECT | O_DSYNC | O_SYNC));
  if (!m_atOnce) return;
  struct stat own;
  if (!st) {
    if (fstat(Fd(), &own) != 0) return;
    st = &own;
  }
  m_dev = st->st_dev;
  const uint8_t volume = DiskVolumes::Instance().Flags(m_dev, Fd());
  m_inMemory = (volume & DiskVolumes::kMemory) != 0;
  m_noWaitRead.store(!m_inMemory && !(volume & DiskVolumes::kNoWaitRefused), std::memory_order_relaxed);
}

DiskIoEngine CurrentDiskIoEngine() { return DiskIoChoice::Instance().engine.load(); }

DiskIoEngine SetDiskIoEngine(DiskIoEngine engine) {
  if (engine == DiskIoEngine::Ring && !DiskIoRing::Get()) engine = DiskIoEngine::Threads;
  DiskIoChoice::Instance().engine.store(engine);
  return engine;
}

std::string DiskIoRingUnavailableReason() { return DiskIoRing::Get() ? std::string() : DiskIoRing::Reason(); }

DWORD InlineWriteMax() { return DiskIoChoice::Instance().inlineWriteMax.load(std::memory_order_relaxed); }
void SetInlineWriteMax(DWORD bytes) { DiskIoChoice::Instance().inlineWriteMax.store(bytes); }
DWORD InlineReadMax() { return DiskIoChoice::Instance().inlineReadMax.load(std::memory_order_relaxed); }
void SetInlineReadMax(DWORD bytes) { DiskIoChoice::Instance().inlineReadMax.store(bytes); }

FileObject::~FileObject() {
  ReleaseShare(m_shareId);
  if (Fd() >= 0) close(Fd());
}

namespace {

// An open-file-description lock over [offset, offset + length), the part
// that off_t can name; false with errno.
bool OfdLock(int fd, short type, uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (length == 0 || offset >= kMax) return true;  // nothing off_t can name
  const uint64_t len = length > kMax - offset ? kMax - offset : length;
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool Overlap(uint64_t a, uint64_t la, uint64_t b, uint64_t lb) {
  if (la == 0 || lb == 0) return false;
  const uint64_t ea = la > ~uint64_t(0) - a ? ~uint64_t(0) : a + la;
  const uint64_t eb = lb > ~uint64_t(0) - b ? ~uint64_t(0) : b + lb;
  return a < eb && b < ea;
}

}  // namespace

DWORD FileObject::Lock(uint64_t offset, uint64_t length, bool exclusive) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  const int fd = Fd();
  if (m_type != FILE_TYPE_DISK || fd < 0) return ERROR_INVALID_FUNCTION;
  const int mode = fcntl(fd, F_GETFL);
  if (mode == -1 || (mode & O_PATH)) return ERROR_ACCESS_DENIED;
  if (exclusive ? (mode & O_ACCMODE) == O_RDONLY : (mode & O_ACCMODE) == O_WRONLY) return ERROR_ACCESS_DENIED;
  // The file description merges its own locks; this handle's overlapping
  // locks conflict unless both are shared, as documented.
  for (const LockRange& l : m_locks)
    if ((exclusive || l.exclusive) && Overlap(l.offset, l.length, offset, length)) return ERROR_LOCK_VIOLATION;
  if (!OfdLock(fd, exclusive ? F_WRLCK : F_RDLCK, offset, length))
    return (errno == EAGAIN || errno == EACCES) ? ERROR_LOCK_VIOLATION : Win32FromErrno(errno);
  m_locks.push_back({offset, length, exclusive});
  return 0;
}

DWORD FileObject::Unlock(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  const int fd = Fd();
  if (m_type != FILE_TYPE_DISK || fd < 0) return ERROR_INVALID_FUNCTION;
  size_t i = 0;
  while (i < m_locks.size() && !(m_locks[i].offset == offset && m_locks[i].length == length)) ++i;
  if (i == m_locks.size()) return ERROR_NOT_LOCKED;
  m_locks.erase(m_locks.begin() + static_cast<std::ptrdiff_t>(i));
  if (!OfdLock(fd, F_UNLCK, offset, length)) return Win32FromErrno(errno);
  // Shared locks of this handle that overlapped the range keep their part.
  for (const LockRange& l : m_locks)
    if (Overlap(l.offset, l.length, offset, length)) OfdLock(fd, l.exclusive ? F_WRLCK : F_RDLCK, l.offset, l.length);
  return 0;
}

std::shared_ptr<FileObject> FileObject::Adopt(int fd) {
  if (fcntl(fd, F_GETFD) == -1) return nullptr;
  const DWORD type = TypeOfFd(fd);
  if (type == FILE_TYPE_PIPE) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<FileObject>(fd, type);
}

DWORD FileObject::TypeOf(int fd) { return TypeOfFd(fd); }

DWORD FileObject::TypeOfMode(mode_t mode) {
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(mode)) return FILE_TYPE_CHAR;
  if (S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode)) return FILE_TYPE_DISK;
  return FILE_TYPE_UNKNOWN;
}

HANDLE FileObject::Insert(int fd) {
  HANDLE h = InsertHandle(std::make_shared<FileObject>(fd, TypeOfFd(fd)));
  return h;
}

void FileObject::EndReadAhead() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_ahead.reset();
  m_aheadSize = m_aheadStart = m_aheadEnd = 0;
}

void FileObject::SetReadAhead(DWORD size) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  if (size == m_aheadSize) return;
  // Bytes held keep their place in front of the stream.
  const DWORD held = m_aheadEnd - m_aheadStart;
  std::unique_ptr<char[]> ahead;
  if (size < held) size = held;
  if (size) {
    ahead.reset(new char[size]);
    if (held) std::memcpy(ahead.get(), m_ahead.get() + m_aheadStart, held);
  }
  m_ahead = std::move(ahead);
  m_aheadSize = size;
  m_aheadStart = 0;
  m_aheadEnd = held;
  if (held == 0 && size == 0) m_ahead.reset();
}

size_t FileObject::ReadAheadHeld() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_aheadEnd - m_aheadStart;
}

void FileObject::MarkDrained(bool drained) {
  // A pipe or a stream socket gives fewer bytes than asked only when it
  // holds no more.
  if (m_type == FILE_TYPE_PIPE || m_type == FILE_TYPE_CHAR) m_pipeDrained.store(drained, std::memory_order_relaxed);
}

FileObject::Attempt FileObject::TryRead(char* buffer, DWORD length, const OVERLAPPED* ov, DWORD skip) {
  const int fd = Fd();
  if (fd < 0) return {Attempt::Failed, 0, StatusFromWin32(ERROR_PIPE_LISTENING)};
  if (m_aheadEnd > m_aheadStart && length > 0) {
    const DWORD n = std::min(length, m_aheadEnd - m_aheadStart);
    std::memcpy(buffer, m_ahead.get() + m_aheadStart, n);
    m_aheadStart += n;
    if (m_aheadStart == m_aheadEnd) {
      m_aheadStart = m_aheadEnd = 0;
      MarkDrained(m_aheadDrained);
    }
    return {Attempt::Done, n, 0};
  }
  for (;;) {
    ssize_t n;
    if (m_type == FILE_TYPE_DISK) {
      n = ReadDisk(fd, buffer, length, ov, skip);
    } else if (m_aheadSize > length) {
      // What the stream holds beyond the caller's buffer goes into the
      // read-ahead buffer in the same call.
      iovec v[2] = {{buffer, length}, {m_ahead.get(), m_aheadSize}};
      n = readv(fd, v, 2);
      // Fewer bytes than both buffers hold means the stream held no more;
      // while read-ahead bytes wait, that is told when they are taken.
      const bool emptied = n > 0 && static_cast<size_t>(n) < static_cast<size_t>(length) + m_aheadSize;
      if (n > static_cast<ssize_t>(length)) {
        m_aheadStart = 0;
        m_aheadEnd = static_cast<DWORD>(n - length);
        m_aheadDrained = emptied;
        n = length;
      } else if (n > 0) {
        MarkDrained(emptied);
      }
    } else {
      n = read(fd, buffer, length);
      if (n > 0) MarkDrained(static_cast<size_t>(n) < length);
    }
    if (n > 0) {
      if (m_ackEachRead.load(std::memory_order_relaxed)) sock::AckNow(fd);
      return {Attempt::Done, static_cast<DWORD>(n), 0};
    }
    if (n == 0) {
      if (length == 0 || skip > 0) return {Attempt::Done, 0, 0};
      if (m_type == FILE_TYPE_PIPE) return {Attempt::Failed, 0, STATUS_PIPE_BROKEN};
      if (ov) return {Attempt::Failed, 0, STATUS_END_OF_FILE};
      return {Attempt::Done, 0, 0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Attempt::Pending, 0, 0};
    if (errno == ECONNRESET || errno == EPIPE) return {Attempt::Failed, 0, STATUS_PIPE_BROKEN};
    return {Attempt::Failed, 0, StatusFromWin32(TransferError(errno))};
  }
}

namespace {

// How long the end a read found answers a read of the rest: long enough for
// a caller that asks again at once, far shorter than anything that could
// wait for a file to grow.
constexpr int64_t kEndSeenNs = 1000000;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FileObject::Attempt FileObject::TryReadCached(char* buffer, DWORD length, const OVERLAPPED* ov) {
  const int fd = Fd();
  const uint64_t offset = OffsetOf(ov);
  // The rest of a read that has just found the end there: the end, as the
  // system said a moment ago.
  const int64_t endSeen = m_endSeenAt.exchange(-1, std::memory_order_relaxed);
  if (length > 0 && endSeen >= 0 && static_cast<uint64_t>(endSeen) == offset &&
      SteadyNs() - m_endSeenNs.load(std::memory_order_relaxed) < kEndSeenNs)
    return {Attempt::Failed, 0, STATUS_END_OF_FILE};
  DWORD done = 0;
  while (done < length) {
    iovec v{buffer + done, length - done};
    // A file kept in memory is read as it is: nothing there waits on a device.
    const ssize_t n = preadv2(fd, &v, 1, offset + done, m_inMemory ? 0 : RWF_NOWAIT);
    if (n > 0) done += static_cast<DWORD>(n);
    // A file kept in memory gives fewer bytes than asked only at its end
    // (for a call of up to 1 MiB, far below what one call can move);
    // elsewhere the cache may have held just a part.
    const bool end = n == 0 || (n > 0 && m_inMemory && static_cast<size_t>(n) < v.iov_len &&
                                v.iov_len < kMaxDiskWriteCall);
    if (n > 0 && !end) continue;
    if (end) {
      // The end of the file.
      if (done == 0 && length > 0) return {Attempt::Failed, 0, STATUS_END_OF_FILE};
      m_endSeenNs.store(SteadyNs(), std::memory_order_relaxed);
      m_endSeenAt.store(static_cast<int64_t>(offset + done), std::memory_order_relaxed);
      return {Attempt::Done, done, 0};
    }
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP && !m_inMemory) {
      m_noWaitRead.store(false, std::memory_order_relaxed);
      DiskVolumes::Instance().MarkNoWaitRefused(m_dev);
    }
    // Not in the page cache (EAGAIN), or an error the engine reports.
    return {Attempt::Pending, done, 0};
  }
  return {Attempt::Done, done, 0};
}

FileObject::Attempt FileObject::TryWrite(const char* buffer, DWORD length, const OVERLAPPED* ov, DWORD skip) {
  const int fd = Fd();
  if (fd < 0) return {Attempt::Failed, 0, StatusFromWin32(ERROR_PIPE_LISTENING)};
  DWORD done = 0;
  while (done < length) {
    ssize_t n;
    if (m_type == FILE_TYPE_DISK && ov && AtEndOfFile(ov)) {
      // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end, whatever the end
      // is at the time (the file pointer stays).
      iovec v{const_cast<char*>(buffer + done), length - done};
      n = pwritev2(fd, &v, 1, 0, RWF_APPEND);
    } else if (m_type == FILE_TYPE_DISK && ov) {
      const DWORD call = length - done < kMaxDiskWriteCall ? length - done : kMaxDiskWriteCall;
      n = pwrite(fd, buffer + done, call, OffsetOf(ov) + skip + done);
    } else
      n = write(fd, buffer + done, length - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Attempt::Pending, done, 0};
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return {Attempt::Failed, done, STATUS_PIPE_BROKEN};
    return {Attempt::Failed, done, StatusFromWin32(n < 0 ? TransferError(errno) : ERROR_WRITE_FAULT)};
  }
  return {Attempt::Done, done, 0};
}

bool FileObject::WritesAtOnce(uint64_t length) const {
  return m_asyncDisk && m_atOnce && length <= InlineWriteMax();
}

BOOL FileObject::WriteSegments(const FileSegment* segments, DWORD count, LPDWORD written, OVERLAPPED* ov) {
  if (written) *written = 0;
  m_endSeenAt.store(-1, std::memory_order_relaxed);
  uint64_t total = 0;
  std::vector<iovec> parts;
  parts.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    total += segments[i].length;
    if (segments[i].length) parts.push_back({const_cast<void*>(segments[i].data), segments[i].length});
  }
  if (!ov || count > kMaxFileSegments || !WritesAtOnce(total)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<EventObject> event;
  if (ov->hEvent) {
    std::unique_lock<std::mutex> lock(m_ioMutex);
    event = EventOf(ov->hEvent, lock);
    if (!event) return FALSE;
    event->Reset();
  }
  const int fd = Fd();
  DWORD done = 0;
  DWORD error = fd < 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  size_t first = 0;
  const bool append = AtEndOfFile(ov);
  while (error == ERROR_SUCCESS && first < parts.size()) {
    int count = static_cast<int>(parts.size() - first);
    // At most kMaxDiskWriteCall bytes in one call: the buffers that fit, and
    // the part of the next one that fits.
    size_t cut = parts.size(), whole = 0;
    if (!append) {
      uint64_t sum = 0;
      for (size_t k = first; k < parts.size(); ++k) {
        if (sum + parts[k].iov_len > kMaxDiskWriteCall) {
          cut = k;
          whole = parts[k].iov_len;
          parts[k].iov_len = kMaxDiskWriteCall - sum;
          count = static_cast<int>(k - first) + (parts[k].iov_len ? 1 : 0);
          break;
        }
        sum += parts[k].iov_len;
      }
    }
    const ssize_t n = append ? pwritev2(fd, parts.data() + first, count, 0, RWF_APPEND)
                             : pwritev(fd, parts.data() + first, count, OffsetOf(ov) + done);
    if (cut < parts.size()) parts[cut].iov_len = whole;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? TransferError(errno) : ERROR_WRITE_FAULT;
      break;
    }
    done += static_cast<DWORD>(n);
    // Past the buffers written whole; the rest of a buffer written in part.
    size_t moved = static_cast<size_t>(n);
    while (first < parts.size() && moved >= parts[first].iov_len) moved -= parts[first++].iov_len;
    if (moved) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + moved;
      parts[first].iov_len -= moved;
    }
  }
  StoreStatus(ov, error == ERROR_SUCCESS ? 0 : StatusFromWin32(error), done);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (written) *written = done;
  if (event) event->Set();
  return TRUE;
}

BOOL FileObject::WriteStreamSegmentsNow(const FileSegment* segments, DWORD count, LPDWORD written) {
  if (written) *written = 0;
  const int fd = Fd();
  if (m_type == FILE_TYPE_DISK || count > kMaxFileSegments || fd < 0) {
    SetLastError(fd < 0 && m_type != FILE_TYPE_DISK ? ERROR_PIPE_LISTENING : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Callers run on fibers with small stacks: a few segments stay on the
  // stack, more go to the heap.
  iovec few[64];
  std::vector<iovec> many(count > 64 ? count : 0);
  iovec* parts = count > 64 ? many.data() : few;
  int n = 0;
  for (DWORD i = 0; i < count; ++i)
    if (segments[i].length) parts[n++] = {const_cast<void*>(segments[i].data), segments[i].length};
  std::lock_guard<std::mutex> lock(m_ioMutex);
  for (const auto& p : m_pending) {
    if (p->IsWrite()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  DWORD done = 0;
  int first = 0;
  while (first < n) {
    const ssize_t r = writev(fd, parts + first, n - first);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      SetLastError(r < 0 && (errno == EPIPE || errno == ECONNRESET) ? Win32FromIoStatus(STATUS_PIPE_BROKEN)
                   : r < 0                                          ? TransferError(errno)
                                                                    : ERROR_WRITE_FAULT);
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(r);
    // Past the buffers written whole; the rest of a buffer written in part.
    size_t moved = static_cast<size_t>(r);
    while (first < n && moved >= parts[first].iov_len) moved -= parts[first++].iov_len;
    if (moved) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + moved;
      parts[first].iov_len -= moved;
    }
  }
  if (written) *written = done;
  return TRUE;
}

BOOL FileObject::Read(const std::shared_ptr<FileObject>& self, char* buffer, DWORD length,
                      LPDWORD read, OVERLAPPED* ov) {
  if (read) *read = 0;
  if (!ov) {
    m_endSeenAt.store(-1, std::memory_order_relaxed);
    for (;;) {
      Attempt a{};
      {
        std::lock_guard<std::mutex> lock(m_ioMutex);  // the read-ahead buffer
        a = TryRead(buffer, length, nullptr);
      }
      if (a.kind == Attempt::Done) {
        if (read) *read = a.bytes;
        return TRUE;
      }
      if (a.kind == Attempt::Failed) {
        SetLastError(Win32FromIoStatus(static_cast<uint32_t>(a.status)));
        return FALSE;
      }
      if (!WaitFd(Fd(), POLLIN)) return FALSE;
    }
  }
  return StartOverlapped(self, ov, false, buffer, length, read);
}

BOOL FileObject::Write(const std::shared_ptr<FileObject>& self, const char* buffer, DWORD length,
                       LPDWORD written, OVERLAPPED* ov) {
  if (written) *written = 0;
  m_endSeenAt.store(-1, std::memory_order_relaxed);
  if (!ov) {
    DWORD done = 0;
    for (;;) {
      Attempt a = TryWrite(buffer + done, length - done, nullptr);
      done += a.bytes;
      if (written) *written = done;
      if (a.kind == Attempt::Done) return TRUE;
      if (a.kind == Attempt::Failed) {
        SetLastError(Win32FromIoStatus(static_cast<uint32_t>(a.status)));
        return FALSE;
      }
      if (!WaitFd(Fd(), POLLOUT)) return FALSE;
    }
  }
  return StartOverlapped(self, ov, true, const_cast<char*>(buffer), length, written);
}

std::shared_ptr<EventObject> FileObject::EventOf(HANDLE handle, std::unique_lock<std::mutex>& lock) {
  if (handle == m_eventHandle && m_event->NamedOnlyBy(handle)) return m_event;
  // The table's lock is never taken under the file's.
  lock.unlock();
  std::shared_ptr<EventObject> event = LookupHandleAs<EventObject>(handle);
  lock.lock();
  if (!event) return nullptr;
  m_eventHandle = handle;
  m_event = event;
  return event;
}

// Starts an overlapped transfer: tried at once unless a transfer of the same
// direction is already queued (order is kept), otherwise queued as pending
// until the descriptor is ready.
BOOL FileObject::StartOverlapped(const std::shared_ptr<FileObject>& self, OVERLAPPED* ov, bool write,
                                 char* buffer, DWORD length, LPDWORD transferred) {
  std::unique_lock<std::mutex> lock(m_ioMutex);
  std::shared_ptr<EventObject> event;
  if (ov->hEvent) {
    event = EventOf(ov->hEvent, lock);
    if (!event) return FALSE;
    event->Reset();
  }
  Attempt a{Attempt::Pending, 0, 0};
  if (m_asyncDisk) {
    lock.unlock();  // the transfer itself runs without the file's lock
    // What the page cache can take or give at once finishes here: a wake-up
    // of another thread costs more than the copy. A file kept in memory is
    // all in the page cache.
    const bool cachedRead = m_atOnce && !write && length <= InlineReadMax() &&
                            (m_inMemory || m_noWaitRead.load(std::memory_order_relaxed));
    if (!cachedRead) m_endSeenAt.store(-1, std::memory_order_relaxed);
    if (m_atOnce && write && length <= InlineWriteMax())
      a = TryWrite(buffer, length, ov);
    else if (cachedRead)
      a = TryReadCached(buffer, length, ov);
    if (a.kind == Attempt::Pending) {
      StoreStatus(ov, STATUS_PENDING, 0);
      // A read the cache served in part goes on behind that part.
      auto io = std::make_shared<PendingIo>(self, ov, write, buffer, length, a.bytes, event);
      io->m_worker = true;
      lock.lock();
      m_pending.push_back(io);
      lock.unlock();
      QueueDiskJob(std::move(io));
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  } else {
    bool queued = false;
    for (const auto& p : m_pending) queued = queued || p->IsWrite() == write;
    // A read right after one that drained the pipe waits for the pipe to
    // become readable instead of trying: a try would find it empty far more
    // often than not (a request answered before the next one comes), and
    // the wait's poll() tells as much as the try's read() would.
    if (!write && !queued && m_pipeDrained.exchange(false, std::memory_order_relaxed)) queued = true;
    a = queued ? Attempt{Attempt::Pending, 0, 0} : (write ? TryWrite(buffer, length, ov) : TryRead(buffer, length, ov));
  }
  if (a.kind == Attempt::Pending) {
    StoreStatus(ov, STATUS_PENDING, 0);
    auto io = std::make_shared<PendingIo>(self, ov, write, buffer, length, write ? a.bytes : 0, std::move(event));
    m_pending.push_back(io);
    lock.unlock();
    if (EventObject* e = io->m_event.get()) e->AddPending(std::move(io));
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (lock.owns_lock()) lock.unlock();
  StoreStatus(ov, a.kind == Attempt::Done ? 0 : a.status, a.bytes);
  if (a.kind == Attempt::Failed) {
    SetLastError(Win32FromIoStatus(static_cast<uint32_t>(a.status)));
    return FALSE;
  }
  if (transferred) *transferred = a.bytes;
  if (event) event->Set();
  return TRUE;
}

void FileObject::FinishLocked(PendingIo* io, NTSTATUS status, Finished* done) {
  io->m_finished = true;
  StoreStatus(io->m_ov, status, io->m_done);
  for (size_t i = 0; i < m_pending.size(); ++i) {
    if (m_pending[i].get() == io) {
      done->Add(std::move(m_pending[i]));
      m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void FileObject::Complete(const Finished& done) {
  done.ForEach([](const std::shared_ptr<PendingIo>& io) {
    if (io->m_event) io->m_event->FinishPending(io.get());
  });
}

void FileObject::RunDiskJob(const std::shared_ptr<PendingIo>& io) {
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (io->m_finished) return;  // cancelled while queued
    io->m_running = true;
  }
  // Goes on behind what was done already (a read the cache served in part).
  const DWORD skip = io->m_done;
  Attempt a = io->m_write ? TryWrite(io->m_buffer + skip, io->m_length - skip, io->m_ov, skip)
                          : TryRead(io->m_buffer + skip, io->m_length - skip, io->m_ov, skip);
  Finished done;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    io->m_done = skip + a.bytes;
    FinishLocked(io.get(), a.kind == Attempt::Done ? 0 : a.status, &done);
  }
  Complete(done);
}

void FileObject::QueueDiskJob(std::shared_ptr<PendingIo> io) {
  if (m_ring) {
    if (DiskIoRing* ring = DiskIoRing::Get()) {
      {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (io->m_finished) return;  // cancelled meanwhile
        io->m_running = true;        // the kernel has it: it finishes as it goes
      }
      if (ring->Submit(io)) return;
      std::lock_guard<std::mutex> lock(m_ioMutex);
      io->m_running = false;  // the ring is full: the threads take it
    }
  }
  DiskIoPool::Instance().Queue(std::move(io));
}

void FileObject::FillRingEntry(const PendingIo& io, io_uring_sqe* sqe) const {
  sqe->opcode = io.m_write ? IORING_OP_WRITE : IORING_OP_READ;
  sqe->fd = Fd();
  sqe->addr = reinterpret_cast<uint64_t>(io.m_buffer + io.m_done);
  sqe->len = io.m_length - io.m_done;
  if (io.m_write && AtEndOfFile(io.m_ov)) {
    sqe->off = 0;
    sqe->rw_flags = RWF_APPEND;  // at the end, whatever the end is then
  } else {
    // A longer write goes on for the rest when this part is done.
    if (io.m_write && sqe->len > kMaxDiskWriteCall) sqe->len = kMaxDiskWriteCall;
    sqe->off = static_cast<uint64_t>(OffsetOf(io.m_ov)) + io.m_done;
  }
}

void FileObject::FinishRingJob(const std::shared_ptr<PendingIo>& io, int res) {
  Finished done;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (res == -EINTR || res == -EAGAIN) {
      more = true;
    } else if (res < 0) {
      const NTSTATUS status = res == -ECANCELED ? STATUS_CANCELLED : StatusFromWin32(TransferError(-res));
      FinishLocked(io.get(), status, &done);
    } else if (res == 0 && io->m_done < io->m_length) {
      // A read at the end of the file; a write that took nothing.
      const NTSTATUS status = io->m_write ? StatusFromWin32(ERROR_WRITE_FAULT)
                                          : (io->m_done == 0 ? STATUS_END_OF_FILE : 0);
      FinishLocked(io.get(), status, &done);
    } else {
      io->m_done += static_cast<DWORD>(res);
      if (io->m_done < io->m_length)
        more = true;  // a short transfer goes on for the rest
      else
        FinishLocked(io.get(), 0, &done);
    }
  }
  // A read stops short at the end of the file, almost always: the page
  // cache tells that at once, without another round through the ring.
  if (more && !io->m_write && io->m_done > 0 && ReadRestCached(io.get())) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    FinishLocked(io.get(), 0, &done);
    more = false;
  }
  if (more) {
    QueueDiskJob(io);
    return;
  }
  Complete(done);
}

bool FileObject::ReadRestCached(PendingIo* io) {
  const int fd = Fd();
  while (io->m_done < io->m_length) {
    iovec v{io->m_buffer + io->m_done, io->m_length - io->m_done};
    const ssize_t n = preadv2(fd, &v, 1, OffsetOf(io->m_ov) + io->m_done, RWF_NOWAIT);
    if (n == 0) return true;  // the end
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // not in the cache, or an error the ring reports
    io->m_done += static_cast<DWORD>(n);
  }
  return true;
}

bool FileObject::Progress(PendingIo* target) {
  Finished done;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    // An I/O thread finishes it; nobody else may run it.
    if (target->m_worker) return target->m_finished;
    for (;;) {
      // Reads queued behind the target take what it read ahead: they would
      // wait for the descriptor in vain.
      if (target->m_finished && (target->m_write || m_aheadEnd == m_aheadStart)) break;
      // The oldest operation of the target's direction goes first.
      PendingIo* head = nullptr;
      for (const auto& p : m_pending) {
        if (p->m_write == target->m_write) {
          head = p.get();
          break;
        }
      }
      if (!head) break;
      Attempt a = head->m_write
                      ? TryWrite(head->m_buffer + head->m_done, head->m_length - head->m_done, head->m_ov)
                      : TryRead(head->m_buffer, head->m_length, head->m_ov);
      head->m_done += a.bytes;
      if (a.kind == Attempt::Pending) break;
      FinishLocked(head, a.kind == Attempt::Done ? 0 : a.status, &done);
    }
    finished = target->m_finished;
  }
  Complete(done);
  return finished;
}

std::shared_ptr<PendingIo> FileObject::FindPending(const OVERLAPPED* ov) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  for (const auto& p : m_pending)
    if (p->m_ov == ov) return p;
  return nullptr;
}

size_t FileObject::Cancel(const OVERLAPPED* ov, bool anyThread) {
  Finished done;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    const auto self = std::this_thread::get_id();
    std::vector<PendingIo*> victims;
    for (const auto& p : m_pending) {
      if (p->m_running) continue;  // an I/O thread runs it: it finishes as it goes
      if (ov ? p->m_ov == ov : (anyThread || p->m_issuer == self)) victims.push_back(p.get());
    }
    for (PendingIo* p : victims) FinishLocked(p, STATUS_CANCELLED, &done);
  }
  Complete(done);
  if (m_asyncDisk && done.Size() != 0) DiskIoDone::Instance().Notify();
  return done.Size();
}

namespace {

// Removes the file open on fd by the name it has now, when that name still
// leads to this file (not to one renamed into its place meanwhile).
void RemoveOpenFile(int fd) {
  const std::string path = PathOfFd(fd);
  struct stat mine, named;
  if (path.empty() || fstat(fd, &mine) != 0) return;  // gone already
  const size_t cut = path.rfind('/');
  const std::string folder = cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = path.substr(cut + 1);
  if (name.empty()) return;  // the root
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
      named.st_ino == mine.st_ino)
    unlinkat(dir, name.c_str(), S_ISDIR(mine.st_mode) ? AT_REMOVEDIR : 0);
  close(dir);
}

}  // namespace

void FileObject::OnLastHandleClosed() {
  Cancel(nullptr, true);
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_eventHandle = nullptr;
    m_event.reset();
  }
  ReleaseShare(m_shareId);
  m_shareId = 0;
  if (DeleteOnClose() && Fd() >= 0) RemoveOpenFile(Fd());
}

}  // namespace plat

namespace {
std::shared_ptr<plat::FileObject> LookupFile(HANDLE h) {
  return plat::LookupHandleAs<plat::FileObject>(h);
}
}  // namespace

DWORD GetFileType(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  return f->Type();
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  return f->Read(f, static_cast<char*>(buffer), toRead, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  return f->Write(f, static_cast<const char*>(buffer), toWrite, written, overlapped);
}

namespace plat {

bool WriteFinishesAtOnce(HANDLE file, uint64_t length) {
  auto f = LookupFile(file);
  return f && f->WritesAtOnce(length);
}

BOOL WriteFileSegments(HANDLE file, const FileSegment* segments, DWORD count, LPDWORD written,
                       LPOVERLAPPED overlapped) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  return f->WriteSegments(segments, count, written, overlapped);
}

BOOL WriteStreamSegmentsNow(HANDLE file, const FileSegment* segments, DWORD count, LPDWORD written) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  return f->WriteStreamSegmentsNow(segments, count, written);
}

}  // namespace plat

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->Fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  if (f->Type() != FILE_TYPE_DISK) {
    // Pipes and devices have no size.
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  // An operation whose status is stored has left the pending list (or is
  // leaving it): its result is final. Only one still running is looked for.
  std::shared_ptr<plat::PendingIo> io;
  if (std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire) == static_cast<ULONG_PTR>(STATUS_PENDING))
    io = f->FindPending(ov);
  if (io && io->IsWorker()) {
    if (!f->Progress(io.get())) {
      if (!wait) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      plat::DiskIoDone::Instance().WaitUntil([&] { return f->Progress(io.get()); });
    }
  } else if (io) {
    while (!f->Progress(io.get())) {
      if (!wait) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      pollfd p{f->Fd(), plat::PollEventsFor(*io), 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
    }
  } else if (!HasOverlappedIoCompleted(ov) && wait && ov->hEvent) {
    // An operation that no descriptor drives (a pipe connection) signals
    // its event when it finishes.
    if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
  }
  const ULONG_PTR status = std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  const DWORD error = plat::Win32FromIoStatus(status);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIo(HANDLE file) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  f->Cancel(nullptr, false);
  return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (f->Cancel(overlapped, true) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (!name || templateFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!plat::IsNamedPipeName(name))
    return plat::OpenDiskFile(name, access, shareMode, attributes, disposition, flags);
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = plat::OpenNamedPipeClient(name, access);
  return h ? h : INVALID_HANDLE_VALUE;
}

namespace {

BOOL FinishLockCall(LPOVERLAPPED ov, DWORD error) {
  if (ov) {
    ov->InternalHigh = 0;
    std::atomic_ref<ULONG_PTR>(ov->Internal)
        .store(error ? static_cast<ULONG_PTR>(0xC0070000u | (error & 0xFFFFu)) : 0, std::memory_order_release);
    if (ov->hEvent) SetEvent(ov->hEvent);
  }
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

uint64_t OverlappedOffset(const OVERLAPPED* ov) {
  return (static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (reserved != 0 || !ov || (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)))
    return FinishLockCall(nullptr, ERROR_INVALID_PARAMETER);
  if (!(flags & LOCKFILE_FAIL_IMMEDIATELY)) return FinishLockCall(nullptr, ERROR_NOT_SUPPORTED);
  const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return FinishLockCall(ov, f->Lock(OverlappedOffset(ov), length, (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0));
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov) {
  auto f = LookupFile(file);
  if (!f) return FALSE;
  if (reserved != 0 || !ov) return FinishLockCall(nullptr, ERROR_INVALID_PARAMETER);
  const uint64_t length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  return FinishLockCall(ov, f->Unlock(OverlappedOffset(ov), length));
}
