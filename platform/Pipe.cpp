#include "platform/Pipe.h"

#include "platform/File.h"
#include "platform/LastError.h"

#include "platform/Wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // A failed insert has closed its descriptor already.
  HANDLE r = plat::FileObject::Insert(fds[0]);
  if (!r) {
    close(fds[1]);
    return FALSE;
  }
  HANDLE w = plat::FileObject::Insert(fds[1]);
  if (!w) {
    CloseHandle(r);
    return FALSE;
  }
  *readPipe = r;
  *writePipe = w;
  return TRUE;
}

namespace plat {
namespace {

constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = std::size(kPipePrefix) - 1;

std::u16string KeyOf(LPCWSTR name) {
  std::u16string key(name);
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

class NamedPipeServer;

// The named pipes of the process, by lower-case name.
struct Registry {
  std::mutex mutex;
  std::map<std::u16string, NamedPipeServer*> pipes;
};
Registry& Pipes() {
  static auto* registry = new Registry();  // lives until exit
  return *registry;
}

void StoreConnectStatus(OVERLAPPED* ov, NTSTATUS status) {
  ov->InternalHigh = 0;
  std::atomic_ref<ULONG_PTR>(ov->Internal)
      .store(static_cast<ULONG_PTR>(static_cast<uint32_t>(status)), std::memory_order_release);
}

// The server end of a named pipe: a file object without a descriptor until
// a client connects. Its connection state is guarded by the registry lock.
class NamedPipeServer : public FileObject {
 public:
  NamedPipeServer(std::u16string key, DWORD direction)
      : FileObject(-1, FILE_TYPE_PIPE), m_key(std::move(key)), m_direction(direction) {}

  const std::u16string& Key() const { return m_key; }
  DWORD Direction() const { return m_direction; }
  bool IsConnectedLocked() const { return m_connected; }

  // A client end was made; serverFd is this end's descriptor.
  void ConnectLocked(int serverFd) {
    Attach(serverFd);
    m_connected = true;
    if (m_connectOv) FinishConnectLocked(0);
  }

  BOOL Connect(OVERLAPPED* ov) {
    std::shared_ptr<EventObject> event;
    if (ov->hEvent) {
      event = LookupHandleAs<EventObject>(ov->hEvent);
      if (!event) return FALSE;
    }
    std::lock_guard<std::mutex> lock(Pipes().mutex);
    if (m_connected) {
      SetLastError(ERROR_PIPE_CONNECTED);
      return FALSE;
    }
    if (m_connectOv) {
      SetLastError(ERROR_INVALID_PARAMETER);  // one connect at a time
      return FALSE;
    }
    if (event) event->Reset();
    StoreConnectStatus(ov, STATUS_PENDING);
    m_connectOv = ov;
    m_connectEvent = std::move(event);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }

  size_t Cancel(const OVERLAPPED* ov, bool anyThread) override {
    size_t n = FileObject::Cancel(ov, anyThread);
    std::lock_guard<std::mutex> lock(Pipes().mutex);
    if (m_connectOv && (!ov || ov == m_connectOv)) {
      FinishConnectLocked(STATUS_CANCELLED);
      ++n;
    }
    return n;
  }

  void OnLastHandleClosed() override {
    {
      std::lock_guard<std::mutex> lock(Pipes().mutex);
      auto it = Pipes().pipes.find(m_key);
      if (it != Pipes().pipes.end() && it->second == this) Pipes().pipes.erase(it);
    }
    Cancel(nullptr, true);
  }

 private:
  void FinishConnectLocked(NTSTATUS status) {
    StoreConnectStatus(m_connectOv, status);
    m_connectOv = nullptr;
    if (auto event = std::move(m_connectEvent)) event->Set();
  }

  const std::u16string m_key;
  const DWORD m_direction;
  bool m_connected = false;
  OVERLAPPED* m_connectOv = nullptr;
  std::shared_ptr<EventObject> m_connectEvent;
};

}  // namespace

bool IsNamedPipeName(LPCWSTR name) {
  const std::u16string key = KeyOf(name);
  return key.size() > kPipePrefixLength && key.compare(0, kPipePrefixLength, kPipePrefix) == 0;
}

// The pipe of an OpenSSH-style agent is the Unix socket that SSH_AUTH_SOCK
// names: no variable, no socket there or nobody listening is no agent
// (ERROR_FILE_NOT_FOUND); a listener whose queue is full is busy.
constexpr char16_t kAgentPipe[] = u"\\\\.\\pipe\\openssh-ssh-agent";

HANDLE OpenAgentSocket() {
  const char* path = getenv("SSH_AUTH_SOCK");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (!path || !*path || strlen(path) >= sizeof sa.sun_path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  memcpy(sa.sun_path, path, strlen(path));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    close(fd);
    if (err == EAGAIN) SetLastError(ERROR_PIPE_BUSY);
    else if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK || err == ENOTDIR) SetLastError(ERROR_FILE_NOT_FOUND);
    else SetLastErrorFromErrno(err);
    return nullptr;
  }
  return FileObject::Insert(fd);
}

bool IsAgentPipe(const std::u16string& key) { return key == kAgentPipe; }

bool AgentVariableNamesFile() {
  const char* path = getenv("SSH_AUTH_SOCK");
  struct stat st{};
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

HANDLE OpenNamedPipeClient(LPCWSTR name, DWORD access) {
  if (IsAgentPipe(KeyOf(name))) return OpenAgentSocket();
  std::lock_guard<std::mutex> lock(Pipes().mutex);
  auto it = Pipes().pipes.find(KeyOf(name));
  if (it == Pipes().pipes.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  NamedPipeServer* server = it->second;
  if (server->IsConnectedLocked()) {
    SetLastError(ERROR_PIPE_BUSY);
    return nullptr;
  }
  const DWORD direction = server->Direction();
  const bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
  if ((direction == PIPE_ACCESS_INBOUND && reads) || (direction == PIPE_ACCESS_OUTBOUND && writes) ||
      (!reads && !writes)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int fds[2];  // [0]: the server's, [1]: the client's
  int rc;
  if (direction == PIPE_ACCESS_DUPLEX) {
    rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
  } else {
    int p[2];
    rc = pipe2(p, O_CLOEXEC | O_NONBLOCK);
    // A one-way named pipe joins two threads of this process that pass bulk
    // data (a tunnel and the connection inside it): with the system's 64 KiB
    // the writer waits for the reader every 64 KiB and each side wakes the
    // other for every few blocks. A larger buffer lets both move more per
    // wake-up. Where the system refuses it (a user over the pipe memory
    // limit), the pipe keeps its default size.
    if (rc == 0) fcntl(p[0], F_SETPIPE_SZ, kNamedPipeCapacity);
    if (rc == 0) {
      fds[0] = direction == PIPE_ACCESS_INBOUND ? p[0] : p[1];
      fds[1] = direction == PIPE_ACCESS_INBOUND ? p[1] : p[0];
    }
  }
  if (rc != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  HANDLE client = FileObject::Insert(fds[1]);
  if (!client) {
    close(fds[0]);
    return nullptr;
  }
  server->ConnectLocked(fds[0]);
  return client;
}

}  // namespace plat

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES) {
  const DWORD direction = openMode & PIPE_ACCESS_DUPLEX;
  if (!name || !plat::IsNamedPipeName(name) || direction == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (pipeMode & ~static_cast<DWORD>(PIPE_REJECT_REMOTE_CLIENTS)) {
    SetLastError(ERROR_NOT_SUPPORTED);  // message pipes and non-blocking mode
    return INVALID_HANDLE_VALUE;
  }
  std::u16string key = plat::KeyOf(name);
  auto server = std::make_shared<plat::NamedPipeServer>(key, direction);
  std::lock_guard<std::mutex> lock(plat::Pipes().mutex);
  if (plat::Pipes().pipes.count(key)) {
    SetLastError((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = plat::InsertHandle(server);
  if (!h) return INVALID_HANDLE_VALUE;
  plat::Pipes().pipes.emplace(std::move(key), server.get());
  return h;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto file = plat::LookupHandleAs<plat::FileObject>(pipe);
  if (!file) return FALSE;
  auto* server = dynamic_cast<plat::NamedPipeServer*>(file.get());
  if (!server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!overlapped) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return server->Connect(overlapped);
}

BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) {
  auto file = plat::LookupHandleAs<plat::FileObject>(pipe);
  if (!file) return FALSE;
  auto* server = dynamic_cast<plat::NamedPipeServer*>(file.get());
  if (!server) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!clientProcessId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(plat::Pipes().mutex);
    if (!server->IsConnectedLocked()) {
      SetLastError(ERROR_PIPE_NOT_CONNECTED);
      return FALSE;
    }
  }
  // Client ends are opened by CreateFileW in this process only.
  *clientProcessId = static_cast<ULONG>(getpid());
  return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) {
  if (!name || !plat::IsNamedPipeName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const std::u16string key = plat::KeyOf(name);
  // The agent's socket takes connections whenever its agent runs.
  if (plat::IsAgentPipe(key)) return TRUE;
  const DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? 50 : timeout;
  for (DWORD waited = 0;; waited += 10) {
    {
      std::lock_guard<std::mutex> lock(plat::Pipes().mutex);
      auto it = plat::Pipes().pipes.find(key);
      if (it == plat::Pipes().pipes.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      if (!it->second->IsConnectedLocked()) return TRUE;
    }
    if (limit != NMPWAIT_WAIT_FOREVER && waited >= limit) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    Sleep(10);  // a connected instance frees up only when its server closes
  }
}
