// The attribute block of SFTP versions 2 to 6 and its translation to and
// from QtSftpAttrs, whose flags always follow the version 6 layout (plus the
// version 3 UIDGID bit). Neither routine throws for bad input: each returns
// false and leaves messages naming the field in the context; an absent text
// that a set flag puts on the wire fails the ensure check of RefPtr::GetRef.
#pragma once

#include <cstdint>

#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "sftp/messages/QtSftpAttrs.h"

// Options of the attribute routines (the caller's per-peer options word; the
// packet codec hands its own on unchanged).
enum SftpAttrsOption : uint32_t {
  // Decoder: a present time of 0 or -1 becomes the current time.
  kSftpAttrsRepairZeroTimes = 0x2,
  // Decoder: a present time within about 26 hours of the epoch becomes the
  // current time (takes precedence over the option above). Encoder: every
  // NAME entry carries a modification time.
  kSftpAttrsRepairEpochTimes = 0x4,
  kSftpAttrsNamesCarryModifyTime = 0x4,
};

// Writes the block of version `version` for a packet of type `packetType`
// (replies, types above 100, always carry permissions). On failure what was
// written before the failing field stays in ctx; the caller drops the packet.
bool EncodeSftpAttrs(EncodeContext& ctx, uint32_t version, uint32_t packetType, const QtSftpAttrs& attrs,
                     uint32_t options);

// Reads one block into a default-constructed record. Counts from the wire
// are checked against the bytes left before anything is read for them.
bool DecodeSftpAttrs(DecodeContext& ctx, uint32_t version, QtSftpAttrs& attrs, uint32_t options);

// The permissions of a record without PERMISSIONS, on the wire and in long
// names: 0770 for directories and 0660 for files until the front end sets
// its configured values (masked to 0xFFF) once at start.
uint32_t SftpDefaultDirPermissions();
uint32_t SftpDefaultFilePermissions();
void SetSftpDefaultPermissions(uint32_t dirPermissions, uint32_t filePermissions);

// The file-type field of versions 2 and 3 (bits 0xF000 of the permissions)
// for a file type, and the file type of such a field (Unknown when none).
uint32_t SftpTypeToModeBits(uint32_t type);
unsigned char SftpModeBitsToType(uint32_t permissions);

// The current time as seconds and nanoseconds since 1970 (false before 1970).
bool SftpCurrentTime(int64_t* seconds, uint32_t* nanoseconds);
