/*
 * Joins both ends of a pipe on a single thread: an overlapped connect is started on the server end
 * first, the client end is opened next, and only then is the connect awaited. A stranger shows up
 * either as a connect that is already complete or as a busy pipe whose connect event is set.
 * Writing is separate: a buffer goes out in pieces, one at a time, and the caller's pointer and
 * count follow the finished pieces.
 */
#include "base/NamedPipe.h"

#include "base/DelayLoad.h"
#include "base/WException.h"
#include "base/WaitForManyObjects.h"
#include "base/WinVersion.h"
#include "base/basic_ncstring.h"
#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/Pipe.h"
#include "platform/Process.h"
#include "platform/Wait.h"

namespace {

constexpr DWORD kMaxWrite = 0xFFFF;
constexpr int kOpenAttempts = 6;

basic_ncstring<WCHAR> UnexpectedConnectionText(HANDLE server) {
  basic_ncstring<WCHAR> text(u"The server pipe has received an unexpected connection");
  // The origin is extra detail. Before Vista, or when the function is not found or fails, the
  // sentence simply ends after "connection".
  if (IsWindowsVistaOrGreater()) {
    using Fn = BOOL (*)(HANDLE, ULONG*);
    auto* k32 = LazySingleton<DelayLoadKernel32Dll>::Get();
    const auto fn = reinterpret_cast<Fn>(k32->GetProc(k32->At(Kernel32Dll::GetNamedPipeClientProcessId), true));
    ULONG pid = 0;
    if (fn && fn(server, &pid)) {
      if (pid == GetCurrentProcessId()) {
        text += u" originating within this process";
      } else {
        text += u" originating from PID ";
        text += basic_ncstring<WCHAR>::FromNumber(pid);
      }
    }
  }
  text += u".";
  return text;
}

// The server end's open mode and the client end's access for a direction.
DWORD ServerAccess(int32_t direction) {
  // The two mappings must mirror each other: kPipeServerToClient gives an outbound server and a
  // reading client. Values outside the enum get an inbound server here but a reading client below,
  // so pass only the three defined ones.
  if (direction == kPipeDuplex) return PIPE_ACCESS_DUPLEX;
  return direction == kPipeServerToClient ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
}
DWORD ClientAccess(int32_t direction) {
  if (direction == kPipeDuplex) return GENERIC_READ | GENERIC_WRITE;
  return direction == kPipeClientToServer ? GENERIC_WRITE : GENERIC_READ;
}

}  // namespace

HANDLE CreateNamedPipeT(LPCWSTR name, DWORD openMode, DWORD pipeMode) {
  // The single instance is what makes a second client fail with ERROR_PIPE_BUSY, which the
  // connection loop below relies on.
  const HANDLE h = CreateNamedPipeW(name, openMode, pipeMode, 1, 0, 0, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw WinApiError(u"CreateNamedPipe()", GetLastError());
  return h;
}

void CreateConnectedPipePair(PipePair& pair, int32_t direction, LPCWSTR name) {
  // Closed on every way out; the server and client ends move into the pair
  // only at the end.
  AutoHandle server(CreateNamedPipeT(
      name,
      FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | ServerAccess(direction),
      IsWindowsVistaOrGreater() ? PIPE_REJECT_REMOTE_CLIENTS : 0));
  AutoHandle event(CreateManualResetEventOrThrow());
  OVERLAPPED ov{};
  ov.hEvent = event.Get();
  // An overlapped connect reports through the last error and returns zero even when all is well.
  // ERROR_IO_PENDING is the expected outcome, as our own client does not exist yet;
  // ERROR_PIPE_CONNECTED means somebody else was faster.
  if (ConnectNamedPipe(server.Get(), &ov))
    throw WStrException(SeqPtr<WCHAR>(u"ConnectNamedPipe() returned an unexpected result."));
  const DWORD connectError = GetLastError();
  if (connectError == ERROR_PIPE_CONNECTED) throw WStrException(UnexpectedConnectionText(server.Get()));
  if (connectError != ERROR_IO_PENDING) throw WinApiError(u"ConnectNamedPipe()", connectError);

  AutoHandle client;
  for (int attempt = 1;; ++attempt) {
    client.Reset(CreateFileW(name, ClientAccess(direction), 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_NO_RECALL, nullptr));
    if (client.Valid()) break;
    const DWORD e = GetLastError();
    client.Release();  // INVALID_HANDLE_VALUE: nothing to close
    if (e != ERROR_PIPE_BUSY) throw WinApiError(u"CreateFile()", e);
    // Busy alone does not prove an intruder. The zero time-out only polls the event, and a set
    // event means the server end has completed a connect that was not ours.
    if (WaitForSingleObjectT(event.Get(), 0) == WAIT_OBJECT_0) {
      // Another client took the pipe.
      DWORD ignored = 0;
      if (GetOverlappedResult(server.Get(), &ov, &ignored, FALSE))
        throw WStrException(UnexpectedConnectionText(server.Get()));
      throw WinApiError(u"GetOverlappedResult()", GetLastError());
    }
    if (attempt == kOpenAttempts) throw WinApiError(u"CreateFile()", ERROR_PIPE_BUSY);
    // The result is not needed, since the next CreateFileW decides. Six attempts have five waits
    // between them, so this adds at most about 5 x 200 ms = 1 second.
    WaitNamedPipeW(name, 200);
  }

  if (WaitForSingleObject(event.Get(), 1000) == WAIT_TIMEOUT)
    throw WStrException(SeqPtr<WCHAR>(u"ConnectNamedPipe() has failed to accept connection in due time."));
  DWORD ignored = 0;
  // FALSE means no waiting here: the event wait above has already given the connect its time, and
  // this call only fetches the outcome.
  if (!GetOverlappedResult(server.Get(), &ov, &ignored, FALSE))
    throw WinApiError(u"GetOverlappedResult()", GetLastError());

  pair.server.Reset(server.Release());
  pair.client.Reset(client.Release());
}

void WriteNamedPipe::Write(const uint8_t*& data, uint64_t& count) {
  // Tested before the loop, so a bad handle throws even when count is 0.
  if (!IsValidHandle(m_pipe)) throw LitInvalidArgument(u"WriteNamedPipe::Write: invalid handle.");
  if (!m_event.Valid()) m_event.Reset(CreateManualResetEventOrThrow());
  while (count != 0) {
    // Each piece starts with a clean OVERLAPPED. The manual-reset event needs no reset here,
    // because WriteFile clears it when a write begins.
    OVERLAPPED ov{};
    ov.hEvent = m_event.Get();
    ov.u.s.Offset = 0xFFFFFFFFu;  // write at the end
    ov.u.s.OffsetHigh = 0xFFFFFFFFu;
    // For example, 150,000 bytes go out as 65,535, 65,535 and 18,930.
    const DWORD chunk = count < kMaxWrite ? static_cast<DWORD>(count) : kMaxWrite;
    DWORD written = 0;
    if (!WriteFile(m_pipe, data, chunk, &written, &ov)) {
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) throw WinApiError(u"WriteFile()", e);
      // TRUE blocks until the piece is finished, so neither the OVERLAPPED on the stack nor the
      // caller's data is left in use by a pending write.
      if (!GetOverlappedResult(m_pipe, &ov, &written, TRUE))
        throw WinApiError(u"GetOverlappedResult()", GetLastError());
    }
    // The clamp keeps count from wrapping below zero. A short write just leaves more for the next
    // round.
    const uint64_t step = written < count ? written : count;
    data += step;
    count -= step;
  }
}
