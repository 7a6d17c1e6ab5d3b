#include "platform/Gdi.h"

#include "platform/LastError.h"

#include <atomic>
#include <cstdint>

namespace {
// The one device context there is; its value only has to be non-null.
int g_screen;
// How many times it has been handed out and not released yet: a release
// that matches no GetDC fails, as a second release of a common DC does.
std::atomic<int> g_screenUses{0};

HDC Screen() { return reinterpret_cast<HDC>(&g_screen); }
}  // namespace

HDC GetDC(HWND window) {
  if (window) return nullptr;
  g_screenUses.fetch_add(1, std::memory_order_relaxed);
  return Screen();
}

int ReleaseDC(HWND window, HDC dc) {
  if (window || dc != Screen()) return 0;
  int uses = g_screenUses.load(std::memory_order_relaxed);
  while (uses > 0 && !g_screenUses.compare_exchange_weak(uses, uses - 1, std::memory_order_relaxed)) {
  }
  return uses > 0 ? 1 : 0;
}

BOOL DeleteDC(HDC) {
  // No call here creates a device context; the screen's is released, never
  // deleted.
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

int GetDeviceCaps(HDC dc, int index) {
  if (dc != Screen()) return 0;
  return index == LOGPIXELSX || index == LOGPIXELSY ? 96 : 0;
}

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const int64_t product = static_cast<int64_t>(number) * numerator;
  const bool negative = (product < 0) != (denominator < 0);
  const uint64_t p = product < 0 ? 0 - static_cast<uint64_t>(product) : static_cast<uint64_t>(product);
  const uint64_t d = denominator < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(denominator))
                                     : static_cast<uint64_t>(denominator);
  const uint64_t q = (p + d / 2) / d;
  if (q > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return -1;
  return negative ? static_cast<int>(0 - static_cast<int64_t>(q)) : static_cast<int>(q);
}
