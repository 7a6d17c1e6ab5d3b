#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/CaseMap.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/PathMap.h"
#include "platform/Thread.h"

extern char** environ;

namespace plat {

namespace {

// A started program is waited for and asked for its exit code like a
// thread: the object is a thread object with the program's id.
class ProcessObject : public ThreadObject {
 public:
  explicit ProcessObject(pid_t pid) : m_pid(pid) {}
  const pid_t m_pid;
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE handle) {
  std::shared_ptr<ThreadObject> t = LookupHandleAs<ThreadObject>(handle);
  auto p = std::dynamic_pointer_cast<ProcessObject>(t);
  if (t && !p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

// Strict UTF-16 to UTF-8: false for U+0000 or an unpaired surrogate, which
// no argument or path can carry.
bool ToUtf8Strict(std::u16string_view text, std::string* out) {
  for (WCHAR c : text)
    if (c == 0) return false;
  bool invalid = false;
  const size_t n = Utf16ToUtf8Bytes(text.data(), text.size(), nullptr, &invalid);
  if (invalid) return false;
  out->resize(n);
  Utf16ToUtf8Bytes(text.data(), text.size(), out->data());
  return true;
}

bool EndsWithExe(std::u16string_view path) {
  return path.size() >= 4 && EqualsAsciiNoCase(path.substr(path.size() - 4), std::u16string_view(u".exe"));
}

bool PosixExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// The POSIX file of a program path by the ".exe" rule; 0 or the error.
DWORD ProgramFile(std::u16string_view windowsPath, std::string* posix) {
  for (WCHAR c : windowsPath)
    if (c == 0) return ERROR_INVALID_PARAMETER;
  if (DWORD e = Drives()->ToPosix(windowsPath, posix)) return e;
  if (PosixExists(*posix) || !EndsWithExe(windowsPath)) return 0;
  std::string bare;
  if (Drives()->ToPosix(windowsPath.substr(0, windowsPath.size() - 4), &bare) == 0 && PosixExists(bare))
    *posix = bare;
  return 0;
}

// The descriptor behind a handle that a child may get as a standard stream.
int FdOf(HANDLE handle) {
  std::shared_ptr<FileObject> f = LookupHandleAs<FileObject>(handle);
  return f ? f->Fd() : -1;
}

// The process ends in a watcher thread of its own, which reaps it and
// signals the handle.
void Watch(const std::shared_ptr<ProcessObject>& process) {
  std::thread([process] {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(process->m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    DWORD code = 1;
    if (r == process->m_pid) {
      if (WIFEXITED(status)) code = static_cast<DWORD>(WEXITSTATUS(status));
      else if (WIFSIGNALED(status)) code = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    process->exitCode.store(code, std::memory_order_release);
    process->m_done.Set();
  }).detach();
}

}  // namespace

bool ProgramFileExists(std::u16string_view windowsPath) {
  std::string posix;
  return ProgramFile(windowsPath, &posix) == 0 && PosixExists(posix);
}

}  // namespace plat

BOOL CreateProcessW(LPCWSTR applicationName, const std::vector<std::u16string>& arguments,
                    LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  using namespace plat;
  if (!applicationName || !startupInfo || !processInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((creationFlags & CREATE_NEW_CONSOLE) || environment) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string program;
  if (DWORD e = ProgramFile(applicationName, &program)) {
    SetLastError(e);
    return FALSE;
  }
  std::vector<std::string> args(1, program);
  for (const std::u16string& a : arguments) {
    args.emplace_back();
    if (!ToUtf8Strict(a, &args.back())) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::string directory;
  if (currentDirectory) {
    if (DWORD e = Drives()->ToPosix(currentDirectory, &directory)) {
      SetLastError(e);
      return FALSE;
    }
  }

  // The standard streams: the given handles, else /dev/null.
  int stdFds[3] = {-1, -1, -1};
  const bool useStd = (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  if (useStd) {
    const HANDLE std[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    SIZE_T listed = 0;
    const HANDLE* list = nullptr;
    if (creationFlags & EXTENDED_STARTUPINFO_PRESENT) {
      if (startupInfo->cb < sizeof(STARTUPINFOEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      list = InheritedHandles(reinterpret_cast<STARTUPINFOEXW*>(startupInfo)->lpAttributeList, &listed);
    }
    for (int i = 0; i < 3; ++i) {
      bool inList = !list;
      for (SIZE_T k = 0; list && k < listed; ++k) inList = inList || list[k] == std[i];
      if (!inheritHandles || !inList) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      stdFds[i] = FdOf(std[i]);
      if (stdFds[i] < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};
  // Each source is first copied above the standard range, so that moving
  // one into place cannot overwrite another that is still to be moved, and
  // dup2 onto a descriptor of the same number (which would keep its
  // close-on-exec flag) never happens.
  int rc = 0;
  if (useStd) {
    for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions, stdFds[i], 100 + i);
    for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions, 100 + i, i);
  } else {
    for (int i = 0; i < 3 && rc == 0; ++i)
      rc = posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !directory.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return FALSE;
  }
  // A pipe end here is non-blocking; the program expects its standard
  // streams to block. The flag belongs to the open file description, which
  // the program shares, so the handles given to a program are switched for
  // good: their only use left here is to be closed.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (useStd)
    for (int i = 0; i < 3; ++i) {
      const int flags = fcntl(stdFds[i], F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(stdFds[i], F_SETFL, flags & ~O_NONBLOCK);
    }
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return FALSE;
  }
  auto process = std::make_shared<ProcessObject>(pid);
  Watch(process);
  HANDLE hp = InsertHandle(process);
  HANDLE ht = hp ? InsertHandle(process) : nullptr;
  if (!hp || !ht) {
    if (hp) CloseHandle(hp);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  processInformation->hProcess = hp;
  processInformation->hThread = ht;
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD) {
  if (mask & ~static_cast<DWORD>(HANDLE_FLAG_INHERIT)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return plat::LookupHandle(handle) ? TRUE : FALSE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto p = plat::LookupProcess(process);
  if (!p || !exitCode) {
    if (p) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = p->exitCode.load(std::memory_order_acquire);
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT) {
  auto p = plat::LookupProcess(process);
  if (!p) return FALSE;
  if (!p->m_done.IsSignalled()) kill(p->m_pid, SIGKILL);
  return TRUE;
}
