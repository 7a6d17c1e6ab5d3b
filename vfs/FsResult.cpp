/*
 * Passes a result code to the status text lookups, turning empty text into null.
 */
#include "vfs/FsResult.h"

#include "fsproto/KroEnums.h"

const WCHAR* DescribeFsResult(uint32_t code) {
  const SeqPtr<WCHAR> t = KroStatusCodeLookupText(code);
  return t.empty() ? nullptr : t.data();
}

SeqPtr<WCHAR> ResultMessage(uint32_t code) { return KroStatusCodeDefaultText(code); }
