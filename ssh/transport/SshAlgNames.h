// Algorithm names between their wire form ("aes256-gcm@openssh.com") and
// the shorter display form shown to people ("aes256-gcm").
//
// Modes of TranslateAlgName and TranslateAlgList:
//   0  display to wire: the first row whose display name equals the name,
//      ASCII letters compared without case;
//   1  wire to display, rows searched from the top (any mode other than 0
//      and 2 behaves as 1);
//   2  wire to display, rows searched from the bottom.
// "ssh-rsa" has two rows: it shows as "RSA" in mode 1 and as "RSA/sha1" in
// mode 2, and both display names map back to "ssh-rsa".
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "platform/WinTypes.h"

// The translated name, or name itself when no row matches.
SeqPtr<WCHAR> TranslateAlgName(uint32_t mode, SeqPtr<WCHAR> name);

// The list cut at every ",", each piece translated and the pieces joined
// with the same commas; blanks are not trimmed and empty pieces stay empty.
basic_ncstring<WCHAR> TranslateAlgList(uint32_t mode, SeqPtr<WCHAR> list);
