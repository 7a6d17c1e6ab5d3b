// The enumerations and flag sets of the internal file-system protocol and
// the standard texts of the status codes. Values without a name are carried
// unchanged everywhere; nothing here rejects them.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "fsproto/FsEnumNames.h"
#include "platform/WinTypes.h"

// What a request asks for; 3 to 23 are the SFTP packet numbers of the
// operations of the same names.
enum class KroRequestType : uint32_t {
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  FStat = 8,
  SetStat = 9,
  FSetStat = 10,
  OpenDir = 11,
  ReadDir = 12,
  Remove = 13,
  MkDir = 14,
  RmDir = 15,
  RealPath = 16,
  Stat = 17,
  Rename = 18,
  ReadLink = 19,
  Link = 21,
  Block = 22,
  Unblock = 23,
  TextSeek = 1001,
  CheckFileHandle = 2001,
  CheckFileName = 2002,
  SpaceAvail = 2003,
  HomeDir = 2004,
  FileCopy = 2005,
  DataCopy = 2006,
  NativePath = 3001,
  FSync = 4001,
  Statvfs = 4002,
  FStatvfs = 4003,
  // Internal: admitted only where the caller allows internal types.
  PosixPerm = 9001,
  ClientVersion = 9002,
  ChangePassword = 9003,
};

// What a response carries; 101 to 105 are the SFTP reply packet numbers.
enum class KroResponseType : uint32_t {
  Status = 101,
  Handle = 102,
  Data = 103,
  Names = 104,
  Attrs = 105,
  Name = 1101,
  WinPathReply = 1102,
  CheckFileReply = 2101,
  SpaceAvailReply = 2102,
  StatvfsReply = 4101,
  PosixPermReply = 9101,
  ClientVersionReply = 9102,
};

// Outcome of a request: 0 to 31 as in SFTP version 6, 100 internal.
enum class KroStatusCode : uint32_t {
  Ok = 0,
  Eof = 1,
  NoSuchFile = 2,
  PermissionDenied = 3,
  OpUnsuccessful = 4,
  BadMessage = 5,
  NoConnection = 6,
  ConnectionLost = 7,
  OpUnsupported = 8,
  InvalidHandle = 9,
  NoSuchPath = 10,
  FileAlreadyExists = 11,
  WriteProtect = 12,
  NoMedia = 13,
  NoSpaceOnFilesystem = 14,
  QuotaExceeded = 15,
  UnknownPrincipal = 16,
  LockConflict = 17,
  DirNotEmpty = 18,
  NotADirectory = 19,
  InvalidFilename = 20,
  LinkLoop = 21,
  CannotDelete = 22,
  InvalidParameter = 23,
  FileIsADirectory = 24,
  ByteRangeLockConflict = 25,
  ByteRangeLockRefused = 26,
  DeletePending = 27,
  FileCorrupt = 28,
  OwnerInvalid = 29,
  GroupInvalid = 30,
  NoMatchingByteRangeLock = 31,
  ReqPathTypeMismatch = 100,
};

// File types, the SFTP version 6 codes.
enum class KroType : uint32_t {
  Regular = 1,
  Directory = 2,
  Symlink = 3,
  Special = 4,
  Unknown = 5,
  Socket = 6,
  CharDevice = 7,
  BlockDevice = 8,
  Fifo = 9,
};

enum class KroAceType : uint32_t {
  AccessAllowed = 0,
  AccessDenied = 1,
  SystemAudit = 2,
  SystemAlarm = 3,
};

// Event codes of log records: N000 success, N200 failure of an operation.
enum class KroLogCode : uint32_t {
  OtherFailure = 10200,
  InitSuccess = 11000,
  InitFailure = 11200,
  DestroySuccess = 12000,
  DestroyFailure = 12200,
  OpenSuccess = 20000,
  OpenFailure = 20200,
  CloseSuccess = 21000,
  CloseFailure = 21200,
  ReadSuccess = 22000,
  ReadFailure = 22200,
  WriteSuccess = 23000,
  WriteFailure = 23200,
  StatSuccess = 24000,
  StatFailure = 24200,
  SetStatSuccess = 25000,
  SetStatFailure = 25200,
  OpenDirSuccess = 26000,
  OpenDirFailure = 26200,
  ReadDirSuccess = 27000,
  ReadDirFailure = 27200,
  RemoveSuccess = 28000,
  RemoveFailure = 28200,
  MkDirSuccess = 29000,
  MkDirFailure = 29200,
  RmDirSuccess = 30000,
  RmDirFailure = 30200,
  RealPathSuccess = 31000,
  RealPathFailure = 31200,
  RenameSuccess = 32000,
  RenameFailure = 32200,
  ReadLinkSuccess = 33000,
  ReadLinkFailure = 33200,
  LinkSuccess = 34000,
  LinkFailure = 34200,
  BlockSuccess = 35000,
  BlockFailure = 35200,
  UnblockSuccess = 36000,
  UnblockFailure = 36200,
  TextSeekSuccess = 37000,
  TextSeekFailure = 37200,
  CheckFileSuccess = 38000,
  CheckFileFailure = 38200,
  SpaceAvailSuccess = 39000,
  SpaceAvailFailure = 39200,
  HomeDirSuccess = 40000,
  FileCopySuccess = 41000,
  FileCopyFailure = 41200,
  DataCopySuccess = 42000,
  DataCopyFailure = 42200,
  NativePathSuccess = 43000,
  NativePathFailure = 43200,
  FSyncSuccess = 44000,
  FSyncFailure = 44200,
  StatvfsSuccess = 45000,
  StatvfsFailure = 45200,
  TimedFlushSuccess = 46000,
  TimedFlushFailure = 46200,
  TransferFileDone = 90000,
  ListDirDone = 91000,
  SshConnectionFailure = 92200,
  SshConnectionProgress = 92600,
  SshConnectionParams = 93000,
};

// Kind of an item of auxiliary information from the event handler.
enum class KroEvAuxInfo : uint32_t {
  WinApiError = 0,
  AfsError = 1,
  InvalidCreateTimeWarning = 2,
  InvalidModifyTimeWarning = 3,
  FailedAfsSetStatWarning = 4,
  FileSize = 5,
  FileOffset = 6,
};

// One-byte enumerations.
enum class KroProvider : unsigned char {
  DllProvider = 0,
  StrellKroWinProvider = 1,
  StrellKroSftpProvider = 2,
  StrellKroEvProvider = 3,
  StrellKroNullProvider = 4,
  StrellKroVirtualProvider = 5,
};

enum class KroEndedBy : unsigned char {
  Unknown = 0,
  Client = 1,
  Cleanup = 2,
};

// What a request's path must name.
enum class KroReqPathType : unsigned char {
  Any = 0,
  File = 1,
  Directory = 2,
};

// The SFTP version 6 realpath control byte.
enum class KroControlByte : unsigned char {
  NoCheck = 1,
  StatIf = 2,
  StatAlways = 3,
};

// Which member of a native-path request names the object.
enum class KroNativePath : unsigned char {
  FromPath = 0,
  FromHandle = 1,
  FromPathForKroWin = 2,
};

// --- flag sets (plain 32-bit words on the wire and in memory) -------------

namespace KroAttrFlag {
constexpr uint32_t Size = 0x1, UidGid = 0x2, Permissions = 0x4, AccessTime = 0x8, CreateTime = 0x10, ModifyTime = 0x20,
                   Acl = 0x40, OwnerGroup = 0x80, Subseconds = 0x100, Bits = 0x200, AllocSize = 0x400, TextHint = 0x800,
                   MimeType = 0x1000, LinkCount = 0x2000, CTime = 0x8000, Extended = 0x80000000u;
}

namespace KroAttrBit {
constexpr uint32_t ReadOnly = 0x1, System = 0x2, Hidden = 0x4, CaseInsensitive = 0x8, Archive = 0x10, Encrypted = 0x20,
                   Compressed = 0x40, Sparse = 0x80, AppendOnly = 0x100, Immutable = 0x200, Sync = 0x400;
}

namespace KroExtAttrFlag {
constexpr uint32_t IntendedSize = 0x1, NoBuffering = 0x2;
}

namespace KroAclFlag {
constexpr uint32_t ControlIncluded = 0x1, ControlPresent = 0x2, ControlInherited = 0x4, AuditAlarmIncluded = 0x10,
                   AuditAlarmInherited = 0x20;
}

namespace KroAceFlag {
constexpr uint32_t FileInherit = 0x1, DirectoryInherit = 0x2, NoPropagateInherit = 0x4, InheritOnly = 0x8,
                   SuccessfulAccess = 0x10, FailedAccess = 0x20, IdentifierGroup = 0x40, Inherited = 0x1000000;
}

namespace KroAccessFlag {
constexpr uint32_t Read = 0x1, Write = 0x2, Append = 0x4, ReadNamedAttrs = 0x8, WriteNamedAttrs = 0x10, Execute = 0x20,
                   DeleteChild = 0x40, ReadAttrs = 0x80, WriteAttrs = 0x100, Delete = 0x10000, ReadAcl = 0x20000,
                   WriteAcl = 0x40000, WriteOwner = 0x80000, Synchronize = 0x100000, AccessAuditAlarm = 0x1000000;
}

// Open flags: a disposition in the low three bits, single flags above.
namespace KroOpenFlag {
constexpr uint32_t CreateNew = 0, CreateTruncate = 1, OpenExisting = 2, OpenOrCreate = 3, TruncateExisting = 4,
                   AccessDisposition = 0x7, Append = 0x8, AppendAtomic = 0x10, TextMode = 0x20, BlockRead = 0x40,
                   BlockWrite = 0x80, BlockDelete = 0x100, BlockAdvisory = 0x200, NoFollow = 0x400,
                   DeleteOnClose = 0x800, AccessAuditAlarmInfo = 0x1000, AccessBackup = 0x2000, BackupStream = 0x4000,
                   OverrideOwner = 0x8000, BlockDefault = 0x10000000;
}

namespace KroRenameFlag {
constexpr uint32_t Overwrite = 0x1, Atomic = 0x2, Native = 0x4;
}

// --- texts ------------------------------------------------------------------

// The standard English text of a status code ("The file does not exist."),
// or an empty view for a code outside the table.
SeqPtr<WCHAR> KroStatusCodeLookupText(uint32_t code);
// The text a provider sends with a status that has none of its own: the
// code's text, or that of OpUnsuccessful for a code outside the table.
SeqPtr<WCHAR> KroStatusCodeDefaultText(uint32_t code);

// Wire traits (framework/QuantumDecl.h) of the enumerations that fields
// carry: dumps show a value by its name ("KroType.Regular"), or the
// enumeration's name and the number for a value without one.
#define KRO_ENUM_WIRE(E)                                                               \
  struct E##Wire {                                                                     \
    using Type = E;                                                                    \
    static ncwstring Text(E v) { return E##ToText(static_cast<uint32_t>(v)); } \
  };
KRO_ENUM_WIRE(KroRequestType)
KRO_ENUM_WIRE(KroResponseType)
KRO_ENUM_WIRE(KroStatusCode)
KRO_ENUM_WIRE(KroType)
KRO_ENUM_WIRE(KroAceType)
KRO_ENUM_WIRE(KroLogCode)
KRO_ENUM_WIRE(KroEvAuxInfo)
KRO_ENUM_WIRE(KroProvider)
KRO_ENUM_WIRE(KroEndedBy)
KRO_ENUM_WIRE(KroReqPathType)
KRO_ENUM_WIRE(KroControlByte)
KRO_ENUM_WIRE(KroNativePath)
#undef KRO_ENUM_WIRE
