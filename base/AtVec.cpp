/*
 * Implements the byte vector's memory calls, appends and number texts, and the conversion from
 * UTF-16. Appends make room through Grow, which may move the block, and then copy. Enc::Write
 * instead reserves space first and lets a converter fill it directly; Add then takes the bytes
 * really produced, and the destructor wipes the rest.
 */
#include "base/AtVec.h"

#include <cstdio>
#include <cstdlib>

#include "base/AtException.h"
#include "platform/Heap.h"

namespace At {

namespace Mem {

// The block is not zeroed; callers must write bytes before counting them as used.
void* AllocBytes(uint64_t bytes) {
  void* p = HeapAlloc(GetProcessHeap(), 0, bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeBytes(void* p) {
  // The condition is the freeing call itself, and a failure ends the process.
  AT_ENSURE_TEXT(EnsureFatal, HeapFree(GetProcessHeap(), 0, p), "HeapFree(s_processHeap, 0, p)",
                 "At::Mem::Free", 34);
}

}  // namespace Mem

// These throwers are defined here because the vector header only forward-declares the exception
// classes.
void ThrowOutOfFixedStorage() { throw OutOfFixedStorage(); }
void ThrowOutOfBounds() { throw OutOfBounds(); }

Enc::Write::Write(Enc& e, uint64_t inc) : m_enc(&e), m_startLen(e.m_len) {
  AT_ENSURE_TEXT(EnsureThrowing, inc < SIZE_MAX - e.m_len, "inc < SIZE_MAX - m_len",
                 VecNames<unsigned char>::kReserveInc, 190);
  e.Grow(e.m_len + inc);
  m_maxTotalLen = e.m_len + inc;
  // Taken after Grow, which may have moved the block.
  m_basePtr = e.Ptr();
}

Enc::Write::~Write() {
  // Reserved bytes that were not taken may hold a partial result: wipe them.
  if (m_enc->m_len < m_maxTotalLen && m_enc->Cap())
    Wipe(m_enc->m_data + m_enc->m_len, m_enc->Cap() - m_enc->m_len);
}

void Enc::Write::Add(int64_t n) {
  if (n < 0) ThrowOutOfBounds();
  // The vector must not be reallocated while a window is open, since the bytes would have been
  // written to the old block.
  AT_ENSURE(EnsureFatal, m_enc->Ptr() == m_basePtr, "At::Enc::Write::Add", 61);
  AT_ENSURE_TEXT(EnsureFatal, static_cast<uint64_t>(n) <= m_maxTotalLen - m_enc->m_len,
                 "n <= m_maxTotalLen - m_enc->m_len", "At::Enc::Write::Add", 62);
  m_enc->m_len += static_cast<uint64_t>(n);
}

void Enc::Add(const void* ptr, uint64_t count) {
  // Returning first makes a null pointer acceptable for an empty range.
  if (!count) return;
  AT_ENSURE(EnsureThrowing, ptr, "At::Enc::Add", 16);
  AT_ENSURE(EnsureThrowing, count < SIZE_MAX - m_len, "At::Enc::Add", 17);
  // ptr must not point into this vector: growing can wipe and free the old block before the copy
  // below.
  if (m_len + count > Cap()) Grow(m_len + count);
  std::memcpy(m_data + m_len, ptr, count);
  m_len += count;
}

namespace {
constexpr int kMaxAddBytes = 100;
}

void Enc::UInt(uint64_t v) {
  char buf[kMaxAddBytes];
  int n = std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  AT_ENSURE_TEXT(EnsureFatal, n >= 0 && n <= kMaxAddBytes, "t.n <= MaxAddBytes", "At::Enc::UInt", 181);
  Add(buf, static_cast<uint64_t>(n));
}

void Enc::SInt(int64_t v) {
  char buf[kMaxAddBytes];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  AT_ENSURE_TEXT(EnsureFatal, n >= 0 && n <= kMaxAddBytes, "t.n <= MaxAddBytes", "At::Enc::SInt", 194);
  Add(buf, static_cast<uint64_t>(n));
}

void Enc::ErrCode(int64_t v) {
  // Negative values of 32 bits print as their unsigned form: -2147024891 gives "0x80070005".
  // Values from -32768 to 32767 stay decimal, as do those below the 32-bit range, and 32768 gives
  // "0x00008000".
  if (v >= -2147483648LL && v <= -32769) {
    Add("0x", 2);
    UInt(static_cast<uint32_t>(v));
  } else if (v <= 32767) {
    SInt(v);
  } else {
    Add("0x", 2);
    UInt(static_cast<uint64_t>(v));
  }
}

void Enc::Assign(Seq s) {
  // Clearing wipes the old bytes, so s must not view this vector.
  Clear();
  Reserve(s.n);
  Add(s.p, s.n);
}

namespace {

// UTF-8 length and encoding of UTF-16 text; an unpaired surrogate becomes
// U+FFFD as the system's converter does without flags.
template <class Sink>
void Utf16ToUtf8(const char16_t* s, uint64_t n, Sink&& put) {
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is written as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      put(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      put(static_cast<unsigned char>(0xC0 | (c >> 6)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      put(static_cast<unsigned char>(0xE0 | (c >> 12)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      put(static_cast<unsigned char>(0xF0 | (c >> 18)));
      put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace

void FromUtf16(const char16_t* text, int64_t count, Enc& out) {
  if (count == 0) return;
  uint64_t units;
  if (count < 0) {
    units = 0;
    while (text[units]) ++units;
    ++units;  // the terminator is converted and then dropped
  } else {
    units = static_cast<uint64_t>(count);
  }
  uint64_t need = 0;
  // The first pass only counts; the second runs the same conversion, so it writes exactly need
  // bytes.
  Utf16ToUtf8(text, units, [&](unsigned char) { ++need; });
  if (need < 1) throw WinErr<StrErr>("FromUtf16: Error in first call to WideCharToMultiByte", 87);
  if (need + 4 > 0x7FFFFFFF) ThrowOutOfBounds();
  Enc::Write w(out, need + 4);
  unsigned char* dst = w.Ptr();
  uint64_t k = 0;
  Utf16ToUtf8(text, units, [&](unsigned char b) { dst[k++] = b; });
  // For a negative count the converted terminator is one zero byte, left outside the length. A
  // single U+00E9 has 2 units with its terminator and needs 3 bytes, of which 2 are taken.
  w.Add(static_cast<int64_t>(count < 0 ? k - 1 : k));
}

}  // namespace At
