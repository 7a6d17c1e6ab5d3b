// Named-pipe services: a connected pair of overlapped pipe ends inside the
// process, and a writer that puts a whole buffer through a pipe with
// overlapped writes.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "platform/WinTypes.h"

// Data go from the client end to the server end (server inbound, client
// writes), from the server end to the client end, or both ways (each end
// reads and writes).
enum PipeDirection : int32_t { kPipeClientToServer = 1, kPipeServerToClient = 2, kPipeDuplex = 3 };

// The two ends of CreateConnectedPipePair, both overlapped; the caller owns
// them.
struct PipePair {
  AutoHandle server;
  AutoHandle client;
};

// CreateNamedPipeW with one instance, default buffer sizes and time-out and
// no security attributes; WinApiError "CreateNamedPipe()".
HANDLE CreateNamedPipeT(LPCWSTR name, DWORD openMode, DWORD pipeMode);

// Creates the server end under `name` (refused when the name exists),
// connects a client end to it and checks that no other client slipped in
// between. Throws on every failure, with every handle made so far closed.
void CreateConnectedPipePair(PipePair& pair, int32_t direction, LPCWSTR name);

// Writes whole buffers to a pipe (not owned) with overlapped writes of at
// most 65,535 bytes, each waited for on the object's event (created on the
// first write and kept). One thread at a time.
class WriteNamedPipe {
 public:
  explicit WriteNamedPipe(HANDLE pipe) : m_pipe(pipe) {}

  // Writes every byte, advancing `data` and reducing `count` as bytes go;
  // after a failure they tell how much was written. LitInvalidArgument
  // "WriteNamedPipe::Write: invalid handle." for a null or invalid pipe;
  // WinApiError "WriteFile()" or "GetOverlappedResult()".
  void Write(const uint8_t*& data, uint64_t& count);

 private:
  HANDLE m_pipe;
  AutoHandle m_event;
};
