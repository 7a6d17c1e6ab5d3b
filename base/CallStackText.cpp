/*
 * Captures the current call stack and renders it as narrow text. CaptureCallStackText drops its
 * leading frames and passes the rest to CallStackTextFromFrames, which formats them one by one and
 * joins them into lines. A module cache travels along the loop, so neighbouring frames of one
 * module share a name lookup. Single entries are built in stack buffers; the joined string is what
 * can run out of memory.
 */
#include "base/CallStackText.h"

#include "base/CallStackEntry.h"
#include "base/basic_ncstring.h"
#include "platform/Module.h"

#include <execinfo.h>

#include <cstring>
#include <new>

namespace {
// Frames of the capture itself and of the ensure check that asks for it.
constexpr int kSkippedFrames = 2;
constexpr int kCapturedFrames = 9;
// Must not exceed the size of the cache's name field, because the copy into that field has no
// other bound.
constexpr size_t kModulePathBuffer = 264;
}  // namespace

size_t FormatHexAddress(ULONG_PTR value, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  const int digits = value <= 0xFFFFFFFFULL ? 8 : 16;
  out[0] = '0';
  out[1] = 'x';
  // Takes the highest digit first: with 8 digits the shift runs from 28 down to 0, so 0x1A2B4
  // becomes "0x0001A2B4".
  for (int i = 0; i < digits; ++i) out[2 + i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
  return 2 + static_cast<size_t>(digits);
}

size_t FormatCallStackEntry(const void* address, CallStackModuleCache& cache, char* out, size_t capacity) {
  HMODULE module = nullptr;
  // The module's reference count is left unchanged, so there is no handle to release.
  const bool found = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCWSTR>(address), &module) != FALSE &&
                     module;
  // Room for the longest cached name, the "!" and an 18-character number.
  char entry[sizeof cache.name + 1 + 18];
  size_t len = 0;
  ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(address);
  if (found) {
    if (!cache.valid || cache.module != module) {
      cache.module = module;
      cache.valid = true;
      char path[kModulePathBuffer];
      const DWORD n = GetModuleFileNameA(module, path, kModulePathBuffer);
      const char* name = nullptr;
      size_t nameLen = 0;
      // A result equal to the buffer size means a truncated path, which is treated like an
      // unreadable one.
      if (n >= 1 && n < kModulePathBuffer) {
        const char* slash = std::strrchr(path, '/');
        name = slash ? slash + 1 : path;
        nameLen = std::strlen(name);
      }
      if (nameLen) {
        std::memcpy(cache.name, name, nameLen);
        cache.nameLen = nameLen;
      } else {
        cache.nameLen = FormatHexAddress(reinterpret_cast<ULONG_PTR>(module), cache.name);
      }
    }
    std::memcpy(entry, cache.name, cache.nameLen);
    len = cache.nameLen;
    entry[len++] = '!';
    offset -= reinterpret_cast<ULONG_PTR>(module);
  }
  len += FormatHexAddress(offset, entry + len);
  // out is untouched when the entry does not fit, though the cache may already hold the new
  // module.
  if (len > capacity) return 0;
  std::memcpy(out, entry, len);
  return len;
}

basic_ncstring<char> CallStackTextFromFrames(void* const* frames, unsigned count) {
  basic_ncstring<char> text;
  if (count == 0) return text;
  const unsigned separators = count - 1;
  // Seven entries have 6 separators and form lines of 3, 3 and 1; five have 4 and form lines of 2,
  // 2 and 1.
  const unsigned perLine = separators > 5 ? 3 : separators > 3 ? 2 : 1;
  CallStackModuleCache cache;
  char entry[sizeof cache.name + 1 + 18];
  try {
    for (unsigned i = 0; i < count; ++i) {
      if (i) text.append(i % perLine == 0 ? "\r\n" : ", ");
      const size_t len = FormatCallStackEntry(frames[i], cache, entry, sizeof entry);
      text.append(entry, len);
    }
  } catch (const std::bad_alloc&) {
    return basic_ncstring<char>();
  }
  // An allocation failure may also show as this flag instead of an exception; both ways give an
  // empty text, not a partial one.
  if (text.alloc_fail()) return basic_ncstring<char>();
  return text;
}

basic_ncstring<char> CaptureCallStackText() {
  void* frames[kSkippedFrames + kCapturedFrames];
  const int n = backtrace(frames, kSkippedFrames + kCapturedFrames);
  // Ensures that the subtraction below is positive before it becomes unsigned.
  if (n <= kSkippedFrames) return basic_ncstring<char>();
  return CallStackTextFromFrames(frames + kSkippedFrames, static_cast<unsigned>(n - kSkippedFrames));
}
