#include "server/StdioRelay.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/DecodeContext.h"
#include "link/HostFraming.h"
#include "link/QtSubsysStdErr.h"
#include "server/ServerPipes.h"

namespace {

using kro_host::FrameReader;

// Reads of the client's input and of the process's output: a 255 KiB
// request or reply crosses in one.
constexpr size_t kChunk = 256u << 10;
// The process's replies are checked against the same limit as in the
// launcher.
constexpr uint32_t kMaxOutFrame = 64u << 20;
// The rest of a reply frame at least this large moves from the process's
// pipe to the client in the kernel; after such a reply the next read takes
// only about a header.
constexpr size_t kSpliceMin = 64u << 10;
constexpr size_t kHeaderRead = 4096;
constexpr size_t kThreadStack = 128u << 10;
// The frame Finish writes behind everything the process wrote: the output
// thread stops there. It never leaves the process. Waiting for the end of
// the pipe instead would wait for every holder of its write end, a program
// that wraps this one (and waits for it) among them.
constexpr std::string_view kEndType = "StdioRelayEnd";

// Waits until the descriptor is ready: the client's descriptors are
// normally blocking, but one shared with a parent may have been switched.
void AwaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      AwaitReady(fd, POLLOUT);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Writes every piece, gathered; false when the descriptor failed.
bool WritePieces(int fd, std::vector<iovec>& pieces) {
  size_t i = 0;
  while (i < pieces.size()) {
    const int n = static_cast<int>(std::min<size_t>(pieces.size() - i, IOV_MAX));
    const ssize_t w = writev(fd, pieces.data() + i, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        AwaitReady(fd, POLLOUT);
        continue;
      }
      return false;
    }
    size_t left = static_cast<size_t>(w);
    while (i < pieces.size() && left >= pieces[i].iov_len) left -= pieces[i++].iov_len;
    if (left) {
      pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + left;
      pieces[i].iov_len -= left;
    }
  }
  pieces.clear();
  return true;
}

ssize_t ReadSome(int fd, char* p, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, p, n);
    if (r >= 0 || errno == EINTR) {
      if (r >= 0) return r;
      continue;
    }
    if (errno != EAGAIN) return r;
    AwaitReady(fd, POLLIN);
  }
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool IsPipeOrSocket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

bool StdioRelay::StartFromEnvironment(std::unique_ptr<StdioRelay>& out) {
  const char* value = getenv(kEnvironmentName);
  if (!value) return true;
  char* end = nullptr;
  const long first = strtol(value, &end, 10);
  const bool named = *value && !*end && first >= 3 && first <= 1000;
  unsetenv(kEnvironmentName);
  if (!named) return false;
  for (int i = 0; i < kFdCount; ++i)
    if (!IsOpen(static_cast<int>(first) + i)) return false;
  std::unique_ptr<StdioRelay> relay(new StdioRelay);
  if (!relay->Start(static_cast<int>(first))) return false;
  out = std::move(relay);
  return true;
}

bool StdioRelay::Start(int firstFd) {
  for (int i = 0; i < kFdCount; ++i) {
    m_fd[i] = firstFd + i;
    fcntl(m_fd[i], F_SETFD, FD_CLOEXEC);
  }
  m_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (m_null < 0) return false;
  // Pipes and sockets are read and written by the process's own
  // components, which wait for them with everything else they wait for
  // (non-blocking). Anything else (a terminal, a file) is left to the
  // threads, where an operation that blocks stops only that thread.
  m_direct = IsPipeOrSocket(m_fd[kClientIn]) && IsPipeOrSocket(m_fd[kClientOut]);
  if (m_direct) {
    m_clientInFlags = fcntl(m_fd[kClientIn], F_GETFL);
    m_clientOutFlags = fcntl(m_fd[kClientOut], F_GETFL);
    SetClientInput(m_fd[kClientIn]);
    SetClientOutput(this);
    return true;
  }
  // The threads take no signals: those are the process's main thread's.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  bool ok = pthread_create(&m_output, &attr, &RunOutput, this) == 0;
  m_outputStarted = ok;
  if (ok) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The input thread is never waited for: at the end of the process it
    // may still wait for a client that sends nothing more.
    int* fds = new int[2]{m_fd[kClientIn], m_fd[kToProcess]};
    ok = pthread_create(&m_input, &attr, &RunInput, fds) == 0;
    if (!ok) delete[] fds;
  }
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

StdioRelay::~StdioRelay() {
  // Only reached without Finish when the input thread failed to start.
  if (m_outputStarted) Finish(0);
}

void* StdioRelay::RunInput(void* fds) {
  // The input thread may outlive the relay object (it is never waited
  // for): it works on its own copy of the two descriptors.
  std::unique_ptr<int[]> own(static_cast<int*>(fds));
  Input(own[0], own[1]);
  return nullptr;
}

void* StdioRelay::RunOutput(void* self) {
  static_cast<StdioRelay*>(self)->Output();
  return nullptr;
}

void StdioRelay::Input(int clientIn, int toProcess) {
  using kro_host::kBytesHeaderSize;
  // The client's bytes are read just behind room for their frame header,
  // so that each read goes on as one frame without being copied.
  std::unique_ptr<char[]> buf(new char[kBytesHeaderSize + kChunk]);
  for (;;) {
    const ssize_t r = ReadSome(clientIn, buf.get() + kBytesHeaderSize, kChunk);
    if (r <= 0) break;
    kro_host::PutBytesHeader(buf.get(), static_cast<uint32_t>(r));
    // A process that closed its input takes nothing more.
    if (!WriteAll(toProcess, buf.get(), kBytesHeaderSize + static_cast<size_t>(r))) return;
  }
  const std::string eof = kro_host::StdEofFrame();
  (void)WriteAll(toProcess, eof.data(), eof.size());
}

void StdioRelay::ClientGone() {
  if (m_clientGone.exchange(true)) return;
  // The process reads the end of its input behind what it holds, and ends.
  // The descriptor stays taken (by /dev/null), so the input thread never
  // writes into another file. Where the process reads the client itself, a
  // socket's reading side is shut; a pipe's writer is the client, whose
  // end closes it.
  if (m_direct) {
    shutdown(m_fd[kClientIn], SHUT_RD);
    return;
  }
  dup2(m_null, m_fd[kToProcess]);
  // Called on the output thread: it reads the process's output no more, so
  // that the process's own writes fail and it stops serving (the requests
  // it holds would otherwise all be answered into nothing). Its next read
  // finds the end.
  dup2(m_null, m_fd[kFromProcess]);
}

void StdioRelay::Output() {
  FrameReader frames(kMaxOutFrame);
  std::vector<iovec> pieces;
  bool largeReplies = false;  // the last reply was large
  bool spliceWorks = true;    // false once the system refused a splice
  std::unique_ptr<char[]> passBuf;
  const int from = m_fd[kFromProcess];
  auto toClient = [&]() -> bool {
    if (m_clientGone || m_clientOutEnded) {
      pieces.clear();
      return true;
    }
    if (WritePieces(m_fd[kClientOut], pieces)) return true;
    pieces.clear();
    ClientGone();
    return false;
  };
  for (;;) {
    const size_t want = spliceWorks && largeReplies && !frames.Pending() ? kHeaderRead : kChunk;
    const ssize_t r = ReadSome(from, frames.Space(want), want);
    if (r <= 0) break;
    frames.Commit(static_cast<size_t>(r));
    std::string_view type, body;
    FrameReader::Result res;
    bool ended = false;
    while ((res = frames.Next(type, body)) == FrameReader::Result::Frame) {
      if (type == kEndType) {
        ended = true;
        break;
      }
      if (type == "QtBytes") {
        std::string_view payload;
        if (!kro_host::BytesPayload(body, payload)) {
          res = FrameReader::Result::Malformed;
          break;
        }
        if (!payload.empty()) pieces.push_back({const_cast<char*>(payload.data()), payload.size()});
        largeReplies = payload.size() >= kSpliceMin;
      } else if (type == "QtSubsysStdErr") {
        QtSubsysStdErr q;
        StaticDecodeContext ctx(body.data(), body.size());
        if (q.Decode(ctx).ok && q.m_data && !m_clientGone) {
          const SeqPtr<unsigned char> d = q.m_data->GetData();
          (void)WriteAll(m_fd[kClientErr], reinterpret_cast<const char*>(d.data()), d.size());
        }
      } else if (type == "QtSubsysStdEof") {
        // The end of the client's output follows the data before it.
        toClient();
        if (!m_clientOutEnded) dup2(m_null, m_fd[kClientOut]);
        m_clientOutEnded = true;
      } else if (type == "QtExitCode") {
        uint32_t value = 0;
        if (kro_host::ExitCodeValue(body, value)) {
          m_exitCode = value;
          m_haveExitCode = true;
        }
      }
    }
    if (ended) {
      toClient();
      break;
    }
    if (res == FrameReader::Result::Malformed) {
      // The process's own multiplexer wrote something that is no frame:
      // it is ended, as the launcher would end it.
      kill(getpid(), SIGTERM);
      break;
    }
    std::string_view head;
    size_t rest = 0;
    const bool pass = res == FrameReader::Result::NeedMore && frames.PartialBytes(head, rest) && rest >= kSpliceMin;
    if (pass) {
      if (!head.empty()) pieces.push_back({const_cast<char*>(head.data()), head.size()});
      frames.TakePartial();
      largeReplies = true;
    }
    toClient();
    // The rest of a large reply goes from the pipe to the client in the
    // kernel, or through a buffer where the system cannot splice (or the
    // bytes are dropped).
    while (pass && rest) {
      ssize_t m = -1;
      if (spliceWorks && !m_clientGone && !m_clientOutEnded) {
        m = splice(from, nullptr, m_fd[kClientOut], nullptr, rest, SPLICE_F_MOVE);
        if (m < 0 && errno == EAGAIN) {
          AwaitReady(m_fd[kClientOut], POLLOUT);
          AwaitReady(from, POLLIN);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && (errno == EINVAL || errno == ENOSYS)) {
          spliceWorks = false;
          continue;
        }
        if (m < 0) {
          ClientGone();
          continue;
        }
      } else {
        if (!passBuf) passBuf.reset(new char[kChunk]);
        m = ReadSome(from, passBuf.get(), std::min(rest, kChunk));
        if (m > 0) {
          pieces.push_back({passBuf.get(), static_cast<size_t>(m)});
          toClient();
        }
      }
      if (m <= 0) break;  // the process's output ended inside the frame
      rest -= static_cast<size_t>(m);
    }
    if (pass && rest) break;
  }
  // Nothing more reaches the client's output from here.
  if (!m_clientOutEnded) dup2(m_null, m_fd[kClientOut]);
  m_clientOutEnded = true;
}

void StdioRelay::WriteError(const unsigned char* data, size_t size) {
  if (!m_clientGone) (void)WriteAll(m_fd[kClientErr], reinterpret_cast<const char*>(data), size);
}

void StdioRelay::ExitCode(uint32_t code) {
  m_exitCode = code;
  m_haveExitCode = true;
}

bool StdioRelay::OutputGone() {
  if (m_clientGone) return true;
  if (m_clientOutEnded) return false;
  // A pipe whose reader has gone reports an error, a socket that the peer
  // has closed a hang-up, each without being asked for.
  pollfd p{m_fd[kClientOut], 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void StdioRelay::OutputEnded() {
  if (m_clientOutEnded) return;
  m_clientOutEnded = true;
  // The description may be shared with the program that started this one.
  if (m_clientOutFlags != -1) fcntl(m_fd[kClientOut], F_SETFL, m_clientOutFlags);
  dup2(m_null, m_fd[kClientOut]);
}

int StdioRelay::Finish(int code) {
  if (m_direct) {
    OutputEnded();
    if (m_clientInFlags != -1) fcntl(m_fd[kClientIn], F_SETFL, m_clientInFlags);
    m_direct = false;
    SetClientOutput(nullptr);
  }
  // Nothing else writes to standard output any more: the end frame follows
  // what the process wrote, the output thread passes that on and stops.
  // Then standard output ends (its descriptor stays taken).
  const std::string end = kro_host::MakeFrame(kEndType, std::string_view());
  if (m_outputStarted && !WriteAll(1, end.data(), end.size())) dup2(m_null, 1);
  if (m_outputStarted) pthread_join(m_output, nullptr);
  m_outputStarted = false;
  dup2(m_null, 1);
  if (m_haveExitCode) {
    // The frame as the process wrote it, for the launcher's standard-error
    // reader; standard error is written by nothing else any more.
    std::string body;
    kro_host::AppendWord32(body, 4);
    kro_host::AppendWord32(body, m_exitCode);
    const std::string frame = kro_host::MakeFrame("QtExitCode", body);
    (void)WriteAll(2, frame.data(), frame.size());
  }
  return code;
}
