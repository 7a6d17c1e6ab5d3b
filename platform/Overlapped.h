// Overlapped I/O on files and pipes.
//
// A ReadFile or WriteFile given an OVERLAPPED resets the OVERLAPPED's event
// and tries the transfer at once (pipes and sockets are non-blocking):
//   - done at once: TRUE, Internal = 0, InternalHigh = bytes, event set;
//   - failed at once: FALSE with the error, Internal = the failure status;
//   - the descriptor is not ready: FALSE with ERROR_IO_PENDING, Internal =
//     STATUS_PENDING. The operation is then finished by whoever next waits
//     on its event (or calls GetOverlappedResult) once poll() reports the
//     descriptor ready: a read finishes with the bytes available, a write
//     only when every byte has gone. Then Internal and InternalHigh are set
//     and the event is signalled.
// A zero-time probe of the event does not try the transfer: it sees the
// operation finished once a wait, GetOverlappedResult or
// plat::AdvancePendingIo (Wait.h) has found the descriptor ready. So a
// controller that probes its handles and then blocks in one wait costs one
// system call per idle cycle, and an occasional poll() over its pending
// descriptors keeps reads and writes going while components stay busy.
//
// Operations of one direction on one file finish in the order they were
// issued. End of stream on a pipe and a closed peer both finish a read with
// ERROR_BROKEN_PIPE (109); a write to a pipe whose reader is gone fails with
// ERROR_BROKEN_PIPE too (SIGPIPE is ignored for the whole process).
#pragma once

#include "platform/Event.h"

#include <string>
#include <thread>

struct OVERLAPPED {
  ULONG_PTR Internal;      // status: STATUS_PENDING while the operation runs
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_PIPE_BROKEN ((NTSTATUS)0xC000014BL)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)

inline bool HasOverlappedIoCompleted(const OVERLAPPED* ov) {
  return ov->Internal != static_cast<ULONG_PTR>(STATUS_PENDING);
}

// Result of an overlapped operation. bWait waits until it has finished.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// Cancels the operations on the file that the calling thread issued; each
// finishes with ERROR_OPERATION_ABORTED and signals its event.
BOOL CancelIo(HANDLE file);
// Cancels the file's operation with this OVERLAPPED, or all of them when it
// is null; ERROR_NOT_FOUND when there was none.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

namespace plat {

class FileObject;

// One overlapped operation that could not finish at once.
class PendingIo {
 public:
  PendingIo(std::shared_ptr<FileObject> file, OVERLAPPED* ov, bool write, char* buffer,
            DWORD length, DWORD done, std::shared_ptr<EventObject> event)
      : m_file(std::move(file)), m_ov(ov), m_write(write), m_buffer(buffer), m_length(length),
        m_done(done), m_event(std::move(event)), m_issuer(std::this_thread::get_id()) {}

  FileObject& File() const { return *m_file; }
  bool IsWrite() const { return m_write; }
  bool IsWorker() const { return m_worker; }

 private:
  friend class FileObject;
  std::shared_ptr<FileObject> m_file;
  OVERLAPPED* m_ov;
  bool m_write;
  char* m_buffer;
  DWORD m_length;
  DWORD m_done;
  std::shared_ptr<EventObject> m_event;
  std::thread::id m_issuer;
  bool m_finished = false;  // guarded by the file's I/O lock
  bool m_worker = false;    // run by an I/O thread (asynchronous disk file)
  bool m_running = false;   // an I/O thread or the ring has taken it: it can no longer be cancelled
};

// How overlapped transfers of asynchronous disk files (FILE_FLAG_OVERLAPPED)
// run when they cannot finish at once. A read the page cache serves whole,
// and a write of at most InlineWriteMax() bytes (4 MiB unless set) on a
// buffered handle, finish in the calling thread (ReadFile / WriteFile return
// TRUE; such a write may wait while the kernel throttles writers of dirty
// pages); the rest go to the engine, which signals the OVERLAPPED's event
// when done.
//   - Threads: a few I/O threads of this process run plain pread / pwrite.
//   - Ring: an io_uring; the kernel's workers run the transfers and one
//     thread of this process turns their completions into events. Where the
//     kernel refuses io_uring (seccomp, kernel.io_uring_disabled, an old
//     kernel), the threads serve instead.
// The engine is chosen when a handle is opened; the environment variable
// KRO_DISK_IO ("threads" or "ring") sets the first choice of the process.
enum class DiskIoEngine { Threads, Ring };
// The engine that handles opened from now on use.
DiskIoEngine CurrentDiskIoEngine();
// Chooses the engine for handles opened from now on; returns the one in use
// (Threads when the ring was asked for and is not available).
DiskIoEngine SetDiskIoEngine(DiskIoEngine engine);
// Why the ring cannot be used; empty when it can.
std::string DiskIoRingUnavailableReason();
// The largest write done at once in the calling thread (0: none).
DWORD InlineWriteMax();
void SetInlineWriteMax(DWORD bytes);
// The largest read the calling thread serves from the page cache at once
// (0: none).
DWORD InlineReadMax();
void SetInlineReadMax(DWORD bytes);

// Win32 error of an operation's final status (ERROR_IO_INCOMPLETE while it
// runs).
DWORD Win32FromIoStatus(ULONG_PTR status);

}  // namespace plat
