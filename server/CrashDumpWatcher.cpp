#include "server/CrashDumpWatcher.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/basic_ncstring.h"
#include "crypto/FingerprintEncoders.h"
#include "platform/Debugger.h"
#include "platform/FileAttrs.h"
#include "platform/Handle.h"
#include "platform/LastError.h"
#include "platform/Module.h"
#include "platform/ModuleLoader.h"
#include "platform/Mutex.h"
#include "platform/NameOps.h"
#include "platform/Process.h"
#include "platform/ProcessStart.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "platform/Wait.h"

namespace {

enum : LONG { kNotStarted = 0, kStarting = 1, kRunning = 2, kStopped = 3 };

constexpr DWORD kPathChars = 300;
// The folder, its final backslash included, may have at most this many
// characters: the helper's name and a terminator follow in the buffer.
constexpr size_t kLongestFolder = 285;
constexpr size_t kMessageBytes = 500;
constexpr SIZE_T kWatcherStack = 0x10000;

// The watcher's process-wide state. The request fields are written by the
// requesting thread under the request mutex and read by the watcher thread
// between the request event and the done event.
std::atomic<LONG> g_state{kNotStarted};
std::atomic<DWORD> g_requestingThread{0};
DWORD g_reason = 0;
EXCEPTION_POINTERS* g_exceptionPointers = nullptr;
ULONG_PTR g_allocationSize = 0;
char g_message[kMessageBytes + 1] = {};
WCHAR g_helperPath[kPathChars] = {};

// The request event, the done event, the request mutex and the watcher
// thread, in this order.
enum Slot { kRequestEvent, kDoneEvent, kRequestMutex, kThread, kSlots };
std::atomic<HANDLE> g_handles[kSlots] = {};

HANDLE Handle(Slot s) { return g_handles[s].load(std::memory_order_acquire); }

void CloseSlot(Slot s) {
  HANDLE h = g_handles[s].exchange(nullptr, std::memory_order_acq_rel);
  if (h) CloseHandle(h);
}

void CloseAll() {
  for (int s = 0; s < kSlots; ++s) CloseSlot(static_cast<Slot>(s));
}

// Stops the watcher for good; true when it was not stopped before.
bool SwitchOff() { return g_state.exchange(kStopped, std::memory_order_acq_rel) != kStopped; }

// Whether the helper is there: the file itself, or, by the rule of program
// starts, the same name without ".exe"; a folder does not count.
bool HelperExists(const WCHAR* path, size_t length) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES && length > 4) {
    std::u16string bare(path, length - 4);
    attributes = GetFileAttributesW(bare.c_str());
  }
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The helper's full path beside the module of this code; false with *why.
bool FindHelper(const WCHAR** why) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&CrashDumpWatcherThread), &module)) {
    *why = u"Crash-dump watcher is off: the module of the executable was not found.";
    return false;
  }
  const DWORD n = GetModuleFileNameW(module, g_helperPath, kPathChars);
  if (n < 1 || n > kPathChars - 1) {
    *why = u"Crash-dump watcher is off: the path of the executable is too long.";
    return false;
  }
  size_t folder = 0;  // characters up to and including the last backslash
  for (DWORD i = 0; i < n; ++i)
    if (g_helperPath[i] == u'\\') folder = i + 1;
  const std::u16string_view name(kCrashDumpHelperName);
  if (folder == 0 || folder > kLongestFolder) {
    *why = u"Crash-dump watcher is off: the folder of the executable is too long.";
    return false;
  }
  name.copy(g_helperPath + folder, name.size());
  g_helperPath[folder + name.size()] = 0;
  if (!HelperExists(g_helperPath, folder + name.size())) {
    *why = u"Crash-dump watcher is off: the crash-dump helper program TrDump64 is not beside the executable, so "
           u"fatal conditions end the process without a dump.";
    return false;
  }
  return true;
}

std::u16string Decimal(uint64_t v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

std::u16string Hex(uint64_t v) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

// The helper's arguments for the recorded request (its program path takes
// the place of the first word of the command line).
std::vector<std::u16string> HelperArguments(DWORD processId) {
  std::vector<std::u16string> args;
  args.push_back(u"-reason=" + Decimal(g_reason));
  args.push_back(u"-pid=" + Decimal(processId));
  args.push_back(u"-tid=" + Decimal(g_requestingThread.load(std::memory_order_acquire)));
  if (g_exceptionPointers) args.push_back(u"-ep=0x" + Hex(reinterpret_cast<uintptr_t>(g_exceptionPointers)));
  if (g_allocationSize) args.push_back(u"-as=0x" + Hex(g_allocationSize));
  size_t length = 0;
  while (length < kMessageBytes && g_message[length]) ++length;
  if (length) {
    basic_ncstring<WCHAR> text;
    Base64Encode(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(g_message), length), text);
    args.push_back(u"-msg64=" + std::u16string(text.AsSeq().data(), text.AsSeq().size()));
  }
  return args;
}

// Starts the helper for the recorded request and waits until it has ended;
// a helper that cannot start is passed over.
void RunHelper(DWORD processId) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(g_helperPath, HelperArguments(processId), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process))
    return;
  plat::AllowTracingBy(process.dwProcessId);
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  plat::AllowTracingBy(0);
}

void Request(DWORD reason, EXCEPTION_POINTERS* info, const char* text, ULONG_PTR number) {
  if (g_state.load(std::memory_order_acquire) != kRunning) return;
  const HANDLE mutex = Handle(kRequestMutex);
  const DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait == WAIT_ABANDONED) {
    // A requester ended while it was served: the watcher's state is unsure.
    if (SwitchOff()) SetEvent(Handle(kRequestEvent));
    ReleaseMutex(mutex);
    return;
  }
  if (wait != WAIT_OBJECT_0) {
    SwitchOff();
    return;
  }
  const DWORD me = GetCurrentThreadId();
  if (g_state.load(std::memory_order_acquire) != kRunning) {
    ReleaseMutex(mutex);
    return;
  }
  if (g_requestingThread.load(std::memory_order_acquire) == me) {
    // A request made while this thread's own is served (a fault in the
    // wait itself): the watcher gives up rather than wait for itself.
    SwitchOff();
    SetEvent(Handle(kRequestEvent));
    ReleaseMutex(mutex);
    return;
  }
  g_reason = reason;
  g_exceptionPointers = info;
  g_allocationSize = number;
  size_t n = 0;
  for (; text && n < kMessageBytes && text[n]; ++n) g_message[n] = text[n];
  g_message[n] = 0;
  g_requestingThread.store(me, std::memory_order_release);
  if (!ResetEvent(Handle(kDoneEvent)) || !SetEvent(Handle(kRequestEvent))) {
    SwitchOff();
  } else {
    const HANDLE ends[2] = {Handle(kThread), Handle(kDoneEvent)};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) SwitchOff();
  }
  g_requestingThread.store(0, std::memory_order_release);
  ReleaseMutex(mutex);
}

void Stop(BOOL close) {
  const LONG state = g_state.load(std::memory_order_acquire);
  if (state == kNotStarted || state == kStarting) return;
  SwitchOff();
  if (HANDLE request = Handle(kRequestEvent)) SetEvent(request);
  const HANDLE thread = g_handles[kThread].exchange(nullptr, std::memory_order_acq_rel);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  CloseSlot(kRequestEvent);
  CloseSlot(kDoneEvent);
  if (close) CloseSlot(kRequestMutex);
}

const CrashDumpWatcher kWatcher{&Request, &Stop};

}  // namespace

DWORD WINAPI CrashDumpWatcherThread(LPVOID) {
  const DWORD processId = GetCurrentProcessId();
  for (;;) {
    if (WaitForSingleObject(Handle(kRequestEvent), INFINITE) != WAIT_OBJECT_0) return 0;
    if (g_state.load(std::memory_order_acquire) != kRunning) return 0;
    if (!ResetEvent(Handle(kRequestEvent))) return 0;
    RunHelper(processId);
    if (g_reason >= 100 && g_reason <= 199) return 0;
    if (!SetEvent(Handle(kDoneEvent))) return 0;
  }
}

bool StartCrashDumpWatcher(SeqPtr<WCHAR>* why) {
  LONG expected = kNotStarted;
  while (!g_state.compare_exchange_weak(expected, kStarting, std::memory_order_acq_rel)) {
    if (expected == kRunning) {
      if (why) *why = u"Crash-dump watcher runs already.";
      return false;
    }
    if (expected == kStopped) {
      if (why) *why = u"Crash-dump watcher is off: it has been stopped.";
      return false;
    }
    if (expected == kStarting) SwitchToThread();
    expected = kNotStarted;
  }
  g_requestingThread.store(0, std::memory_order_release);
  CloseAll();
  const WCHAR* reason = nullptr;
  if (FindHelper(&reason)) {
    g_handles[kRequestEvent] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_handles[kDoneEvent] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_handles[kRequestMutex] = CreateMutexW(nullptr, FALSE, nullptr);
    // The thread sleeps until the first request or stop, both of which
    // need the state below.
    if (Handle(kRequestEvent) && Handle(kDoneEvent) && Handle(kRequestMutex))
      g_handles[kThread] = CreateThread(nullptr, kWatcherStack, &CrashDumpWatcherThread, nullptr,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (Handle(kThread)) {
      g_state.store(kRunning, std::memory_order_release);
      InstallCrashDumpWatcher(&kWatcher);
      return true;
    }
    reason = u"Crash-dump watcher is off: its events, mutex or thread could not be created.";
  }
  CloseAll();
  g_state.store(kNotStarted, std::memory_order_release);
  if (why) *why = reason;
  return false;
}
