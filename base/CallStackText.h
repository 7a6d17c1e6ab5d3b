// The caller's call stack as narrow text for the ensure reports
// (up to 9 frames, module name "!" offset; empty when it cannot be captured).
// Defined with the abort reports (NoCrtAbortMessage).
#pragma once

template <class T>
class basic_ncstring;

basic_ncstring<char> CaptureCallStackText();
