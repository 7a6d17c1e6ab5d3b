// File objects: open descriptors (pipe ends, sockets, files, terminals)
// named by handles, with ReadFile / WriteFile and the type query.
#pragma once

#include "platform/Overlapped.h"

#include <sys/types.h>

#include <cstdint>

#include <mutex>
#include <string>
#include <vector>

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

// FILE_TYPE_PIPE for FIFOs and sockets, FILE_TYPE_DISK for files and
// directories, FILE_TYPE_CHAR for character devices. FILE_TYPE_UNKNOWN with
// ERROR_INVALID_HANDLE for a handle that names no file (an event, a thread).
DWORD GetFileType(HANDLE file);

// Without an OVERLAPPED the call blocks until it is done: a read until at
// least one byte (or the end) arrives, a write until every byte has gone.
// With one, see Overlapped.h; on a disk file the OVERLAPPED's offset is used
// and the transfer finishes at once (later, on an I/O thread, for a handle
// opened with FILE_FLAG_OVERLAPPED), leaving the file pointer where it was
// (a write at offset 0xFFFFFFFF:0xFFFFFFFF goes to the end of the file).
// A read of a disk file stops short only at the end of the file. A handle
// opened without the access a transfer needs fails it with
// ERROR_ACCESS_DENIED. Reading the end of a pipe fails with
// ERROR_BROKEN_PIPE; reading at the end of a disk file succeeds with 0 bytes
// without an OVERLAPPED and fails with ERROR_HANDLE_EOF with one.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

namespace plat {

// At most this many buffers in one gathered write (the system's IOV_MAX).
constexpr DWORD kMaxFileSegments = 1024;

// One buffer of a gathered write.
struct FileSegment {
  const void* data;
  DWORD length;
};

// Whether an overlapped write of length bytes to this handle finishes in the
// calling thread: a disk file opened with FILE_FLAG_OVERLAPPED that writes
// through the page cache, and at most InlineWriteMax() bytes.
bool WriteFinishesAtOnce(HANDLE file, uint64_t length);
// An overlapped write of the segments, in order, as one transfer at the
// OVERLAPPED's offset (0xFFFFFFFF:0xFFFFFFFF: at the end of the file), with
// WriteFile's results, event and status. Only where WriteFinishesAtOnce
// holds for the total and there are at most kMaxFileSegments segments: elsewhere it
// fails with ERROR_NOT_SUPPORTED and writes nothing.
BOOL WriteFileSegments(HANDLE file, const FileSegment* segments, DWORD count, LPDWORD written,
                       LPOVERLAPPED overlapped);
// A gathered write to a pipe or another stream, of what it takes at once
// without waiting: TRUE with *written bytes (0 when it is full, fewer than
// the total when it filled up meanwhile), FALSE with the error when the
// write failed. A disk file, a handle with a write still pending (its order
// would not be kept) and more than kMaxFileSegments segments fail with
// ERROR_NOT_SUPPORTED and write nothing.
BOOL WriteStreamSegmentsNow(HANDLE file, const FileSegment* segments, DWORD count, LPDWORD written);

}  // namespace plat

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000
#endif
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100

// Named pipes ("\\.\pipe\name", Pipe.h): opens the client end. The access
// must fit the pipe's direction (GENERIC_WRITE for an inbound pipe,
// GENERIC_READ for an outbound one), else ERROR_ACCESS_DENIED;
// ERROR_FILE_NOT_FOUND when no such pipe exists, ERROR_PIPE_BUSY when its
// instance is connected already; OPEN_EXISTING only.
//
// Any other name is a path, mapped to the file system by the drive table
// (PathMap.h, which lists the path errors) and opened beneath its drive's
// root: a symbolic link that would lead out of the root fails with
// ERROR_ACCESS_DENIED, and so does a FIFO, socket or device node (only
// regular files and directories open here; plat::OpenDiskFile opens other
// kinds for a caller that asks). A file the call creates gets mode 0600
// (less the umask): it belongs to this process's user alone. Files and
// directories:
//   - Access: GENERIC_READ / GENERIC_WRITE or the specific rights
//     (DiskFile.h). Rights that move data decide how the file opens; with
//     none at all the handle serves the file's information only (O_PATH).
//     FILE_APPEND_DATA alone writes at the end. ACCESS_SYSTEM_SECURITY
//     needs a privilege nothing here holds (ERROR_PRIVILEGE_NOT_HELD).
//   - Dispositions as documented: CREATE_NEW fails with ERROR_FILE_EXISTS
//     on an existing file; CREATE_ALWAYS and OPEN_ALWAYS succeed either way
//     and leave ERROR_ALREADY_EXISTS as the last error when the file
//     existed, 0 when they created it; OPEN_EXISTING and TRUNCATE_EXISTING
//     fail with ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when the folder
//     is missing); TRUNCATE_EXISTING needs GENERIC_WRITE
//     (ERROR_INVALID_PARAMETER). Whether the file existed is decided
//     without a race: a file removed in between is created. A name that
//     keeps answering both "exists" and "missing" (a symbolic link to
//     nothing) fails CREATE_ALWAYS and OPEN_ALWAYS after a few rounds with
//     ERROR_CANT_RESOLVE_FILENAME.
//   - Share modes are kept among this process's handles
//     (ERROR_SHARING_VIOLATION, DiskFile.h); other processes are not seen.
//     A file is cut (CREATE_ALWAYS, TRUNCATE_EXISTING) only once the share
//     check let the open through.
//   - Flags: FILE_FLAG_OVERLAPPED (ReadFile / WriteFile with an OVERLAPPED
//     run on the layer's I/O threads and finish later with the event set;
//     without the flag they use the offset and finish at once),
//     FILE_FLAG_NO_BUFFERING (O_DIRECT where the file system takes it),
//     FILE_FLAG_WRITE_THROUGH (O_DSYNC), FILE_FLAG_DELETE_ON_CLOSE (needs
//     DELETE access), FILE_FLAG_OPEN_REPARSE_POINT (a symbolic link as the
//     last name is not followed: an information-only handle opens the link
//     itself, others fail; but a path that ends in a separator asks for a
//     folder, so a link there is followed to it, as on Linux),
//     FILE_FLAG_SEQUENTIAL_SCAN and FILE_FLAG_RANDOM_ACCESS (read-ahead
//     hints), FILE_FLAG_BACKUP_SEMANTICS (needed to open a directory, as on
//     Windows; without it a directory gives ERROR_ACCESS_DENIED) and
//     FILE_FLAG_OPEN_NO_RECALL (nothing to recall here). Attributes of a
//     new file: FILE_ATTRIBUTE_NORMAL, ARCHIVE and TEMPORARY (no effect) and
//     READONLY (created without write permission; this handle may still
//     write). Any other flag or attribute: ERROR_NOT_SUPPORTED.
//   - Security attributes: the inherit flag is accepted (handles are never
//     inherited by accident: children get the descriptors they are handed).
//     A security descriptor for a file that the call may create is not
//     supported (ERROR_NOT_SUPPORTED): nothing here could apply it, and a
//     file must not be left more open than its creator asked.
//   - A directory opens for its information only (reads fail);
//     CREATE_ALWAYS and TRUNCATE_EXISTING on it: ERROR_ACCESS_DENIED.
//   - A path that ends in a separator names a folder: a file cannot be
//     made there, so CREATE_NEW, CREATE_ALWAYS and OPEN_ALWAYS of one fail
//     with ERROR_DIRECTORY_NOT_SUPPORTED whatever is there (Linux's EISDIR),
//     but OPEN_ALWAYS with FILE_FLAG_BACKUP_SEMANTICS opens a folder there.
// No template file (ERROR_INVALID_PARAMETER). Returns INVALID_HANDLE_VALUE
// on failure.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Writes the file's data and metadata to its device (fsync). Disk files
// only (ERROR_INVALID_FUNCTION for pipes and devices); any handle with data
// access, read-only ones too, as on Linux (ERROR_ACCESS_DENIED for a handle
// for information only).
BOOL FlushFileBuffers(HANDLE file);

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

// Byte-range locks over the OVERLAPPED's offset and the 64-bit length, held
// by the handle's open file (Linux open-file-description locks, so other
// handles and processes see them). As documented: a range that overlaps a
// lock another handle holds (or any exclusive lock of this handle) fails
// with ERROR_LOCK_VIOLATION; shared locks may overlap. Only
// LOCKFILE_FAIL_IMMEDIATELY is built: a call without it fails with
// ERROR_NOT_SUPPORTED rather than block. A zero-length lock conflicts with
// nothing. An exclusive lock needs a handle opened for writing and a shared
// one a handle opened for reading (ERROR_ACCESS_DENIED otherwise). The
// calls finish at once (the event is set). UnlockFileEx removes exactly one
// lock of this handle with that offset and length, else ERROR_NOT_LOCKED.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED ov);

struct io_uring_sqe;
struct stat;

namespace plat {

class FileObject : public KernelObject {
 public:
  static constexpr Kind kKind = Kind::File;

  // Takes over fd; pipes and sockets must be non-blocking already. A named
  // pipe's server end starts without a descriptor (-1) and gets one when a
  // client connects (Attach).
  FileObject(int fd, DWORD type);
  ~FileObject() override;

  // A file object for an inherited descriptor (pipes and sockets are made
  // non-blocking); null when fd is not open.
  static std::shared_ptr<FileObject> Adopt(int fd);
  // Wraps a descriptor this layer made (close-on-exec, non-blocking when a
  // pipe or socket) and enters it in the handle table;
  // null on failure, with the descriptor closed.
  static HANDLE Insert(int fd);
  // FILE_TYPE_* of a descriptor, and of a file with this st_mode.
  static DWORD TypeOf(int fd);
  static DWORD TypeOfMode(mode_t mode);

  // The share-mode registration this object holds (DiskFile.h), released
  // when its last handle closes.
  void SetShareId(uint64_t id) { m_shareId = id; }
  // Overlapped transfers of a disk file opened with FILE_FLAG_OVERLAPPED run
  // on the layer's I/O threads and finish later (ERROR_IO_PENDING); without
  // the flag they finish at once.
  // The engine (Overlapped.h) is the one in use now; transfers finish at
  // once where they can unless the descriptor bypasses or writes through
  // the page cache (O_DIRECT, O_DSYNC), where every transfer waits for the
  // device.
  // Reads of a file kept in memory (tmpfs, ramfs: known per volume) are
  // plain reads that finish at once.
  // openFlags: the open(2) flags the descriptor was opened with, and st its
  // status, where the caller knows them (else they are asked for).
  void SetAsyncDisk(bool on, int openFlags = -1, const struct stat* st = nullptr);
  bool AsyncDisk() const { return m_asyncDisk; }

  // Byte-range locks of this handle's open file description (LockFileEx).
  DWORD Lock(uint64_t offset, uint64_t length, bool exclusive);
  DWORD Unlock(uint64_t offset, uint64_t length);

  int Fd() const { return m_fd.load(std::memory_order_acquire); }
  void Attach(int fd) { m_fd.store(fd, std::memory_order_release); }
  // Read-ahead of a stream (a socket): a read system call also fills a
  // buffer of this many bytes behind the caller's, and later reads take
  // from it first, so small reads of a fast stream cost one call per
  // buffer instead of one each. 0 turns it off (bytes held still come
  // first). ReadAheadHeld: the bytes held now.
  void SetReadAhead(DWORD size);
  size_t ReadAheadHeld();
  // Drops the bytes held and the buffer (the descriptor is let go).
  void EndReadAhead();
  DWORD Type() const { return m_type; }
  // A socket that acknowledges every receive at once: after each read
  // that took bytes from the descriptor, the stack is told to send its
  // pending acknowledgement now instead of delaying it (see
  // plat::sock::SetAckFrequency).
  void SetAckEachRead(bool on) { m_ackEachRead.store(on, std::memory_order_relaxed); }
  bool AcksEachRead() const { return m_ackEachRead.load(std::memory_order_relaxed); }

  BOOL Read(const std::shared_ptr<FileObject>& self, char* buffer, DWORD length, LPDWORD read,
            OVERLAPPED* ov);
  BOOL Write(const std::shared_ptr<FileObject>& self, const char* buffer, DWORD length,
             LPDWORD written, OVERLAPPED* ov);
  // Whether an overlapped write of length bytes finishes in the calling thread.
  bool WritesAtOnce(uint64_t length) const;
  // plat::WriteFileSegments.
  BOOL WriteSegments(const FileSegment* segments, DWORD count, LPDWORD written, OVERLAPPED* ov);
  // plat::WriteStreamSegmentsNow.
  BOOL WriteStreamSegmentsNow(const FileSegment* segments, DWORD count, LPDWORD written);

  // Pending operations: drives io (and the ones ahead of it) as far as the
  // descriptor allows without blocking; true when io has finished.
  bool Progress(PendingIo* io);
  // The pending operation with this OVERLAPPED, if any.
  std::shared_ptr<PendingIo> FindPending(const OVERLAPPED* ov);
  // Cancels pending operations: all (ov null, anyThread), or those of the
  // calling thread, or the one with ov. Returns how many were cancelled.
  virtual size_t Cancel(const OVERLAPPED* ov, bool anyThread);

  // Delete-on-close (SetFileInformationByHandle, FileDispositionInfo): the
  // file is removed when its last handle closes, under the name it has
  // then, and only when that name still leads to this very file.
  // A descriptor for the file's information only (O_PATH), which the f*
  // calls refuse; set by the open that made it.
  void SetPathOnly(bool on) { m_pathOnly = on; }
  bool PathOnly() const { return m_pathOnly; }
  // The size of a regular file as the open that made this object saw it
  // (-1 where it did not), so that a caller's first look at the size of a
  // file it has just opened asks the system nothing more.
  void SetSizeAtOpen(int64_t size) { m_sizeAtOpen = size; }
  int64_t SizeAtOpen() const { return m_sizeAtOpen; }

  void SetDeleteOnClose(bool remove) { m_deleteOnClose.store(remove, std::memory_order_release); }
  bool DeleteOnClose() const { return m_deleteOnClose.load(std::memory_order_acquire); }

  void OnLastHandleClosed() override;

  // Runs a queued disk transfer on an I/O thread.
  void RunDiskJob(const std::shared_ptr<PendingIo>& io);
  // The ring's side of a transfer: the submission entry for what is left of
  // it, and its completion (res: bytes or -errno).
  void FillRingEntry(const PendingIo& io, ::io_uring_sqe* sqe) const;
  void FinishRingJob(const std::shared_ptr<PendingIo>& io, int res);
  // The rest of a ring read that stopped short, as far as the page cache
  // serves it without waiting; true when the read is done (whole, or up to
  // the end of the file).
  bool ReadRestCached(PendingIo* io);

 private:
  struct Attempt;
  void MarkDrained(bool drained);
  // skip: bytes of the transfer done already (the offset moves by as many).
  Attempt TryRead(char* buffer, DWORD length, const OVERLAPPED* ov, DWORD skip = 0);
  Attempt TryWrite(const char* buffer, DWORD length, const OVERLAPPED* ov, DWORD skip = 0);
  // The part of a read the page cache holds, without waiting for the device.
  Attempt TryReadCached(char* buffer, DWORD length, const OVERLAPPED* ov);
  // The event an OVERLAPPED names (null with ERROR_INVALID_HANDLE when
  // none): the transfers of one handle nearly always name the same one,
  // which is kept while that handle alone names it and stays open.
  // Called and left with the file's lock held (it is let go meanwhile for
  // a look-up in the handle table).
  std::shared_ptr<EventObject> EventOf(HANDLE handle, std::unique_lock<std::mutex>& lock);
  // Hands a transfer to the file's engine.
  void QueueDiskJob(std::shared_ptr<PendingIo> io);
  BOOL StartOverlapped(const std::shared_ptr<FileObject>& self, OVERLAPPED* ov, bool write, char* buffer,
                       DWORD length, LPDWORD transferred);
  class Finished;
  void FinishLocked(PendingIo* io, NTSTATUS status, Finished* done);
  static void Complete(const Finished& done);

  std::atomic<int> m_fd;
  const DWORD m_type;
  std::atomic<bool> m_deleteOnClose{false};
  bool m_pathOnly = false;
  int64_t m_sizeAtOpen = -1;
  std::mutex m_ioMutex;
  std::vector<std::shared_ptr<PendingIo>> m_pending;  // in issue order
  // EventOf's last answer (guarded by m_ioMutex).
  HANDLE m_eventHandle = nullptr;
  std::shared_ptr<EventObject> m_event;
  uint64_t m_shareId = 0;
  bool m_asyncDisk = false;
  bool m_ring = false;          // transfers go to the io_uring
  bool m_atOnce = false;        // transfers may finish in the calling thread
  std::atomic<bool> m_noWaitRead{true};  // the file system takes RWF_NOWAIT reads
  bool m_inMemory = false;               // the file system keeps the file in memory only
  dev_t m_dev = 0;                       // the volume (asynchronous disk files)
  // Where the last read served at once found the end of the file, behind
  // the bytes it gave (-1: none), and when (steady clock, ns). A caller
  // that asks again at once (within kEndSeenNs) for the rest it did not get
  // is told the end without another system call; the next read, any write,
  // or the time passing forgets it.
  std::atomic<int64_t> m_endSeenAt{-1};
  std::atomic<int64_t> m_endSeenNs{0};
  // The last read of this pipe or socket took all it held: the next
  // overlapped read is reported pending at once and tried when the stream is
  // readable.
  std::atomic<bool> m_pipeDrained{false};
  // The read that filled the read-ahead buffer took all the stream held
  // (guarded by m_ioMutex): the stream counts as drained once it is taken.
  bool m_aheadDrained = false;
  std::atomic<bool> m_ackEachRead{false};
  // Read-ahead (guarded by m_ioMutex): bytes [m_aheadStart, m_aheadEnd) of
  // m_ahead came from the stream and wait for the next read.
  std::unique_ptr<char[]> m_ahead;
  DWORD m_aheadSize = 0;
  DWORD m_aheadStart = 0;
  DWORD m_aheadEnd = 0;
  struct LockRange {
    uint64_t offset;
    uint64_t length;
    bool exclusive;
  };
  std::vector<LockRange> m_locks;  // guarded by m_ioMutex
};

// The path the system knows an open descriptor's file by; empty for pipes,
// sockets and files whose last name is gone.
std::string PathOfFd(int fd);

// The poll() events that tell a pending operation it can go on.
short PollEventsFor(const PendingIo& io);

}  // namespace plat
