// The long name of a NAME entry in SFTP versions 2 and 3: one line in the
// manner of a Unix directory listing, built from the file name and the
// attribute record:
//
//   drwxr-x---   2     root    wheel     4096 Dec 13 09:05 name
//
// type and permissions, link count (at least 3 columns), owner and group (8
// columns each, or the numeric ids, or "no-user  no-group"), size (at least
// 8 columns), the modification date (12 columns: "Mon dd hh:mm" when recent,
// else "Mon dd  yyyy"), an optional zone offset, then the name. Texts longer
// than their column are written whole.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAttrs.h"

enum SftpLongNameOption : uint32_t {
  // The date column is filled even without a modification time (time 0).
  kSftpLongNameAlwaysDate = 0x4,
  // A record without size shows "       0" instead of eight blanks.
  kSftpLongNameZeroSize = 0x10000,
  // The date is shown in the local time zone instead of UTC.
  kSftpLongNameLocalTime = 0x20000,
  // With kSftpLongNameLocalTime: the zone offset (" +hhmm") follows the date.
  kSftpLongNameZoneOffset = 0x40000,
};

// Builds the line into out (replacing its content) and returns a view of it.
// With OWNERGROUP set both texts must be present.
SeqPtr<WCHAR> FormatSftpLongName(const QtStr& fileName, const QtSftpAttrs& attrs, ncwstring& out,
                                 uint32_t options);

// The same against a given current time (a FILETIME value, 100 ns units
// since 1601 UTC), which decides whether a date is recent.
SeqPtr<WCHAR> FormatSftpLongNameAt(const QtStr& fileName, const QtSftpAttrs& attrs, ncwstring& out,
                                   uint32_t options, uint64_t nowFileTime);
