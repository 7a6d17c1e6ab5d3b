/*
 * Finds a tracer by searching the process's own status text, and lets that answer decide whether a
 * break raises its signal.
 */
#include "platform/Debugger.h"

#include <sys/prctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

BOOL IsDebuggerPresent() {
  // Read without stdio or the heap: this runs on the way to an ensure report.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FALSE;
  char buf[4096];
  ssize_t total = 0;
  // Keeps one byte free for the terminator that strstr needs.
  while (total < static_cast<ssize_t>(sizeof buf) - 1) {
    ssize_t n = read(fd, buf + total, sizeof buf - 1 - total);
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  buf[total] = '\0';
  const char* p = std::strstr(buf, "TracerPid:");
  if (!p) return FALSE;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  // The first digit decides, as the number has no leading zeros: "0" gives FALSE, "4711" TRUE.
  return (*p >= '1' && *p <= '9') ? TRUE : FALSE;
}

void DebugBreak() {
  if (IsDebuggerPresent()) raise(SIGTRAP);
}

namespace plat {
BOOL AllowTracingBy(DWORD processId) {
  return prctl(PR_SET_PTRACER, static_cast<unsigned long>(processId), 0, 0, 0) == 0 ? TRUE : FALSE;
}
}  // namespace plat
