/*
 * Carries the process from its entry to its exit code. RunMainGuarded starts the crash-dump
 * watcher, installs the handlers and calls the body it is given. With RunSubsystemProcess as the
 * body, control goes through RunProtected to ProtectedBody, which checks the command line and the
 * pipes, prepares tracing and thread security, runs a KroServer and turns its last quantum into a
 * code. The exceptions RunProtected catches become a final report or a fixed code. g_startup hands
 * start-up facts between these layers and is filled before the server object exists.
 */
#include "server/SubsystemProcess.h"

#include <ctime>
#include <new>

#include "base/CrashDumpRequest.h"
#include "base/Guards.h"
#include "base/NoCrtAbortMessage.h"
#include "base/NoCrtSecDescr.h"
#include "base/NoCrtThreadPool.h"
#include "base/StructuredException.h"
#include "base/ThreadObject.h"
#include "base/WException.h"
#include "framework/StrellTrace.h"
#include "platform/CommandLine.h"
#include "platform/Debugger.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/LocalMem.h"
#include "platform/ModuleLoader.h"
#include "platform/Output.h"
#include "platform/SecurityInfo.h"
#include "platform/Time.h"
#include "server/CrashDumpWatcher.h"
#include "server/KroServer.h"
#include "server/StaticRegistration.h"

namespace {

// The start-up state, written once by the body before any component runs.
struct StartupState {
  // Stays null until the command line and all four pipes have passed their checks, so
  // SubsystemControlPipe() does not hand out a handle that was refused.
  HANDLE controlPipe = nullptr;
  uint32_t traceLevel = 0;
  // Empty while the trace level is 0.
  ncwstring traceFilePath;
  // Why the crash-dump watcher is off, for the trace.
  SeqPtr<WCHAR> watcherOff;
};
// No lock guards it: RunMainGuarded sets watcherOff before it calls the body, and the body writes
// the rest before it builds the server.
StartupState g_startup;

constexpr uint64_t kNumberLimit = 0xFFFFFFFF;

// Letters beyond F give 16 to 35 and any other character gives 36, so one comparison with the base
// rejects both.
unsigned DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return unsigned(c - u'0');
  if (c >= u'A' && c <= u'Z') return unsigned(c - u'A') + 10;
  if (c >= u'a' && c <= u'z') return unsigned(c - u'a') + 10;
  return 36;
}

// Reads base-16 digits at pos. The digit that makes the value reach the
// limit is consumed and the limit returned at once, so what follows it is
// left for the caller to find.
uint64_t ReadHex(SeqPtr<WCHAR> s, uint64_t& pos) {
  uint64_t value = 0;
  while (pos < s.size()) {
    const unsigned d = DigitValue(s[pos]);
    if (d >= 16) break;
    ++pos;
    // Tests before multiplying. After the eight digits of "100000000" the value is 0x10000000,
    // above 0xFFFFFFFF / 16, so the ninth digit gives the limit. "FFFFFFFF" passes here and
    // reaches the limit by the test below.
    if (value > (kNumberLimit - d) / 16) return kNumberLimit;
    value = value * 16 + d;
    if (value >= kNumberLimit) return kNumberLimit;
  }
  return value;
}

WCHAR AsciiLower(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; }

// Digits are gathered lowest first and written out backwards. The width only pads, so 7 at width 3
// gives "007" and a longer value is not cut. The width must not exceed the buffer's 10 places.
void AppendDecimal(ncwstring& out, unsigned value, unsigned width) {
  WCHAR buf[10];
  unsigned n = 0;
  do {
    buf[n++] = WCHAR(u'0' + value % 10);
    value /= 10;
  } while (value && n < 10);
  while (n < width) buf[n++] = u'0';
  while (n) out.push_back(buf[--n]);
}

// The holder of the descriptor that new threads get.
class SecDescrHolder : public NoCrtSecDescr {
 public:
  explicit SecDescrHolder(PSECURITY_DESCRIPTOR sd) : m_sd(sd) {}
  ~SecDescrHolder() override {
    // The last error is kept across the free, so that dropping the final reference does not
    // disturb a caller about to read it.
    const DWORD saved = GetLastError();
    LocalFree(m_sd);
    SetLastError(saved);
  }
  void* GetSecurityDescriptor() const override { return m_sd; }

 private:
  PSECURITY_DESCRIPTOR m_sd;
};

bool IsPipe(HANDLE h) { return GetFileType(h) == FILE_TYPE_PIPE; }

unsigned ProtectedBody();

}  // namespace

HANDLE SubsystemControlPipe() { return g_startup.controlPipe; }

// Works from left to right with pos as the only cursor, and writes to out only when the whole line
// has been accepted. The fixed start is compared with case, the option name without.
bool ParseSubsystemCommandLine(SeqPtr<WCHAR> line, SubsystemCommandLine& out) {
  static constexpr char16_t kStart[] = u"TssSubsys ";
  static constexpr char16_t kOption[] = u"-strelldebug";
  const uint64_t startLen = sizeof(kStart) / sizeof(kStart[0]) - 1;
  const uint64_t optionLen = sizeof(kOption) / sizeof(kOption[0]) - 1;
  if (line.size() < startLen) return false;
  for (uint64_t i = 0; i < startLen; ++i)
    if (line[i] != kStart[i]) return false;
  uint64_t pos = startLen;
  const uint64_t handle = ReadHex(line, pos);
  uint64_t level = 0;
  if (pos < line.size()) {
    if (line[pos] != u' ') return false;
    while (pos < line.size() && line[pos] == u' ') ++pos;
    uint64_t end = pos;
    while (end < line.size() && line[end] != u'=') ++end;
    // Spaces after the handle with no option behind them fail here, since the name found is then
    // empty.
    if (end - pos != optionLen) return false;
    for (uint64_t i = 0; i < optionLen; ++i)
      if (AsciiLower(line[pos + i]) != kOption[i]) return false;
    pos = end;
    // An option without "=" leaves pos at the end of the line and so reads as level 0.
    if (pos < line.size()) ++pos;  // the "="
    level = ReadHex(line, pos);
    if (pos != line.size()) return false;
  }
  // Windows handles carry 32 significant bits, which widen with their sign: 0xFFFFFFF4 becomes
  // 0xFFFFFFFFFFFFFFF4 in a 64-bit process.
  out.controlPipe = reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(handle))));
  out.traceLevel = static_cast<uint32_t>(level);
  return true;
}

UtcStamp CurrentUtcStamp() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // File times count 100-nanosecond units, so 10000000 make a second and 10000 a millisecond. The
  // epoch is taken off first because gmtime_r counts from 1970.
  const ULONGLONG units = FileTimeToU64(ft) - kFileTimeUnixEpoch;
  const time_t seconds = static_cast<time_t>(units / 10000000);
  struct tm t;
  gmtime_r(&seconds, &t);
  return UtcStamp{unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour),
                  unsigned(t.tm_min), unsigned(t.tm_sec), unsigned(units / 10000 % 1000)};
}

// For "C:\Kro\serv.x64.exe" and 5 March 2024, 07:08:09.042, the result is
// "C:\Kro\serv-20240305-070809-042.txt". The search for the dot starts after the last backslash,
// so a dot in a folder name does not cut the path.
ncwstring MakeTraceFilePath(SeqPtr<WCHAR> exe, const UtcStamp& t) {
  uint64_t slash = exe.size();
  for (uint64_t i = exe.size(); i > 0; --i)
    if (exe[i - 1] == u'\\') {
      slash = i - 1;
      break;
    }
  ncwstring path;
  uint64_t nameStart = 0;
  if (slash < exe.size()) {
    path.append(exe.data(), slash);
    nameStart = slash + 1;
  }
  uint64_t nameEnd = nameStart;
  while (nameEnd < exe.size() && exe[nameEnd] != u'.') ++nameEnd;
  path.push_back(u'\\');
  path.append(exe.data() + nameStart, nameEnd - nameStart);
  path.push_back(u'-');
  AppendDecimal(path, t.year, 4);
  AppendDecimal(path, t.month, 2);
  AppendDecimal(path, t.day, 2);
  path.push_back(u'-');
  AppendDecimal(path, t.hour, 2);
  AppendDecimal(path, t.minute, 2);
  AppendDecimal(path, t.second, 2);
  path.push_back(u'-');
  AppendDecimal(path, t.millisecond, 3);
  path.append(u".txt");
  return path;
}

void ReportNotStartedByServer() {
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNotStartedByServerText, sizeof(kNotStartedByServerText) - 1,
                  &written, nullptr);
}

void SetDefaultSecurityDescriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc;
  do {
    rc = GetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT,
                         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, nullptr, nullptr, &sd);
  } while (rc == ERROR_INSUFFICIENT_BUFFER);
  if (rc != ERROR_SUCCESS) throw WinApiError(u"GetSecurityInfo()", rc);
  // The holder takes over the descriptor's memory. The local reference keeps it alive through both
  // hand-overs and is then given up.
  SecDescrHolder* holder = new SecDescrHolder(sd);
  holder->AddRef();
  ThreadObject::SetDefaultSecurity(holder);
  NoCrtThreadPool::SetSecurityDescriptor(holder);
  holder->Release();
}

namespace {

unsigned ProtectedBody() {
  NoAbortMessageBox = 1;

  SubsystemCommandLine cl;
  const WCHAR* line = GetCommandLineW();
  // The line is parsed first because the handle tested next comes from it. One failed test refuses
  // the start before a trace file or server object is made.
  if (!ParseSubsystemCommandLine(SeqPtr<WCHAR>(line), cl) || !IsPipe(cl.controlPipe) ||
      !IsPipe(GetStdHandle(STD_INPUT_HANDLE)) || !IsPipe(GetStdHandle(STD_OUTPUT_HANDLE)) ||
      !IsPipe(GetStdHandle(STD_ERROR_HANDLE))) {
    ReportNotStartedByServer();
    return kExitNotStartedByServer;
  }
  g_startup.controlPipe = cl.controlPipe;
  g_startup.traceLevel = cl.traceLevel;
  if (cl.traceLevel) {
    WCHAR exe[1024];
    // A result equal to the buffer size means the path was cut, so it is treated as no path at
    // all.
    const DWORD n = GetModuleFileNameW(nullptr, exe, 1024);
    SeqPtr<WCHAR> exePath(exe, n > 0 && n < 1024 ? n : 0);
    // The launcher may name the trace folder (KRO_TRACE_DIR, Windows
    // form): an installed program's own folder is not writable.
    ncwstring inFolder;
    WCHAR dir[1024];
    const DWORD d = GetEnvironmentVariableW(u"KRO_TRACE_DIR", dir, 1024);
    if (d > 0 && d < 1024) {
      // Keeps only the file name and puts the named folder before it: "D:\logs\" with
      // "C:\Kro\serv.exe" gives "D:\logs\serv.exe". MakeTraceFilePath then takes its folder from
      // that. exePath points into inFolder from here on, so inFolder must live until the path is
      // made.
      uint64_t nameStart = exePath.size();
      while (nameStart > 0 && exePath[nameStart - 1] != u'\\') --nameStart;
      inFolder.append(dir, d);
      while (!inFolder.empty() && inFolder.back() == u'\\') inFolder.pop_back();
      inFolder.push_back(u'\\');
      inFolder.append(exePath.data() + nameStart, exePath.size() - nameStart);
      exePath = SeqPtr<WCHAR>(inFolder.data(), inFolder.size());
    }
    g_startup.traceFilePath = MakeTraceFilePath(exePath, CurrentUtcStamp());
    if (StaticRegistration* reg = StaticRegistration::Instance()) reg->m_traceFilePath = g_startup.traceFilePath;
  }

  // Comes before the server object is built, because only threads started after this call get the
  // descriptor.
  SetDefaultSecurityDescriptor();

  // The trace file's guard outlives the application object, whose
  // controller writes to it until it is destroyed.
  AutoHandle traceFile;
  OwnPtr<KroServer> app(new KroServer);
  if (cl.traceLevel) {
    // CREATE_NEW refuses a file that already exists, so an earlier trace is not overwritten. The
    // share mode lets others read or delete the file during the run.
    HANDLE h = CreateFileW(g_startup.traceFilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // The failure names the file.
      const DWORD e = GetLastError();
      ncwstring op(u"CreateFile(");
      op.append(g_startup.traceFilePath.c_str(), g_startup.traceFilePath.size());
      op.append(u")");
      throw WinApiError(SeqPtr<WCHAR>(op.data(), op.size()), e);
    }
    traceFile.Reset(h);
    RefPtr<StrellTextDebugger> trace(new StrellTextDebugger(cl.traceLevel, h, 65001));
    // The watcher was started before any trace existed, so its reason for being off is written
    // only now.
    if (g_startup.watcherOff.size()) trace->Write(g_startup.watcherOff);
    app->GetController().AttachDebugger(RefPtr<StrellDebugger>(trace.Get()));
  }

  app->Run();

  // Only a QtError sets the code, through its final report; a run that ends with another quantum
  // gives 0.
  RefPtr<Quantum> last = app->GetErrorInPort().Pop();
  unsigned code = 0;
  if (QtError* e = last.DynCast<QtError>()) code = ReportFinalError(RefPtr<QtError>(e));
  app->GetController().AttachDebugger(RefPtr<StrellDebugger>());
  return code;
}

// How long the process's end waits for threads still winding down (a
// remote mount's connection says goodbye to its server, and is cut off a
// second after being asked to stop).
constexpr uint32_t kFinishingThreadsWaitMs = 5000;

// The inner handlers report what the body throws, and a bad_alloc from the body meets the
// std::exception handler there first. The outer ones catch what escapes from the reporting itself.
// An exception that matches none of them goes on to RunMainGuarded.
unsigned RunProtected() {
  try {
    try {
      return ProtectedBody();
    } catch (const SystemError& e) {
      return ReportFinalException(e);
    } catch (const WException& e) {
      return ReportFinalException(e);
    } catch (const std::exception& e) {
      return ReportFinalException(e);
    }
  } catch (const std::bad_alloc&) {
    return kExitOutOfMemory;
  } catch (const N2WException&) {
    return kExitNarrowToWide;
  }
}

}  // namespace

// The server object and the trace file are already gone when the wait begins, and the wait cannot
// change the code.
unsigned RunSubsystemProcess() {
  const unsigned code = RunProtected();
  // Threads whose owners have let go may still be ending; static objects
  // must not be destroyed under them.
  ThreadObject::WaitForFinishingThreads(kFinishingThreadsWaitMs);
  return code;
}

// The watcher comes first, so it is already running while the handlers are installed. It is
// stopped on both ways out, by return and by exception.
int RunMainGuarded(unsigned (*body)()) {
  SeqPtr<WCHAR> why;
  const bool watcher = StartCrashDumpWatcher(&why);
  if (!watcher) g_startup.watcherOff = why;
  InstallSeTranslator(0);
  SetPureCallHandler(&PureCallHandler);
  std::set_terminate(&TerminateHandler);
  unsigned result;
  try {
    result = body();
  } catch (...) {
    if (watcher) StopCrashDumpWatcher();
    throw;
  }
  // Standard output carries framed messages and there is no console to
  // wait on: an attached debugger hears of the exit code instead.
  if (IsDebuggerPresent()) {
    // The longest text, with a ten-digit code, takes 47 characters with its terminator.
    char text[96];
    wsprintfA(text, "\r\nProgram stopped with exit code %u.\r\n", result);
    OutputDebugStringA(text);
  }
  if (watcher) StopCrashDumpWatcher();
  return static_cast<int>(result);
}
