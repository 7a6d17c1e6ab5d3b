// Ensure checks of the fixed-storage library At. They stand apart from the
// base library's own checks: a failed check builds its description in a page
// of its own (never the heap), adds the call stack, and then by strength
// throws, reports and continues, or reports and ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace At {

// The page that holds one failure description (4096 bytes from mmap).
struct EnsureFailDesc {
  EnsureFailDesc* base;
  std::atomic<int64_t> refs;
  uint64_t length;
  char text[4072];
};
static_assert(sizeof(EnsureFailDesc) == 4096);

// A counted reference to a description page; the last holder unmaps it.
class EnsureFailDescRef {
 public:
  EnsureFailDescRef() = default;
  EnsureFailDescRef(const EnsureFailDescRef& x);
  EnsureFailDescRef(EnsureFailDescRef&& x) noexcept : m_efd(x.m_efd) { x.m_efd = nullptr; }
  EnsureFailDescRef& operator=(const EnsureFailDescRef& x);
  ~EnsureFailDescRef();

  // Maps a fresh page; on failure the reference stays null.
  static EnsureFailDescRef Create();

  // Appends; each keeps the text terminated and cuts at the room left. An
  // append to a null reference does nothing.
  void AddText(const char* text);
  void AddText(const char* text, uint64_t n);
  void AddDec(int64_t v);
  void AddHex(uint64_t v);          // "0x" and 8 digits below 2^32, else 16
  void AddErrCode(uint64_t code);   // hexadecimal above 0xFFFF, else decimal

  const char* Text() const;         // "EnsureFailDescRef: m_efd == nullptr" when null
  uint64_t Length() const { return m_efd ? m_efd->length : 0; }
  bool Null() const { return !m_efd; }

 private:
  void Release();
  EnsureFailDesc* m_efd = nullptr;
};

class InternalInconsistency : public std::exception {
 public:
  const char* what() const noexcept override { return "At::InternalInconsistency"; }
};

namespace Internal {

class EnsureFailureException : public InternalInconsistency {
 public:
  explicit EnsureFailureException(EnsureFailDescRef&& d) : m_desc(std::move(d)) {}
  const char* what() const noexcept override { return m_desc.Text(); }
  const EnsureFailDescRef& Desc() const { return m_desc; }

 private:
  EnsureFailDescRef m_desc;
};

}  // namespace Internal

// Strengths of a check.
enum EnsureStrength : int { EnsureReportOnly = 0, EnsureThrowing = 1, EnsureFatal = 2 };

// Appends the call stack, then throws (1), reports and returns (0) or reports
// and ends the process with exit code 0x52534E45 (2). A throwing check that
// fails while an exception is already propagating is fatal.
void ReportEnsureFailure(int strength, EnsureFailDescRef& desc, unsigned skipFrames);

// The check site: "Ensure check failed at \"func\", line N:\r\ncond\r\n".
void EnsureFailed(int strength, const char* func, unsigned line, const char* cond);

// Appends the call stack (module name, "!", offset per frame) to desc.
void AddCallStack(EnsureFailDescRef& desc, unsigned skipFrames);

}  // namespace At

#define AT_ENSURE(strength, cond, func, line)                             \
  do {                                                                    \
    if (!(cond)) ::At::EnsureFailed((strength), (func), (line), #cond);   \
  } while (0)

#define AT_ENSURE_TEXT(strength, cond, text, func, line)                  \
  do {                                                                    \
    if (!(cond)) ::At::EnsureFailed((strength), (func), (line), (text));  \
  } while (0)
