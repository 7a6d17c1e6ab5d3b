// One frame of a call stack as text: the module's file name, "!", and "0x"
// with the frame's offset from the module's base in upper-case hexadecimal
// ("KroServer64!0x0001A2B4"). A frame outside every module is "0x" and its
// absolute address; a module whose name cannot be read is named "0x" and its
// base address. Hexadecimal numbers have 8 digits when the value fits 32
// bits, else 16.
//
// Rendering needs no heap, so the structured-exception reports can use it
// with their static buffer.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

template <class T>
class basic_ncstring;

// The module of the previous frame and its rendered name: consecutive frames
// of one module look its name up once.
struct CallStackModuleCache {
  HMODULE module = nullptr;
  bool valid = false;
  size_t nameLen = 0;
  char name[264];
};

// "0x" and the value (8 or 16 digits) into out, which has room for 18
// characters; returns the length. Not terminated.
size_t FormatHexAddress(ULONG_PTR value, char* out);

// Renders the frame into out; returns the entry's length, or 0 when it does
// not fit in capacity (nothing useful is written then). Not terminated.
size_t FormatCallStackEntry(const void* address, CallStackModuleCache& cache, char* out, size_t capacity);

// The text of CaptureCallStackText for the given return addresses: entries
// separated by "\r\n"; with 5 or more entries, 2 entries per line (3 with 7
// or more) joined by ", ". Empty when the text runs out of memory.
basic_ncstring<char> CallStackTextFromFrames(void* const* frames, unsigned count);
