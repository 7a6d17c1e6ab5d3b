/*
 * Turns controller and I/O events into numbered, time-stamped text blocks and writes them to a
 * console, file or pipe. An event method builds its whole text first: Begin adds the prefix and
 * returns its length as the indent for further lines, then Write wraps, converts and sends the
 * result in chunks. The text debugger does not test the level bits itself, so whoever reports an
 * event has to; IoTraceReporter does this once, when it is made. Write errors end in the system
 * log and do not reach the caller.
 */
#include "framework/StrellTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/TextConv.h"
#include "base/WException.h"
#include "base/WrapText.h"
#include "framework/StrellComponent.h"
#include "framework/StrellInPort.h"
#include "framework/StrellOutPort.h"
#include "framework/quanta/EnumTexts.h"
#include "platform/Console.h"
#include "platform/File.h"
#include "platform/Handle.h"
#include "platform/Output.h"
#include "platform/Time.h"

namespace {

constexpr uint64_t kFilePiece = 0x80000;
// 0x8000 bytes of two-byte units, so one console call gets at most 16384 units.
constexpr uint64_t kConsolePieceChars = 0x8000 / sizeof(WCHAR);

// Width is the minimum number of digits: 42 with width 8 gives 00000042. The buffer has room for
// the 20 decimal digits of the largest uint64_t, but not for a radix such as 2 or a width above
// 24.
void AppendNum(ncwstring& out, uint64_t v, unsigned width = 0, unsigned radix = 10) {
  WCHAR buf[24];
  const uint64_t n = NumToWideText(v, buf, radix, width, false);
  out.append(buf, n);
}

void AppendName(ncwstring& out, const StrellComponent* c) {
  if (c) out.append(c->GetName().AsSeq());
}

// Lets a reader follow one quantum through several events. A null pointer is written as 0x and
// sixteen zeros, so callers need no check of their own.
void AppendAddress(ncwstring& out, const Quantum* q) {
  out.append(u"0x");
  AppendNum(out, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(q)), 16, 16);
}

void AppendSpaces(ncwstring& out, uint64_t n) { out.append(n, u' '); }

// The text converted to UTF-8 for the system log.
void ReportToSystemLog(SeqPtr<WCHAR> text) {
  basic_ncstring<char> narrow;
  // Failed trace writes are themselves reported here, so a text that cannot be converted is
  // dropped without a further report.
  if (!Utf16ToUtf8(text, narrow)) return;
  OutputDebugStringA(narrow.c_str());
}

// Hands the text to write() in chunks of at most chunkMax units until all is
// written. A failed or empty write is reported to the system log under the
// name of the call that failed, and the rest of the text is dropped.
template <typename C, typename WriteFn>
void WriteInChunks(const C* p, uint64_t left, uint64_t chunkMax, SeqPtr<WCHAR> call, WriteFn write) {
  while (left) {
    // The minimum is taken in 64 bits before the cast, so a long text is not truncated to a DWORD.
    // With chunkMax 16384, 40000 units go out as 16384, 16384 and 7232.
    const DWORD chunk = static_cast<DWORD>(left < chunkMax ? left : chunkMax);
    DWORD written = 0;
    // A call that succeeds but writes nothing must also stop the loop, since left would not shrink
    // and the loop would not end.
    if (!write(p, chunk, &written) || !written) {
      ncwstring report(WinApiError(call, GetLastError()).GetDescription());
      report.append(u"\r\n");
      ReportToSystemLog(report.AsSeq());
      return;
    }
    // Advances by what was really written, not by chunk, so a partial write continues at the first
    // unit not yet taken.
    p += written;
    left -= written;
  }
}

// A copy in which unpaired surrogates are replaced, so that the text can
// always be converted.
ncwstring WithoutLoneSurrogates(SeqPtr<WCHAR> in) {
  ncwstring out;
  out.reserve(in.size());
  for (uint64_t i = 0; i < in.size(); ++i) {
    const WCHAR c = in[i];
    // A high surrogate is kept only with a low one right after it, and ++i then steps over that
    // second half. D83D DE00 passes unchanged, while D83D before the letter A becomes FFFD and the
    // A is kept. Each replacement is one unit for one, so the length does not change.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(in[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

ncwstring MicrosecondsText(uint64_t us) {
  ncwstring out;
  AppendNum(out, us / 1000000);
  out.push_back(u'.');
  // The fraction needs its leading zeros: 2000042 must give 2.000042, not 2.42.
  AppendNum(out, us % 1000000, 6);
  return out;
}

// The handle is borrowed: nothing in this class closes it, so it must stay open as long as events
// are written.
StrellTextDebugger::StrellTextDebugger(uint32_t level, HANDLE output, uint32_t codePage)
    : StrellDebugger(level), m_handle(output ? output : GetStdHandle(STD_OUTPUT_HANDLE)) {
  m_isConsole = GetFileType(m_handle) == FILE_TYPE_CHAR;
  // The code page matters only for files and pipes, because Write sends console text as UTF-16
  // before it reaches the conversion.
  m_codePage = m_isConsole ? 0 : (codePage ? codePage : CP_UTF8);
}

// Expects an empty text, because the returned size is used as the prefix length, 21 for a line
// number of eight digits. The counter starts at 0 and has no lock, so two threads must not report
// at once.
uint64_t StrellTextDebugger::Begin(ncwstring& text) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = FileTimeToU64(ft);  // 100 ns units
  const uint64_t line = m_lineNumber++;
  text.push_back(u'[');
  AppendNum(text, line, 8);
  text.append(u"] ");
  // The divisors are one minute, one second and one millisecond in 100 ns units. A time 425.093 s
  // past the hour gives 7 minutes, 425 % 60 = 5 seconds and 425093 % 1000 = 93, shown as
  // 07:05.093; the hour is not shown.
  AppendNum(text, (t / 600000000ull) % 60, 2);
  text.push_back(u':');
  AppendNum(text, (t / 10000000ull) % 60, 2);
  text.push_back(u'.');
  AppendNum(text, (t / 10000ull) % 1000, 3);
  text.push_back(u' ');
  return text.size();
}

// Shared by the events that name just a component. The name is inserted as it is, so the
// surrounding texts must bring their own spaces.
void StrellTextDebugger::ComponentEvent(const StrellComponent* c, SeqPtr<WCHAR> before, SeqPtr<WCHAR> after) {
  ncwstring text;
  Begin(text);
  text.append(before);
  AppendName(text, c);
  text.append(after);
  Write(text.AsSeq());
}

void StrellTextDebugger::AppendList(ncwstring& text, uint64_t indent, const ComponentList& list) {
  for (uint64_t i = 0; i < list.size(); ++i) {
    // The break comes before each name, so the list continues the heading above it, ends without
    // an empty line and adds nothing when it is empty.
    text.push_back(u'\n');
    AppendSpaces(text, indent);
    AppendName(text, list[i]);
  }
}

void StrellTextDebugger::ComponentAdded(const StrellComponent* c, ComponentRole role, ComponentCategory category,
                                        OrphanMode mode) {
  ncwstring text;
  Begin(text);
  text.append(u"Component added: ");
  AppendName(text, c);
  text.append(u", role: ");
  text += ComponentRoleToText(static_cast<uint32_t>(role));
  text.append(u", type: ");
  text += ComponentCategoryToText(static_cast<uint32_t>(category));
  text.append(u", mode: ");
  text += OrphanModeToText(static_cast<uint32_t>(mode));
  Write(text.AsSeq());
}

void StrellTextDebugger::ComponentRemoved(const StrellComponent* c) { ComponentEvent(c, u"Component removed: ", {}); }

void StrellTextDebugger::WaitObjectAdded(const StrellComponent* c, const WCHAR* sourceFile, uint32_t sourceLine) {
  ncwstring text;
  Begin(text);
  text.append(u"Component ");
  AppendName(text, c);
  text.append(u" added wait object");
  // File and line are independent: a null or empty file name and a line of 0 are each left out
  // alone.
  if (sourceFile && *sourceFile) {
    text.append(u" in ");
    text.append(SeqPtr<WCHAR>(sourceFile));
  }
  if (sourceLine) {
    text.append(u", line ");
    AppendNum(text, sourceLine);
  }
  Write(text.AsSeq());
}

void StrellTextDebugger::TimerAdded(const StrellComponent* c, uint64_t msToDeadline, TimerType type) {
  ncwstring text;
  Begin(text);
  text.append(u"Component ");
  AppendName(text, c);
  text.append(u" added timer: ");
  AppendNum(text, msToDeadline);
  text.append(u", type: ");
  text += TimerTypeToText(static_cast<uint32_t>(type));
  Write(text.AsSeq());
}

void StrellTextDebugger::ExitChildAdding(const StrellComponent* c) {
  ComponentEvent(c, u"Component ", u" adding exit child");
}
void StrellTextDebugger::ExitParentAdding(const StrellComponent* c) {
  ComponentEvent(c, u"Component ", u" adding exit parent");
}
void StrellTextDebugger::UnlinkWaitPortAdding(const StrellComponent* c) {
  ComponentEvent(c, u"Component ", u" adding unlink wait port");
}
void StrellTextDebugger::HaveWorkSetting(const StrellComponent* c) {
  ComponentEvent(c, u"Component ", u" setting 'have work'");
}
void StrellTextDebugger::NeedFlushSetting(const StrellComponent* c) {
  ComponentEvent(c, u"Component ", u" setting 'need flush'");
}

void StrellTextDebugger::CycleEntered(const ComponentList& components) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Entered controller cycle with components:");
  AppendList(text, p + 2, components);
  Write(text.AsSeq());
}

void StrellTextDebugger::ControllerWaiting(const ComponentList& withWaitObjects, const ComponentList& withTimer,
                                           const ComponentList& blockedPutting) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Controller waiting for components:");
  // The two arrays run in parallel, so a list and its heading must keep the same index.
  const ComponentList* lists[3] = {&withWaitObjects, &withTimer, &blockedPutting};
  const char16_t* heads[3] = {u"With wait objects:", u"With a timer:", u"Blocked in the Putting state:"};
  for (int i = 0; i < 3; ++i) {
    // An empty list loses its heading too. Headings stand at column p and names at p + 2, so with
    // p = 21 the names start at 23.
    if (!lists[i]->size()) continue;
    text.push_back(u'\n');
    AppendSpaces(text, p);
    text.append(heads[i]);
    AppendList(text, p + 2, *lists[i]);
  }
  Write(text.AsSeq());
}

void StrellTextDebugger::ControllerResumed(bool byTimer, uint64_t elapsedUs) {
  ncwstring text;
  Begin(text);
  text.append(u"Controller resumed due to ");
  text.append(byTimer ? u"timer" : u"wait object");
  text.append(u" after ");
  text += MicrosecondsText(elapsedUs);
  Write(text.AsSeq());
}

void StrellTextDebugger::WorkSkippedOutputNotReady(const StrellComponent* c) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Component work skipped: ");
  AppendName(text, c);
  text.push_back(u'\n');
  AppendSpaces(text, p);
  text.append(u"Output not ready");
  Write(text.AsSeq());
}

void StrellTextDebugger::WorkSkippedBlockedPutting(const StrellComponent* c, const RefPtr<Quantum>& msg,
                                                   const InPort* into) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Component work skipped: ");
  AppendName(text, c);
  text.push_back(u'\n');
  AppendSpaces(text, p);
  text.append(u"Blocked at putting message ");
  AppendAddress(text, msg.Get());
  text.append(u" into: ");
  text += InPortDisplayName(into);
  Write(text.AsSeq());
}

void StrellTextDebugger::ComponentWork(const StrellComponent* c) { ComponentEvent(c, u"Component work: ", {}); }

void StrellTextDebugger::MessageDiscarded(const RefPtr<Quantum>& msg, const OutPort* out) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Message ");
  AppendAddress(text, msg.Get());
  text.append(u" discarded by: ");
  text += OutPortDisplayName(out);
  text.push_back(u'\n');
  AppendSpaces(text, p);
  // A null message still gets its line, with a zero address and no dump. The last argument is
  // fixed here, so m_briefSentDumps affects sent messages only.
  if (msg) text += msg->Dump(DumpIndent{static_cast<uint32_t>(p + 2), 2}, true);
  Write(text.AsSeq());
}

void StrellTextDebugger::MessageBlockedInSend(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in,
                                              bool firstTime) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Message ");
  AppendAddress(text, msg.Get());
  if (!firstTime) text.append(u" still");
  text.append(u" blocked in send by: ");
  text += OutPortDisplayName(out);
  text.push_back(u'\n');
  AppendSpaces(text, p);
  text.append(u"To: ");
  text += InPortDisplayName(in);
  Write(text.AsSeq());
}

void StrellTextDebugger::MessageSent(const RefPtr<Quantum>& msg, const OutPort* out, const InPort* in,
                                     SendReason reason) {
  ncwstring text;
  const uint64_t p = Begin(text);
  text.append(u"Message ");
  AppendAddress(text, msg.Get());
  text.append(u" sent by: ");
  text += OutPortDisplayName(out);
  text.push_back(u'\n');
  AppendSpaces(text, p);
  text.append(u"To: ");
  text += InPortDisplayName(in);
  text.append(u" (");
  text += DeliveryReasonToText(static_cast<uint32_t>(reason));
  text.append(u")\n");
  AppendSpaces(text, p);
  // m_briefSentDumps starts at 0, which passes false here unless a subclass changes it.
  if (msg) text += msg->Dump(DumpIndent{static_cast<uint32_t>(p + 2), 2}, m_briefSentDumps != 0);
  Write(text.AsSeq());
}

void StrellTextDebugger::IoEvent(const StrellComponent* c, IoObjectKind kind, uint64_t elapsedUs, IoAction action,
                                 IoPhase phase, uint64_t bytes) {
  ncwstring text;
  Begin(text);
  text += IoObjectKindToText(static_cast<uint32_t>(kind));
  text.append(u" in ");
  AppendName(text, c);
  text.append(u": ");
  text += IoOperationToText(static_cast<uint32_t>(action));
  text.push_back(u' ');
  text += IoStageToText(static_cast<uint32_t>(phase));
  text.append(u", ");
  AppendNum(text, bytes);
  text.append(u" bytes, elapsed: ");
  text += MicrosecondsText(elapsedUs);
  Write(text.AsSeq());
}

void StrellTextDebugger::Write(SeqPtr<WCHAR> text) {
  ncwstring wrapped;
  WrapText(wrapped, text, m_wrapWidth, u"\r\n");
  // The block's own line end is added after wrapping, so the next event starts on a new line.
  wrapped.append(u"\r\n");
  if (m_isConsole) {
    WriteInChunks(wrapped.data(), wrapped.size(), kConsolePieceChars, u"WriteConsoleW()",
                  [this](const WCHAR* p, DWORD chunk, DWORD* written) {
                    return WriteConsoleW(m_handle, p, chunk, written, nullptr);
                  });
    return;
  }
  basic_ncstring<char> bytes;
  // Conversion has three stages: the text as it is, then with lone surrogates replaced, then plain
  // ASCII. The last stage cannot fail, so an event is not lost because of its characters.
  if (!WideToNarrowCp(wrapped.AsSeq(), m_codePage, bytes)) {
    // A text that does not convert still gets written, with replacement
    // characters where it could not be converted.
    const ncwstring clean = WithoutLoneSurrogates(wrapped.AsSeq());
    if (!WideToNarrowCp(clean.AsSeq(), m_codePage, bytes)) {
      bytes.clear();
      // Works unit by unit, so a character outside ASCII becomes one question mark and a surrogate
      // pair becomes two. The clear before it is needed because push_back adds to what is already
      // there.
      for (uint64_t i = 0; i < clean.size(); ++i) bytes.push_back(clean[i] < 0x80 ? char(clean[i]) : '?');
    }
  }
  WriteInChunks(bytes.data(), bytes.size(), kFilePiece, u"WriteFile()",
                [this](const char* p, DWORD chunk, DWORD* written) {
                  return WriteFile(m_handle, p, chunk, written, nullptr);
                });
}

HANDLE CreateTraceFile(SeqPtr<WCHAR> path) {
  basic_ncstring<char> narrow;
  if (!Utf16ToUtf8(path, narrow) || narrow.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Created new: a trace may show names and paths, so only the owner may
  // read it, and an existing file (or a link planted in its place) is
  // never followed or overwritten.
  const int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Only an existing file gets its own code; other causes, such as a missing directory, are
    // reported as access denied.
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = plat::FileObject::Insert(fd);
  // Null becomes INVALID_HANDLE_VALUE so that callers test one failure value; a null handle would
  // make StrellTextDebugger write to standard output.
  return h ? h : INVALID_HANDLE_VALUE;
}

// Without a debugger, or with the level bit for this kind unset, the reporter stays inactive and
// Report returns at once. The component is held by plain pointer and must live until the last
// Report, while the debugger is kept by reference.
IoTraceReporter::IoTraceReporter(const StrellComponent* c, const RefPtr<StrellDebugger>& debugger,
                                 IoObjectKind kind) {
  if (!debugger) return;
  const uint32_t bit = kind == IoObjectKind::Handle ? StrellDebugger::kHandleIo : StrellDebugger::kSocketIo;
  if (!(debugger->GetLevel() & bit)) return;
  m_active = true;
  m_component = c;
  m_debugger = debugger;
  m_kind = kind;
  m_timer.Restart();
}

IoTraceReporter::~IoTraceReporter() { Release(); }

// May be called early and again by the destructor. Clearing m_active keeps a later Report from
// using the pointer that was just reset.
void IoTraceReporter::Release() {
  m_debugger.Reset();
  m_active = false;
}

void IoTraceReporter::Report(IoAction action, IoPhase phase, uint64_t bytes) {
  if (!m_active) return;
  // Reading restarts the timer, so each report covers one step: reports 300 and 500 microseconds
  // after construction show 0.000300 and 0.000200.
  const uint64_t us = m_timer.Elapsed(PerfTimer::Microseconds, PerfTimer::WithRestart);
  m_debugger->IoEvent(m_component, m_kind, us, action, phase, bytes);
}
