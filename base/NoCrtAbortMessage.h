// Fatal reports: the texts written just before the process ends on a failed
// fatal ensure check or a structured exception.
//
// A report is formatted into one fixed buffer of 1325 bytes (the first 300
// for the executable's path, the other 1025 for the text), passed to the
// debugger output and then to the fatal-report channel (syslog and, once the
// trace file exists, its sink). Reports never go to the process's standard
// output or standard error: those carry framed messages to the SSH server.
// Message boxes do not exist here, so a report is never shown in one.
//
// Two ways to get the buffer: the heap form (EnsureAbortMessage) takes a heap
// block, the shared-buffer form (structured exceptions) takes one static
// buffer under a process-wide lock, so that reports from several threads come
// out one after the other without touching the heap.
#pragma once

#include "base/NoCopy.h"
#include "platform/WinTypes.h"

#include <cstddef>

constexpr size_t kAbortPathSize = 300;
constexpr size_t kAbortTextSize = 1025;
constexpr size_t kAbortMessageBufferSize = kAbortPathSize + kAbortTextSize;

// 0 at load; the program body sets it to 1 as its first step to say that a
// report must never wait for a user. No report here ever does, as none is
// shown in a message box.
extern BYTE NoAbortMessageBox;

class NoCrtAbortMessage : public NoCopy {
 public:
  virtual ~NoCrtAbortMessage() = default;

  // Formats and emits the report; the heap form unless a class chooses the
  // shared buffer.
  virtual void Write();

  // The caption a message box would carry.
  virtual const char* Caption() const { return ""; }

  // Writes the report text into out (capacity bytes, zero-filled by the
  // caller). exePath is the executable's path.
  virtual void Format(const char* exePath, char* out, size_t capacity) = 0;

 protected:
  NoCrtAbortMessage() = default;

  // The shared-buffer form of Write.
  void WriteSharedBuffer();

  // Fills the path, formats the text and emits it, given a buffer of
  // kAbortMessageBufferSize bytes.
  void Emit(char* buffer);
};

// A failed fatal ensure check.
class EnsureAbortMessage : public NoCrtAbortMessage {
 public:
  EnsureAbortMessage(const char* condition, const char* function, unsigned line)
      : m_condition(condition), m_function(function), m_line(line) {}

  const char* Caption() const override { return "Ensure check failed"; }
  void Format(const char* exePath, char* out, size_t capacity) override;

 private:
  const char* m_condition;
  const char* m_function;
  unsigned m_line;
};

// Writes the fatal report of a failed ensure check.
void ReportEnsureAbort(const char* condition, const char* function, unsigned line);

// A heap block of kAbortMessageBufferSize bytes for a report. When the heap
// has none, asks for a dump (reason 108), stops the watcher and ends the
// process with STATUS_NO_MEMORY. Freed with HeapFree.
void* AllocAbortMessageBuffer();

// Tells the crash-dump watcher to stop when it ends, while armed. The
// process's main function holds one around the program body.
struct WatcherStopGuard : NoCopy {
  explicit WatcherStopGuard(BOOL flag = FALSE, bool armed = true) : m_flag(flag), m_armed(armed) {}
  ~WatcherStopGuard();

  BOOL m_flag;
  bool m_armed;
};
