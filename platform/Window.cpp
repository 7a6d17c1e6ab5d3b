/*
 * Answers a window search without reading either name, so both may be null.
 */
#include "platform/Window.h"

HWND FindWindowW(LPCWSTR, LPCWSTR) { return nullptr; }
