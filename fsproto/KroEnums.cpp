#include "fsproto/KroEnums.h"

namespace {

// One named value of a sparse enumeration.
struct Named {
  uint32_t value;
  const WCHAR* name;
};

template <size_t N>
SeqPtr<WCHAR> Find(const Named (&table)[N], uint32_t v) {
  for (const Named& e : table)
    if (e.value == v) return SeqPtr<WCHAR>(e.name);
  return SeqPtr<WCHAR>();
}

// The enumeration's name and a full stop, then the value's name or number.
template <size_t N>
ncwstring ToText(const Named (&table)[N], SeqPtr<WCHAR> prefix, uint32_t v) {
  ncwstring out(prefix);
  const SeqPtr<WCHAR> name = Find(table, v);
  if (name.empty())
    out += ncwstring::FromNumber(v);
  else
    out += name;
  return out;
}

const Named kKroRequestType[] = {
    {3, u"Open"},
    {4, u"Close"},
    {5, u"Read"},
    {6, u"Write"},
    {8, u"FStat"},
    {9, u"SetStat"},
    {10, u"FSetStat"},
    {11, u"OpenDir"},
    {12, u"ReadDir"},
    {13, u"Remove"},
    {14, u"MkDir"},
    {15, u"RmDir"},
    {16, u"RealPath"},
    {17, u"Stat"},
    {18, u"Rename"},
    {19, u"ReadLink"},
    {21, u"Link"},
    {22, u"Block"},
    {23, u"Unblock"},
    {1001, u"TextSeek"},
    {2001, u"CheckFileHandle"},
    {2002, u"CheckFileName"},
    {2003, u"SpaceAvail"},
    {2004, u"HomeDir"},
    {2005, u"FileCopy"},
    {2006, u"DataCopy"},
    {3001, u"NativePath"},
    {4001, u"FSync"},
    {4002, u"Statvfs"},
    {4003, u"FStatvfs"},
    {9001, u"PosixPerm"},
    {9002, u"ClientVersion"},
    {9003, u"ChangePassword"},
};

const Named kKroResponseType[] = {
    {101, u"Status"},        {102, u"Handle"},          {103, u"Data"},
    {104, u"Names"},         {105, u"Attrs"},           {1101, u"Name"},
    {1102, u"WinPathReply"}, {2101, u"CheckFileReply"}, {2102, u"SpaceAvailReply"},
    {4101, u"StatvfsReply"}, {9101, u"PosixPermReply"}, {9102, u"ClientVersionReply"},
};

const Named kKroStatusCode[] = {
    {0, u"Ok"},
    {1, u"Eof"},
    {2, u"NoSuchFile"},
    {3, u"PermissionDenied"},
    {4, u"OpUnsuccessful"},
    {5, u"BadMessage"},
    {6, u"NoConnection"},
    {7, u"ConnectionLost"},
    {8, u"OpUnsupported"},
    {9, u"InvalidHandle"},
    {10, u"NoSuchPath"},
    {11, u"FileAlreadyExists"},
    {12, u"WriteProtect"},
    {13, u"NoMedia"},
    {14, u"NoSpaceOnFilesystem"},
    {15, u"QuotaExceeded"},
    {16, u"UnknownPrincipal"},
    {17, u"LockConflict"},
    {18, u"DirNotEmpty"},
    {19, u"NotADirectory"},
    {20, u"InvalidFilename"},
    {21, u"LinkLoop"},
    {22, u"CannotDelete"},
    {23, u"InvalidParameter"},
    {24, u"FileIsADirectory"},
    {25, u"ByteRangeLockConflict"},
    {26, u"ByteRangeLockRefused"},
    {27, u"DeletePending"},
    {28, u"FileCorrupt"},
    {29, u"OwnerInvalid"},
    {30, u"GroupInvalid"},
    {31, u"NoMatchingByteRangeLock"},
    {100, u"ReqPathTypeMismatch"},
};

const Named kKroType[] = {
    {1, u"Regular"}, {2, u"Directory"},  {3, u"Symlink"},     {4, u"Special"}, {5, u"Unknown"},
    {6, u"Socket"},  {7, u"CharDevice"}, {8, u"BlockDevice"}, {9, u"Fifo"},
};

const Named kKroAceType[] = {
    {0, u"AccessAllowed"},
    {1, u"AccessDenied"},
    {2, u"SystemAudit"},
    {3, u"SystemAlarm"},
};

const Named kKroLogCode[] = {
    {10200, u"OtherFailure"},         {11000, u"InitSuccess"},           {11200, u"InitFailure"},
    {12000, u"DestroySuccess"},       {12200, u"DestroyFailure"},        {20000, u"OpenSuccess"},
    {20200, u"OpenFailure"},          {21000, u"CloseSuccess"},          {21200, u"CloseFailure"},
    {22000, u"ReadSuccess"},          {22200, u"ReadFailure"},           {23000, u"WriteSuccess"},
    {23200, u"WriteFailure"},         {24000, u"StatSuccess"},           {24200, u"StatFailure"},
    {25000, u"SetStatSuccess"},       {25200, u"SetStatFailure"},        {26000, u"OpenDirSuccess"},
    {26200, u"OpenDirFailure"},       {27000, u"ReadDirSuccess"},        {27200, u"ReadDirFailure"},
    {28000, u"RemoveSuccess"},        {28200, u"RemoveFailure"},         {29000, u"MkDirSuccess"},
    {29200, u"MkDirFailure"},         {30000, u"RmDirSuccess"},          {30200, u"RmDirFailure"},
    {31000, u"RealPathSuccess"},      {31200, u"RealPathFailure"},       {32000, u"RenameSuccess"},
    {32200, u"RenameFailure"},        {33000, u"ReadLinkSuccess"},       {33200, u"ReadLinkFailure"},
    {34000, u"LinkSuccess"},          {34200, u"LinkFailure"},           {35000, u"BlockSuccess"},
    {35200, u"BlockFailure"},         {36000, u"UnblockSuccess"},        {36200, u"UnblockFailure"},
    {37000, u"TextSeekSuccess"},      {37200, u"TextSeekFailure"},       {38000, u"CheckFileSuccess"},
    {38200, u"CheckFileFailure"},     {39000, u"SpaceAvailSuccess"},     {39200, u"SpaceAvailFailure"},
    {40000, u"HomeDirSuccess"},       {41000, u"FileCopySuccess"},       {41200, u"FileCopyFailure"},
    {42000, u"DataCopySuccess"},      {42200, u"DataCopyFailure"},       {43000, u"NativePathSuccess"},
    {43200, u"NativePathFailure"},    {44000, u"FSyncSuccess"},          {44200, u"FSyncFailure"},
    {45000, u"StatvfsSuccess"},       {45200, u"StatvfsFailure"},        {46000, u"TimedFlushSuccess"},
    {46200, u"TimedFlushFailure"},    {90000, u"TransferFileDone"},      {91000, u"ListDirDone"},
    {92200, u"SshConnectionFailure"}, {92600, u"SshConnectionProgress"}, {93000, u"SshConnectionParams"},
};

const Named kKroEvAuxInfo[] = {
    {0, u"WinApiError"},
    {1, u"AfsError"},
    {2, u"InvalidCreateTimeWarning"},
    {3, u"InvalidModifyTimeWarning"},
    {4, u"FailedAfsSetStatWarning"},
    {5, u"FileSize"},
    {6, u"FileOffset"},
};

const Named kKroProvider[] = {
    {0, u"DllProvider"},         {1, u"StrellKroWinProvider"},  {2, u"StrellKroSftpProvider"},
    {3, u"StrellKroEvProvider"}, {4, u"StrellKroNullProvider"}, {5, u"StrellKroVirtualProvider"},
};

const Named kKroEndedBy[] = {
    {0, u"Unknown"},
    {1, u"Client"},
    {2, u"Cleanup"},
};

const Named kKroReqPathType[] = {
    {0, u"Any"},
    {1, u"File"},
    {2, u"Directory"},
};

const Named kKroControlByte[] = {
    {1, u"NoCheck"},
    {2, u"StatIf"},
    {3, u"StatAlways"},
};

const Named kKroNativePath[] = {
    {0, u"FromPath"},
    {1, u"FromHandle"},
    {2, u"FromPathForKroWin"},
};

// The standard English texts of the status codes.
const Named kStatusTexts[] = {
    {0, u"The operation completed successfully."},
    {1, u"Reached the end of the file."},
    {2, u"The file does not exist."},
    {3, u"Permission denied."},
    {4, u"The requested operation could not be completed successfully."},
    {5, u"A bad message received."},
    {6, u"There is no connection to the server."},
    {7, u"The connection to the server was lost."},
    {8, u"The requested operation is not supported."},
    {9, u"The handle is invalid."},
    {10, u"The file path does not exist or is invalid."},
    {11, u"The file already exists."},
    {12, u"The media is write protected."},
    {13, u"No media in drive."},
    {14, u"Insufficient free space on the filesystem."},
    {15, u"Not enough quota is available."},
    {16, u"A principal referenced by the request is unknown."},
    {17, u"The file could not be opened because it is locked by another process."},
    {18, u"The directory is not empty."},
    {19, u"The specified file is not a directory."},
    {20, u"The filename is not valid."},
    {21, u"Too many symbolic links encountered."},
    {22, u"The file cannot be deleted."},
    {23, u"The parameter is incorrect."},
    {24, u"The specified file is a directory."},
    {25, u"Another process's mandatory byte-range lock overlaps with this request."},
    {26, u"A request for a byte range lock was refused."},
    {27, u"An operation was attempted on a file for which a delete operation is pending."},
    {28, u"The file is corrupt."},
    {29, u"The principal specified can not be assigned as an owner of a file."},
    {30, u"The principal specified can not be assigned as the primary group of a file."},
    {31, u"The requested operation could not be completed because the specifed byte range lock has not been granted."},
    {100, u"The requested path type does not match."},
};

}  // namespace

ncwstring KroRequestTypeToText(uint32_t v) { return ToText(kKroRequestType, u"KroRequestType.", v); }
ncwstring KroResponseTypeToText(uint32_t v) { return ToText(kKroResponseType, u"KroResponseType.", v); }
ncwstring KroStatusCodeToText(uint32_t v) { return ToText(kKroStatusCode, u"KroStatusCode.", v); }
ncwstring KroTypeToText(uint32_t v) { return ToText(kKroType, u"KroType.", v); }
ncwstring KroAceTypeToText(uint32_t v) { return ToText(kKroAceType, u"KroAceType.", v); }
ncwstring KroLogCodeToText(uint32_t v) { return ToText(kKroLogCode, u"KroLogCode.", v); }
ncwstring KroEvAuxInfoToText(uint32_t v) { return ToText(kKroEvAuxInfo, u"KroEvAuxInfo.", v); }
ncwstring KroProviderToText(uint32_t v) { return ToText(kKroProvider, u"KroProvider.", v); }
ncwstring KroEndedByToText(uint32_t v) { return ToText(kKroEndedBy, u"KroEndedBy.", v); }
ncwstring KroReqPathTypeToText(uint32_t v) { return ToText(kKroReqPathType, u"KroReqPathType.", v); }
ncwstring KroControlByteToText(uint32_t v) { return ToText(kKroControlByte, u"KroControlByte.", v); }
ncwstring KroNativePathToText(uint32_t v) { return ToText(kKroNativePath, u"KroNativePath.", v); }

SeqPtr<WCHAR> KroStatusCodeLookupText(uint32_t code) { return Find(kStatusTexts, code); }

SeqPtr<WCHAR> KroStatusCodeDefaultText(uint32_t code) {
  const SeqPtr<WCHAR> t = Find(kStatusTexts, code);
  return t.empty() ? Find(kStatusTexts, static_cast<uint32_t>(KroStatusCode::OpUnsuccessful)) : t;
}
