// Test helpers that stand in for the crash-dump watcher and the trace file:
// they make dump requests and fatal reports visible to a test, either on
// standard error (for death tests, whose child's stderr is matched) or in
// memory.
#pragma once

#include "base/CrashDumpRequest.h"
#include "platform/Output.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace probe {

inline void WriteErr(const char* s) {
  size_t n = std::strlen(s);
  while (n) {
    const ssize_t w = write(2, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

inline void WriteErrDec(unsigned long long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  WriteErr(buf + i);
}

// --- on standard error (death tests) ---------------------------------------
inline void RequestToStderr(DWORD reason, EXCEPTION_POINTERS*, const char*, ULONG_PTR number) {
  WriteErr("[dump request reason=");
  WriteErrDec(reason);
  WriteErr(" number=");
  WriteErrDec(number);
  WriteErr("]\n");
}
inline void StopToStderr(BOOL close) {
  WriteErr("[watcher stop close=");
  WriteErrDec(static_cast<unsigned long long>(close));
  WriteErr("]\n");
}
inline const CrashDumpWatcher kStderrWatcher{&RequestToStderr, &StopToStderr};

inline void FatalReportToStderr(LPCSTR text) {
  WriteErr("[fatal report]");
  WriteErr(text);
  WriteErr("[end of report]\n");
}

// Dump requests, watcher stops and fatal reports all go to stderr.
inline void ReportToStderr() {
  InstallCrashDumpWatcher(&kStderrWatcher);
  SetFatalReportSink(&FatalReportToStderr);
}

// --- in memory ---------------------------------------------------------------
struct Recorded {
  DWORD reason;
  ULONG_PTR number;
  bool hadInfo;
};
inline std::atomic<int> g_recordedCount{0};
inline Recorded g_recorded[32];

inline void RequestToMemory(DWORD reason, EXCEPTION_POINTERS* info, const char*, ULONG_PTR number) {
  const int i = g_recordedCount.fetch_add(1);
  if (i < 32) g_recorded[i] = Recorded{reason, number, info != nullptr};
}
inline void StopIgnored(BOOL) {}
inline const CrashDumpWatcher kMemoryWatcher{&RequestToMemory, &StopIgnored};

// Records dump requests while alive.
class RecordDumps {
 public:
  RecordDumps() : m_previous(InstallCrashDumpWatcher(&kMemoryWatcher)) { g_recordedCount = 0; }
  ~RecordDumps() { InstallCrashDumpWatcher(m_previous); }
  RecordDumps(const RecordDumps&) = delete;
  RecordDumps& operator=(const RecordDumps&) = delete;

  int Count() const { return g_recordedCount.load(); }
  const Recorded& At(int i) const { return g_recorded[i]; }

 private:
  const CrashDumpWatcher* m_previous;
};

// A POSIX extended regular expression that matches the text literally.
inline std::string RegexQuote(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (std::strchr(".[]{}()\\*+?|^$", c)) r += '\\';
    r += c;
  }
  return r;
}

}  // namespace probe
