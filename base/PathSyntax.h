// Text-level rules for Windows paths (drive, UNC and \\?\ forms) and for the
// slash paths of the virtual file system.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"
#include "platform/WinTypes.h"

using ncwstring = basic_ncstring<WCHAR>;

// Joins with one separator between the parts (see JoinPath in the .cpp).
ncwstring JoinPath(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b, SeqPtr<WCHAR> separator);
ncwstring JoinSlashPath(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b);
ncwstring JoinWinPath(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b);

// The non-empty pieces between separators, in order.
datavect<SeqPtr<WCHAR>> SplitSeq(SeqPtr<WCHAR> text, SeqPtr<WCHAR> separator);
// The pieces joined one after another by the JoinPath rule.
ncwstring JoinSeq(const datavect<SeqPtr<WCHAR>>& pieces, SeqPtr<WCHAR> separator);

struct WStrPair {
  ncwstring first;
  ncwstring second;

  static WStrPair SplitAtLast(SeqPtr<WCHAR> text, SeqPtr<WCHAR> separator);
  static WStrPair SplitWinPath(SeqPtr<WCHAR> path);
  static WStrPair SplitSlashPath(SeqPtr<WCHAR> path);
};

// The root of a Windows path (X:\, \\server\share, \\?\X:\, \\?\UNC\s\sh);
// the view is advanced past it. Flag bit 0: "/" separates as well.
SeqPtr<WCHAR> TakePathRoot(SeqPtr<WCHAR>& path, uint32_t flags);

// Device names (CON, NUL, COM1...) and names ending in a space or a dot.
bool IsReservedFileName(SeqPtr<WCHAR> name);
bool HasReservedComponent(SeqPtr<WCHAR> path);

// 0: prefix removed (out, when given, holds the result); 3: not a long path.
int StripLongPathPrefix(SeqPtr<WCHAR> path, ncwstring* out);
bool IsLongPath(SeqPtr<WCHAR> path);
ncwstring StripLongPathPrefixCopy(SeqPtr<WCHAR> path);

// 0 or 1: prefix added (1: a bare drive root); 2: out is a copy; 3: the path
// has no root, is a long path already or a device path. Mode 1 always adds,
// mode 2 for a reserved component, mode 3 also above 247 characters.
int MakeLongPath(SeqPtr<WCHAR> path, ncwstring& out, int mode);
ncwstring MakeLongPathCopy(SeqPtr<WCHAR> path, int mode);

// The absolute, normal form ("." and ".." resolved). Throws WinApiError when
// the system is asked for the current directory and fails, and
// ERROR_INVALID_NAME for a path that contains U+0000.
ncwstring FullWinPath(SeqPtr<WCHAR> path);
ncwstring FullWinPathOrSelf(SeqPtr<WCHAR> path);

// The module's file name (GetModuleFileNameT), or an empty string when the
// system cannot tell it.
ncwstring GetModuleFileNameOrEmpty(HMODULE module);

// base joined with path (unless absolute), "." and ".." resolved, always
// starting with "/".
ncwstring NormalizeSlashPath(SeqPtr<WCHAR> base, SeqPtr<WCHAR> path);
