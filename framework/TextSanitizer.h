// Clean-up of text that goes into logs.
//
// SanitizeUntrustedText turns text from untrusted sources (peer names, file
// names, messages of remote parties) into single-line or multi-line text of
// bounded length: control characters and characters unsuitable for a log
// are replaced or dropped, tabs and line breaks follow the rules that the
// flags select.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

enum SanitizeFlags : uint32_t {
  SanReplace = 0x1,             // control characters to U+FFFD; validate characters above U+007F
  SanDropControl = 0x2,         // drop control characters
  SanReplaceControl = 0x4,      // control characters to U+FFFD (a line break: one per character)
  SanDropNonAscii = 0x8,        // drop characters above U+007F
  SanReplaceNonAscii = 0x10,    // characters above U+007F to U+FFFD
  SanDropLineBreaks = 0x20,
  SanKeepLineBreaks = 0x40,
  SanLineBreakToSpaceOnce = 0x100,   // one space unless next to a space
  SanLineBreakToSpace = 0x200,
  SanLineBreaksLimited = 0x400,      // keep, but make one line when there are too many
  SanLineBreakLf = 0x800,
  SanLineBreakCrLf = 0x1000,
  SanDropTabs = 0x2000,
  SanKeepTabs = 0x4000,
  SanTabToSpaceOnce = 0x8000,        // one space unless next to a space
  SanTabToSpace = 0x10000,
  SanTabToStops = 0x20000,           // spaces up to the next multiple of 4 columns
  SanFold = 0x1000000,
  SanTrim = 0x2000000,
};

// The two combinations used for log texts.
constexpr uint32_t kSanitizeSingleLine = 0x2008101;
constexpr uint32_t kSanitizeMultiLine = 0x2020D01;

// The view without leading and trailing tabs, line feeds, carriage returns
// and spaces.
SeqPtr<WCHAR> TrimWhiteSpace(SeqPtr<WCHAR> text);

// Maps digits, compatibility-zone characters and decomposed sequences to
// their standard forms; false (out unchanged) when folding fails.
bool Fold(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> in);

// Replaces out by the cleaned-up text; false only when folding was asked
// for and failed.
bool SanitizeText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> in, uint32_t flags);

// SanitizeText of at most maxChars characters of text; a text that was cut
// or came out too long ends in "...". The output never has more than
// maxChars characters (maxChars must be above 3).
void SanitizeUntrustedText(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text, uint64_t maxChars, uint32_t flags);

// The form every log text from a peer takes: SanitizeUntrustedText with at
// most 1000 characters and kSanitizeSingleLine.
void SanitizeUntrustedTextForLog(basic_ncstring<WCHAR>& out, SeqPtr<WCHAR> text);
