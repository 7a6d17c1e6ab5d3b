// The translations between the wire fields of SFTP versions 2 to 6 and the
// message members, which always hold the version 6 meaning; shared by the
// packet decoder and encoder.
#pragma once

#include <cstdint>

#include "base/basic_ncstring.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtStr.h"

// The attribute bits a STAT, LSTAT or FSTAT of versions 2 and 3 asks for:
// everything their attribute block can carry.
constexpr uint32_t kSftpStatFlagsBelow4 = 0x8000002F;

// OPEN flags of versions 5 and 6 (m_flags of QtSftpOpen).
enum SftpOpenFlag : uint32_t {
  kSftpOpenDispositionMask = 0x7,
  kSftpOpenCreateNew = 0,
  kSftpOpenCreateTruncate = 1,
  kSftpOpenExisting = 2,
  kSftpOpenOrCreate = 3,
  kSftpOpenTruncateExisting = 4,
  kSftpOpenAppendData = 0x8,
  kSftpOpenAppendDataAtomic = 0x10,
  kSftpOpenTextMode = 0x20,
};

// pflags of versions 2 to 4.
enum SftpPflag : uint32_t {
  kSftpPflagRead = 0x01,
  kSftpPflagWrite = 0x02,
  kSftpPflagAppend = 0x04,
  kSftpPflagCreate = 0x08,
  kSftpPflagTruncate = 0x10,
  kSftpPflagExclusive = 0x20,
  kSftpPflagText = 0x40,
};

// pflags (only the low eight bits count) to desired access and flags.
void SftpPflagsToOpen(uint32_t pflags, uint32_t* desiredAccess, uint32_t* flags);
// Desired access and flags to pflags; false when the version cannot carry
// them (text mode below version 4).
bool SftpOpenToPflags(uint32_t version, uint32_t desiredAccess, uint32_t flags, uint32_t* pflags);

// The status code as the version can carry it; kSftpStatusMapNoSuchPath
// writes NoSuchPath as NoSuchFile in every version.
constexpr uint32_t kSftpStatusMapNoSuchPath = 0x2;
uint32_t SftpStatusForVersion(uint32_t version, uint32_t code, uint32_t options);

// The attribute bits of a STAT request as the version can carry them.
uint32_t SftpStatFlagsForVersion(uint32_t version, uint32_t flags);

// The original path with the compose paths appended, a "/" between two parts
// unless the path built so far is empty or ends in one.
ncwstring SftpFoldComposePaths(const QtStr& original, const QtVectS<QtStr>* composePaths);
