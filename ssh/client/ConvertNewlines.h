// ConvertNewlines: streaming replacement of one newline byte sequence by
// another (CR LF to LF for text read from a server, LF to CR LF for text
// written to it), block by block, in place.
//
// A sequence split across two blocks is found through the carry, a byte
// vector that the caller owns and keeps between calls (one per direction of
// a stream): the bytes at the end of a block that begin `from` move to the
// carry and are looked at again in front of the next block. At the end of
// a stream the carry holds a partial sequence that never completed; the
// caller writes it out as it is.
//
// Matches are found left to right and do not overlap; a byte that breaks a
// partial match is tried as the start of a new one (x CR CR LF y from CR LF
// to LF gives x CR LF y). So the result does not depend on how the stream
// is split into blocks.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/datavect.h"

// Rewrites data in place and returns the change in its length: the number
// of replacements times (length of to - length of from); the bytes moved to
// the carry are not counted. A carry from the previous call is put in front
// of the data first (and the carry emptied, its bytes zeroed). With an empty
// from or to nothing is replaced and 0 is returned.
int32_t ConvertNewlines(datavect<unsigned char>& data, datavect<unsigned char>& carry, SeqPtr<unsigned char> from,
                        SeqPtr<unsigned char> to);
