#include "platform/Gdi.h"

#include <cstdint>

namespace {
// The one device context there is; its value only has to be non-null.
int g_screen;
}  // namespace

HDC GetDC(HWND window) { return window ? nullptr : reinterpret_cast<HDC>(&g_screen); }

int ReleaseDC(HWND, HDC dc) { return dc == reinterpret_cast<HDC>(&g_screen) ? 1 : 0; }

int GetDeviceCaps(HDC dc, int index) {
  if (dc != reinterpret_cast<HDC>(&g_screen)) return 0;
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
