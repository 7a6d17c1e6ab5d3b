// SshClient::Sftp::Pipeline: long reads and writes of one remote file with
// several requests in flight, as OpenSSH's sftp does with -R. Session::Send
// never waits, so up to the pipeline's depth (64 by default) READs or
// WRITEs of GetIoBlockSize bytes each are outstanding at once; the results
// come back to the caller in file order, whatever order the server answers
// in.
//
// A read stops at end of file (a status, an empty reply, or data marked as
// the end: then kEnd follows the data) or at the first failure. A short read (the
// server sent less than asked before the end) ends the read-ahead: the
// requests behind it are dropped and the rest of the range is read one
// request at a time, so no gap can appear. A write stops at its first
// failure. Dropped requests stay with the SFTP client until their replies
// come; the replies are then thrown away.
//
// The pipeline belongs to one thread. The caller waits for FrontEvent by
// its own means (or calls WaitNext) and takes results with Next.
#pragma once

#include <cstdint>
#include <deque>

#include "framework/quanta/QtBytes.h"
#include "ssh/client/SftpClientOps.h"

namespace SshClient {
namespace Sftp {

class Session;

class Pipeline {
 public:
  static constexpr uint32_t kDefaultDepth = 64;

  struct Result {
    enum Kind {
      kData,     // bytes read at offset
      kWritten,  // length bytes written at offset
      kEnd,      // end of file at offset
      kFailed,   // the server refused the request at offset: status
    };
    Kind kind = kFailed;
    uint64_t offset = 0;
    uint32_t length = 0;
    RefPtr<QtBytes> data;
    RefPtr<QtSftpStatus> status;
  };

  // blockSize 0 takes the session's GetIoBlockSize; depth 0 counts as 1.
  Pipeline(const RefPtr<Session>& session, const RefPtr<QtBytes>& handle, uint32_t depth = kDefaultDepth,
           uint32_t blockSize = 0);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts reading length bytes from offset (~0: to the end of the file).
  void Read(uint64_t offset, uint64_t length);
  // Sends WRITEs for as much of data, from its start, as the free places
  // allow, in blocks; returns the number of bytes taken (0 when full or
  // stopped).
  uint64_t Write(uint64_t offset, const RefPtr<QtBytes>& data);

  // The event of the oldest request; null when none is in flight.
  HANDLE FrontEvent() const;
  // Hands back the oldest result once it is complete, and sends what the
  // freed places allow. False while it is pending or when nothing is in
  // flight.
  bool Next(Result& out);
  // Waits for the oldest request, then Next. False when none is in flight.
  bool WaitNext(Result& out);

  uint32_t InFlight() const { return static_cast<uint32_t>(m_flight.size()); }
  uint32_t FreePlaces() const { return m_stopped ? 0 : m_depth - InFlight(); }
  // A failure or the end of the file was handed back: nothing more is sent.
  bool Stopped() const { return m_stopped; }
  uint32_t BlockSize() const { return m_blockSize; }
  uint32_t Depth() const { return m_depth; }

 private:
  struct Request {
    RefPtr<Op> op;
    HANDLE event;
    uint64_t offset;
    uint32_t length;
    bool write;
  };

  void SendReads();
  void Drop();
  bool Stop(Result& out, Result::Kind kind, const RefPtr<QtSftpStatus>& status);

  RefPtr<Session> m_session;
  RefPtr<QtBytes> m_handle;
  uint32_t m_maxDepth;
  uint32_t m_depth;  // 1 after a short read
  uint32_t m_blockSize;
  std::deque<Request> m_flight;
  uint64_t m_readNext = 0;  // next offset to ask for
  uint64_t m_readEnd = 0;   // end of the range to read
  bool m_reading = false;
  bool m_stopped = false;
  bool m_endPending = false;  // a kEnd to hand back after data marked end of file
  uint64_t m_endOffset = 0;
};

}  // namespace Sftp
}  // namespace SshClient
