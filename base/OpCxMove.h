// Taking over another collector's messages instead of copying them.
#pragma once

#include "base/OpCx.h"

// The same messages in the same order as to.AddAll(from), taken over from
// `from` instead of copied (`from` keeps none): for a context whose messages
// are about to be dropped, as a nested decode's are, this costs no text
// allocations.
void MoveAllMessages(OpCx& to, OpCx& from);
