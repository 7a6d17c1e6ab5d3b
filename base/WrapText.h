// Word-wrapping of trace text.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// Appends `text` to `out`, folded (compatibility forms, precomposed
// characters, ASCII digits) and cut into lines of at most `width` columns
// (but at least 63), joined by `separator`. Lines break at the last space or
// tab when it lies at most a quarter of the width back (20 characters for
// widths up to 80), else words are cut at the width; CR, LF and CR LF are
// hard breaks. Width 0 only turns line feeds into the separator and drops
// carriage returns. Never fails: text that cannot be folded is replaced by
// "[ERROR - unable to fold text to be wrapped]".
void WrapText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text, uint32_t width, SeqPtr<WCHAR> separator);
