/*
 * Turns a failed check into a text and then acts on its strength. EnsureFailed writes the check
 * site into a counted page and passes it to ReportEnsureFailure, which appends the stack through
 * AddCallStack and DescribeFrame. The page then either moves into a thrown exception or goes to
 * the system log, after which the call returns or the process ends. When no page can be mapped,
 * the appends do nothing but the strength still takes effect, with Text supplying a fixed
 * sentence.
 */
#include "base/AtEnsure.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace At {

EnsureFailDescRef EnsureFailDescRef::Create() {
  EnsureFailDescRef r;
  void* p = mmap(nullptr, sizeof(EnsureFailDesc), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return r;
  auto* d = static_cast<EnsureFailDesc*>(p);
  d->base = d;
  // The mapping is raw memory, so the counter is constructed in place; it starts at 1 for the
  // reference returned here.
  new (&d->refs) std::atomic<int64_t>(1);
  d->length = 0;
  d->text[0] = 0;
  r.m_efd = d;
  return r;
}

EnsureFailDescRef::EnsureFailDescRef(const EnsureFailDescRef& x) : m_efd(x.m_efd) {
  if (m_efd) m_efd->refs.fetch_add(1);
}

EnsureFailDescRef& EnsureFailDescRef::operator=(const EnsureFailDescRef& x) {
  if (x.m_efd) x.m_efd->refs.fetch_add(1);
  Release();
  m_efd = x.m_efd;
  return *this;
}

EnsureFailDescRef::~EnsureFailDescRef() { Release(); }

void EnsureFailDescRef::Release() {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder.
  if (m_efd && m_efd->refs.fetch_sub(1) == 1) munmap(m_efd->base, sizeof(EnsureFailDesc));
  m_efd = nullptr;
}

void EnsureFailDescRef::AddText(const char* text, uint64_t n) {
  if (!m_efd || !text) return;
  // One byte stays reserved for the terminator, so length never passes 4071. At length 4070 the
  // room is 1: a longer text is cut to one byte and the terminator lands in text[4071].
  uint64_t room = sizeof(m_efd->text) - 1 - m_efd->length;
  if (n > room) n = room;
  std::memcpy(m_efd->text + m_efd->length, text, n);
  m_efd->length += n;
  m_efd->text[m_efd->length] = 0;
}

void EnsureFailDescRef::AddText(const char* text) { AddText(text, text ? std::strlen(text) : 0); }

void EnsureFailDescRef::AddDec(int64_t v) {
  // An int64_t needs at most 20 characters, so the count from snprintf is the number of characters
  // really in buf.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  AddText(buf, static_cast<uint64_t>(n));
}

void EnsureFailDescRef::AddHex(uint64_t v) {
  char buf[32];
  int n = v < (uint64_t(1) << 32)
              ? std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v))
              : std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  AddText(buf, static_cast<uint64_t>(n));
}

void EnsureFailDescRef::AddErrCode(uint64_t code) {
  // 65535 is written as "65535", 65536 as "0x00010000".
  if (code > 0xFFFF)
    AddHex(code);
  else
    AddDec(static_cast<int64_t>(code));
}

const char* EnsureFailDescRef::Text() const {
  return m_efd ? m_efd->text : "EnsureFailDescRef: m_efd == nullptr";
}

namespace {

// Frame description is serialised; the describer caches the last module.
std::mutex g_frameLock;

void DescribeFrame(EnsureFailDescRef& desc, void* addr, const void*& cachedBase,
                   const char*& cachedName) {
  Dl_info info{};
  // An address outside the loaded modules gets its absolute value instead of an offset, and the
  // cached module stays valid for the next frame.
  if (!dladdr(addr, &info) || !info.dli_fbase) {
    desc.AddText("At::Internal::ModuleInfo::InitFromAddress: Error in dladdr\r\n");
    desc.AddText("?noModuleInfo!");
    desc.AddErrCode(reinterpret_cast<uint64_t>(addr));
    desc.AddText("\r\n");
    return;
  }
  // cachedBase starts null and dli_fbase is not null here, so the first resolved frame sets the
  // name.
  if (info.dli_fbase != cachedBase) {
    cachedBase = info.dli_fbase;
    const char* name = info.dli_fname;
    if (!name || !*name) {
      desc.AddText("At::Internal::StackFrameDescriber::AddStackFrameDesc: Error in GetModuleFileName: ");
      desc.AddErrCode(0);
      desc.AddText(", module base: ");
      desc.AddHex(reinterpret_cast<uint64_t>(cachedBase));
      desc.AddText("\r\n");
      cachedName = "?no-module-name";
    } else {
      const char* slash = std::strrchr(name, '/');
      // This points into the loader's own string, not into info, so it outlives this call and can
      // serve the next frame.
      cachedName = slash ? slash + 1 : name;
    }
  }
  desc.AddText(cachedName);
  desc.AddText("!");
  desc.AddHex(reinterpret_cast<uint64_t>(addr) - reinterpret_cast<uint64_t>(cachedBase));
  desc.AddText("\r\n");
}

// The report goes to the system log: the process's standard handles carry
// nothing but framed messages.
void Report(const EnsureFailDescRef& desc) {
  // The text is passed as an argument because a condition in it may contain a percent sign.
  syslog(LOG_ERR, "%s", desc.Text());
}

}  // namespace

void AddCallStack(EnsureFailDescRef& desc, unsigned skipFrames) {
  // Keeps skip + want within the 64 entries of frames. Up to a skip of 47, 15 frames are wanted;
  // beyond that the sum stays at 62, so a skip of 57 still leaves 5.
  unsigned skip = skipFrames > 57 ? 57 : skipFrames;
  unsigned want = skip > 47 ? 62 - skip : 15;
  void* frames[64];
  int got = backtrace(frames, static_cast<int>(skip + want));
  if (got <= 0) {
    desc.AddText("CaptureStackBackTrace returned no frames\r\n");
    return;
  }
  if (static_cast<unsigned>(got) <= skip) {
    desc.AddText("CaptureStackBackTrace returned no frames\r\n");
    return;
  }
  std::lock_guard<std::mutex> lock(g_frameLock);
  const void* cachedBase = nullptr;
  const char* cachedName = "";
  for (int i = static_cast<int>(skip); i < got; ++i) DescribeFrame(desc, frames[i], cachedBase, cachedName);
}

void ReportEnsureFailure(int strength, EnsureFailDescRef& desc, unsigned skipFrames) {
  // A throwing check during unwinding cannot throw: it becomes fatal.
  if (strength == EnsureThrowing && std::uncaught_exceptions() > 0) strength = EnsureFatal;
  // The 2 stands for the frames of AddCallStack and this function, so the listing starts at the
  // caller when neither is inlined.
  AddCallStack(desc, skipFrames + 2);
  // The exception takes over the page and desc is null afterwards. Nothing is logged on this path;
  // the text is available from what().
  if (strength == EnsureThrowing) throw Internal::EnsureFailureException(std::move(desc));
  Report(desc);
  // A strength other than 0 or 1 also passes this point and ends the process.
  if (strength == EnsureReportOnly) return;
  // Fatal: the report is written; end at once without running exit
  // handlers. Linux keeps the low 8 bits of the code (0x45).
  _exit(0x52534E45);
}

void EnsureFailed(int strength, const char* func, unsigned line, const char* cond) {
  EnsureFailDescRef d = EnsureFailDescRef::Create();
  d.AddText("Ensure check failed at \"");
  d.AddText(func);
  d.AddText("\", line ");
  d.AddDec(line);
  d.AddText(":\r\n");
  d.AddText(cond);
  d.AddText("\r\n");
  ReportEnsureFailure(strength, d, 0);
}

}  // namespace At
