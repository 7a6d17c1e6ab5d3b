// File objects: open descriptors (pipe ends, sockets, files, terminals)
// named by handles, with ReadFile / WriteFile and the type query.
#pragma once

#include "platform/Overlapped.h"

#include <mutex>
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
// and the transfer finishes at once. Reading the end of a pipe fails with
// ERROR_BROKEN_PIPE; reading at the end of a disk file succeeds with 0 bytes
// without an OVERLAPPED and fails with ERROR_HANDLE_EOF with one.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped);

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3

// Opens the client end of a named pipe (Pipe.h); named pipes are the only
// files opened by name here so far, other names fail with
// ERROR_NOT_SUPPORTED. The access must fit the pipe's direction
// (GENERIC_WRITE for an inbound pipe, GENERIC_READ for an outbound one),
// else ERROR_ACCESS_DENIED; ERROR_FILE_NOT_FOUND when no such pipe exists,
// ERROR_PIPE_BUSY when its instance is connected already. Returns
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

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

  int Fd() const { return m_fd.load(std::memory_order_acquire); }
  void Attach(int fd) { m_fd.store(fd, std::memory_order_release); }
  DWORD Type() const { return m_type; }

  BOOL Read(const std::shared_ptr<FileObject>& self, char* buffer, DWORD length, LPDWORD read,
            OVERLAPPED* ov);
  BOOL Write(const std::shared_ptr<FileObject>& self, const char* buffer, DWORD length,
             LPDWORD written, OVERLAPPED* ov);

  // Pending operations: drives io (and the ones ahead of it) as far as the
  // descriptor allows without blocking; true when io has finished.
  bool Progress(PendingIo* io);
  // The pending operation with this OVERLAPPED, if any.
  std::shared_ptr<PendingIo> FindPending(const OVERLAPPED* ov);
  // Cancels pending operations: all (ov null, anyThread), or those of the
  // calling thread, or the one with ov. Returns how many were cancelled.
  virtual size_t Cancel(const OVERLAPPED* ov, bool anyThread);

  void OnLastHandleClosed() override;

 private:
  struct Attempt;
  Attempt TryRead(char* buffer, DWORD length, const OVERLAPPED* ov);
  Attempt TryWrite(const char* buffer, DWORD length, const OVERLAPPED* ov);
  void FinishLocked(PendingIo* io, NTSTATUS status, std::vector<std::shared_ptr<PendingIo>>* done);
  static void Complete(const std::vector<std::shared_ptr<PendingIo>>& done);

  std::atomic<int> m_fd;
  const DWORD m_type;
  std::mutex m_ioMutex;
  std::vector<std::shared_ptr<PendingIo>> m_pending;  // in issue order
};

// The poll() events that tell a pending operation it can go on.
short PollEventsFor(const PendingIo& io);

}  // namespace plat
