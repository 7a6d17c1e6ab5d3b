// The text trace of the component framework.
//
// StrellDebugger is the interface through which the controller and the I/O
// components report what they do: one operation per event, each enabled by
// a bit of the level. StrellTextDebugger writes one time-stamped text block
// per event to a console, a file or a pipe:
//
//   [00000042] 07:05.093 Component added: reader, role: ...
//
// the line number of the event (at least 8 digits), the UTC minute, second
// and millisecond, and the event's text; continuation lines are indented
// under the text. IoTraceReporter is what a handle or socket component
// keeps while it runs to report its I/O steps.
#pragma once

#include <cstdint>

#include "base/PerfTimer.h"
#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "framework/Quantum.h"
#include "framework/StrellComponentEnums.h"
#include "platform/WinTypes.h"

class StrellComponent;
class InPort;
class OutPort;

enum class IoObjectKind : uint32_t { Socket = 1, Handle = 2 };
enum class IoAction : uint32_t { DataRecv = 1, DataSend = 2, EofRecv = 3, EofSend = 4 };
enum class IoPhase : uint32_t { Started = 1, Done = 2, TimedOut = 3 };
enum class SendReason : uint32_t { Regular = 0, ForcedByDeadlock = 1, ForcedByComponentExit = 2 };

class StrellDebugger : public virtual RefCountable {
 public:
  enum Level : uint32_t {
    kComponentAdded = 0x0001,
    kComponentRemoved = 0x0002,
    kWorkSkipped = 0x0004,
    kComponentSettings = 0x0008,
    kCycleEntered = 0x0010,
    kControllerWaiting = 0x0020,
    kControllerResumed = 0x0040,
    kComponentWork = 0x0080,
    kMessageDiscarded = 0x0100,
    kMessageBlockedInSend = 0x0200,
    kMessageSent = 0x0400,
    kSocketIo = 0x0800,
    kHandleIo = 0x1000,
  };

  explicit StrellDebugger(uint32_t level) : m_level(level) {}
  uint32_t GetLevel() const { return m_level; }

  using ComponentList = datavect<const StrellComponent*>;

  virtual void ComponentAdded(const StrellComponent* c, ComponentRole role, ComponentCategory category,
                              OrphanMode mode) = 0;
  virtual void ComponentRemoved(const StrellComponent* c) = 0;
  virtual void WaitObjectAdded(const StrellComponent* c, const WCHAR* sourceFile, uint32_t sourceLine) = 0;
  virtual void TimerAdded(const StrellComponent* c, uint64_t msToDeadline, TimerType type) = 0;
  virtual void ExitChildAdding(const StrellComponent* c) = 0;
  virtual void ExitParentAdding(const StrellComponent* c) = 0;
  virtual void UnlinkWaitPortAdding(const StrellComponent* c) = 0;
  virtual void HaveWorkSetting(const StrellComponent* c) = 0;
  virtual void NeedFlushSetting(const StrellComponent* c) = 0;
  virtual void CycleEntered(const ComponentList& components) = 0;
  virtual void ControllerWaiting(const ComponentList& withWaitObjects, const ComponentList& withTimer,
                                 const ComponentList& blockedPutting) = 0;
  virtual void ControllerResumed(bool byTimer, uint64_t elapsedUs) = 0;
  virtual void WorkSkippedOutputNotReady(const StrellComponent* c) = 0;
  virtual void WorkSkippedBlockedPutting(const StrellComponent* c, const RefPtr<Quantum>& msg,
                                         const InPort* into) = 0;
  virtual void ComponentWork(const StrellComponent* c) = 0;
  virtual void MessageDiscarded(const RefPtr<Quantum>& msg, const OutPort* out) = 0;
  virtual void MessageBlockedInSend(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in,
                                    bool firstTime) = 0;
  virtual void MessageSent(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in, SendReason reason) = 0;
  virtual void IoEvent(const StrellComponent* c, IoObjectKind kind, uint64_t elapsedUs, IoAction action,
                       IoPhase phase, uint64_t bytes) = 0;

 protected:
  const uint32_t m_level;
};

class StrellTextDebugger : public virtual StrellDebugger {
 public:
  // A null handle writes to the process's standard output; codePage 0
  // means UTF-8 (a console is always written in UTF-16).
  StrellTextDebugger(uint32_t level, HANDLE output, uint32_t codePage);

  void ComponentAdded(const StrellComponent* c, ComponentRole role, ComponentCategory category,
                      OrphanMode mode) override;
  void ComponentRemoved(const StrellComponent* c) override;
  void WaitObjectAdded(const StrellComponent* c, const WCHAR* sourceFile, uint32_t sourceLine) override;
  void TimerAdded(const StrellComponent* c, uint64_t msToDeadline, TimerType type) override;
  void ExitChildAdding(const StrellComponent* c) override;
  void ExitParentAdding(const StrellComponent* c) override;
  void UnlinkWaitPortAdding(const StrellComponent* c) override;
  void HaveWorkSetting(const StrellComponent* c) override;
  void NeedFlushSetting(const StrellComponent* c) override;
  void CycleEntered(const ComponentList& components) override;
  void ControllerWaiting(const ComponentList& withWaitObjects, const ComponentList& withTimer,
                         const ComponentList& blockedPutting) override;
  void ControllerResumed(bool byTimer, uint64_t elapsedUs) override;
  void WorkSkippedOutputNotReady(const StrellComponent* c) override;
  void WorkSkippedBlockedPutting(const StrellComponent* c, const RefPtr<Quantum>& msg, const InPort* into) override;
  void ComponentWork(const StrellComponent* c) override;
  void MessageDiscarded(const RefPtr<Quantum>& msg, const OutPort* out) override;
  void MessageBlockedInSend(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in,
                            bool firstTime) override;
  void MessageSent(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in, SendReason reason) override;
  void IoEvent(const StrellComponent* c, IoObjectKind kind, uint64_t elapsedUs, IoAction action, IoPhase phase,
               uint64_t bytes) override;

  // Writes the text of one event: lines joined by CR LF, converted to the
  // output's code page. A failed write is reported to the system log and
  // otherwise ignored; the trace never ends a component.
  void Write(SeqPtr<WCHAR> text);

  uint64_t LineNumber() const { return m_lineNumber; }

 protected:
  // Starts an event: the prefix with the next line number and the time.
  // Returns the prefix length (the indentation of continuation lines).
  uint64_t Begin(ncwstring& text);
  void ComponentEvent(const StrellComponent* c, SeqPtr<WCHAR> before, SeqPtr<WCHAR> after);
  void AppendList(ncwstring& text, uint64_t indent, const ComponentList& list);

  HANDLE m_handle;
  uint32_t m_codePage;
  uint32_t m_wrapWidth = 0xFFFFFFFF;
  int32_t m_briefSentDumps = 0;
  bool m_isConsole;
  uint64_t m_lineNumber = 0;
};

// Creates the trace file: a new file (an existing one is not overwritten)
// that only the process's user may read and write. Returns the handle, or
// INVALID_HANDLE_VALUE with the last error set.
HANDLE CreateTraceFile(SeqPtr<WCHAR> path);

class IoTraceReporter {
 public:
  IoTraceReporter(const StrellComponent* c, const RefPtr<StrellDebugger>& debugger, IoObjectKind kind);
  ~IoTraceReporter();
  IoTraceReporter(const IoTraceReporter&) = delete;
  IoTraceReporter& operator=(const IoTraceReporter&) = delete;

  bool IsActive() const { return m_active; }
  // Reports one step with the time since the previous report.
  void Report(IoAction action, IoPhase phase, uint64_t bytes);
  void Release();

 private:
  bool m_active = false;
  const StrellComponent* m_component = nullptr;
  RefPtr<StrellDebugger> m_debugger;
  IoObjectKind m_kind = IoObjectKind::Handle;
  PerfTimer m_timer;
};

// The text of an elapsed time in microseconds: seconds and six decimals.
ncwstring MicrosecondsText(uint64_t us);
