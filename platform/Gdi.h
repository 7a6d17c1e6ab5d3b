// The little of GDI that turns a legacy font height into points. There is
// no screen here: the screen's device context answers the logical 96
// pixels per inch that a screen at 100 % scale has.
#pragma once

#include "platform/WinTypes.h"

typedef struct HDC__* HDC;
typedef struct HWND__* HWND;

#define LOGPIXELSX 88
#define LOGPIXELSY 90

// The screen's device context for a null window; null for any other.
// Each GetDC is matched by one ReleaseDC: a release beyond the DCs handed
// out returns 0.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// Nothing creates a device context here, so there is none to delete: FALSE
// with ERROR_INVALID_HANDLE (the screen's DC is released, not deleted).
BOOL DeleteDC(HDC dc);
// LOGPIXELSX and LOGPIXELSY: 96; any other index: 0.
int GetDeviceCaps(HDC dc, int index);
// number * numerator / denominator rounded to the nearest integer, halves
// away from zero; -1 when the denominator is 0 or the result does not fit
// in 32 bits.
int MulDiv(int number, int numerator, int denominator);
