/*
 * Turns the numbers of the SFTP enumerations into text for dumps, logs and error messages. Each
 * table pairs a number with its prefixed name, and the EnumText object after it joins that table
 * to the prefix used for numbers the table lacks. The exported functions only forward to these
 * objects, apart from the short status text, which has its own fallback. The tables are constant
 * and nothing else is stored, so the functions can be called in any order.
 */
#include "sftp/messages/SftpEnums.h"

#include "base/EnumText.h"

namespace {

// The rows match SftpPacketType one for one, so a packet type added to the header needs a row
// here, or dumps show it as a number. The ranges 24 to 100 and 106 to 199 have no names.
constexpr EnumName kPacketNames[] = {
    {1, u"SftpPacket.Init"},       {2, u"SftpPacket.Version"},     {3, u"SftpPacket.Open"},
    {4, u"SftpPacket.Close"},      {5, u"SftpPacket.Read"},        {6, u"SftpPacket.Write"},
    {7, u"SftpPacket.LStat"},      {8, u"SftpPacket.FStat"},       {9, u"SftpPacket.SetStat"},
    {10, u"SftpPacket.FSetStat"},  {11, u"SftpPacket.OpenDir"},    {12, u"SftpPacket.ReadDir"},
    {13, u"SftpPacket.Remove"},    {14, u"SftpPacket.MkDir"},      {15, u"SftpPacket.RmDir"},
    {16, u"SftpPacket.RealPath"},  {17, u"SftpPacket.Stat"},       {18, u"SftpPacket.Rename"},
    {19, u"SftpPacket.ReadLink"},  {20, u"SftpPacket.Symlink"},    {21, u"SftpPacket.Link"},
    {22, u"SftpPacket.Block"},     {23, u"SftpPacket.Unblock"},    {101, u"SftpPacket.Status"},
    {102, u"SftpPacket.Handle"},   {103, u"SftpPacket.Data"},      {104, u"SftpPacket.Names"},
    {105, u"SftpPacket.Attrs"},    {200, u"SftpPacket.Extended"},  {201, u"SftpPacket.ExtendedReply"}};
// The prefix must equal the part before the dot in the rows, so that named and unnamed values read
// alike: 3 gives "SftpPacket.Open" and 99 gives "SftpPacket.99".
constexpr EnumText kPacket(u"SftpPacket", kPacketNames);

// The codes run without a gap from 0 to 31. The header declares constants for only four of them;
// the others appear here just to be named.
constexpr EnumName kStatusNames[] = {{0, u"SftpStatusCode.Ok"},
                                     {1, u"SftpStatusCode.Eof"},
                                     {2, u"SftpStatusCode.NoSuchFile"},
                                     {3, u"SftpStatusCode.PermissionDenied"},
                                     {4, u"SftpStatusCode.Failure"},
                                     {5, u"SftpStatusCode.BadMessage"},
                                     {6, u"SftpStatusCode.NoConnection"},
                                     {7, u"SftpStatusCode.ConnectionLost"},
                                     {8, u"SftpStatusCode.OpUnsupported"},
                                     {9, u"SftpStatusCode.InvalidHandle"},
                                     {10, u"SftpStatusCode.NoSuchPath"},
                                     {11, u"SftpStatusCode.FileAlreadyExists"},
                                     {12, u"SftpStatusCode.WriteProtect"},
                                     {13, u"SftpStatusCode.NoMedia"},
                                     {14, u"SftpStatusCode.NoSpaceOnFilesystem"},
                                     {15, u"SftpStatusCode.QuotaExceeded"},
                                     {16, u"SftpStatusCode.UnknownPrincipal"},
                                     {17, u"SftpStatusCode.LockConflict"},
                                     {18, u"SftpStatusCode.DirNotEmpty"},
                                     {19, u"SftpStatusCode.NotADirectory"},
                                     {20, u"SftpStatusCode.InvalidFilename"},
                                     {21, u"SftpStatusCode.LinkLoop"},
                                     {22, u"SftpStatusCode.CannotDelete"},
                                     {23, u"SftpStatusCode.InvalidParameter"},
                                     {24, u"SftpStatusCode.FileIsADirectory"},
                                     {25, u"SftpStatusCode.ByteRangeLockConflict"},
                                     {26, u"SftpStatusCode.ByteRangeLockRefused"},
                                     {27, u"SftpStatusCode.DeletePending"},
                                     {28, u"SftpStatusCode.FileCorrupt"},
                                     {29, u"SftpStatusCode.OwnerInvalid"},
                                     {30, u"SftpStatusCode.GroupInvalid"},
                                     {31, u"SftpStatusCode.NoMatchingByteRangeLock"}};
constexpr EnumText kStatus(u"SftpStatusCode", kStatusNames);

// Numbering starts at 1, so a zeroed type byte has no name and is shown as "SftpType.0".
constexpr EnumName kTypeNames[] = {{1, u"SftpType.Regular"},    {2, u"SftpType.Directory"},
                                   {3, u"SftpType.Symlink"},    {4, u"SftpType.Special"},
                                   {5, u"SftpType.Unknown"},    {6, u"SftpType.Socket"},
                                   {7, u"SftpType.CharDevice"}, {8, u"SftpType.BlockDevice"},
                                   {9, u"SftpType.Fifo"}};
constexpr EnumText kType(u"SftpType", kTypeNames);

// Here zero is a real value: a zeroed ACE type reads as AccessAllowed, not as an unnamed number.
constexpr EnumName kAceTypeNames[] = {{0, u"SftpAceType.AccessAllowed"},
                                      {1, u"SftpAceType.AccessDenied"},
                                      {2, u"SftpAceType.SystemAudit"},
                                      {3, u"SftpAceType.SystemAlarm"}};
constexpr EnumText kAceType(u"SftpAceType", kAceTypeNames);

// A control byte of 0 has no row, so its text is "SftpRealPath.0".
constexpr EnumName kRealPathNames[] = {
    {1, u"SftpRealPath.NoCheck"}, {2, u"SftpRealPath.StatIf"}, {3, u"SftpRealPath.StatAlways"}};
constexpr EnumText kRealPath(u"SftpRealPath", kRealPathNames);

}  // namespace

// Takes a uint32_t although a packet type is one byte; the byte is widened by the caller, and a
// number above 255 simply finds no name.
SeqPtr<WCHAR> SftpPacketName(uint32_t v) { return kPacket.Lookup(v); }
ncwstring SftpPacketText(uint32_t v) { return kPacket.Text(v); }
SeqPtr<WCHAR> SftpStatusCodeName(uint32_t v) { return kStatus.Lookup(v); }
ncwstring SftpStatusCodeText(uint32_t v) { return kStatus.Text(v); }
// The result is empty for a code outside the table, so a caller that prints it needs a fallback,
// as SftpStatusCodeShortText has.
SeqPtr<WCHAR> SftpStatusCodeBareName(uint32_t v) { return kStatus.Name(v); }

// Falls back to the bare decimal number, without the prefix: 2 gives "NoSuchFile" and 99 gives
// "99", where SftpStatusCodeText gives "SftpStatusCode.99".
ncwstring SftpStatusCodeShortText(uint32_t v) {
  const SeqPtr<WCHAR> name = kStatus.Name(v);
  if (!name.empty()) return ncwstring(name);
  ncwstring out;
  AppendDecimal(out, v);
  return out;
}

SeqPtr<WCHAR> SftpTypeName(uint32_t v) { return kType.Lookup(v); }
ncwstring SftpTypeText(uint32_t v) { return kType.Text(v); }
ncwstring SftpAceTypeText(uint32_t v) { return kAceType.Text(v); }
ncwstring SftpRealPathText(uint32_t v) { return kRealPath.Text(v); }
