// The names of the file-system enumerations and flag sets: every table in
// all three forms, the fall-back texts of values without a name, and the
// flag-set texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "fsproto/FsEnumNames.h"

namespace {

// Narrows to ASCII for comparison. A character outside ASCII becomes a question mark, so it shows
// up as a mismatch instead of being cut down to some other letter.
std::string N(SeqPtr<WCHAR> s) {
  std::string out;
  for (uint64_t i = 0; i < s.size(); ++i) out += s[i] < 128 ? static_cast<char>(s[i]) : '?';
  return out;
}
// Lookups return views while the text functions return strings of their own; this overload lets
// both be compared in the same way.
std::string N(const ncwstring& s) { return N(s.AsSeq()); }

// "3 Open, 4 Close" (decimal or 0x hexadecimal values) to a map.
std::map<uint32_t, std::string> Parse(const char* list) {
  // Keyed by value, so the largest listed value is the last entry. A value listed twice would
  // silently keep the later name.
  std::map<uint32_t, std::string> out;
  const char* p = list;
  while (*p) {
    char* end;
    // Base 0 accepts decimal as well as 0x values. It also reads a leading zero as octal, so
    // decimal entries must not be padded.
    const uint32_t v = static_cast<uint32_t>(std::strtoul(p, &end, 0));
    // strtoul stops at the space after the number, and one more step reaches the name. For "3
    // Open, 4 Close" the name then runs up to the comma, and the loop at the end skips the comma
    // and the space to reach 4.
    p = end + 1;
    std::string name;
    while (*p && *p != ',') name += *p++;
    // The name is stored as it stands between the space and the comma, so a stray blank before a
    // comma in a list would become part of the expected name.
    out[v] = name;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

// One enumeration with its conversion functions. The text function is called for each row; the
// other three may be null, and their checks are then skipped.
struct EnumCase {
  // Also the expected prefix: the name and a dot stand before the value's name, as in
  // KroType.Regular.
  const char* enumName;
  ncwstring (*text)(uint32_t);
  SeqPtr<WCHAR> (*lookupText)(uint32_t);  // null: the enumeration has no qualified view
  SeqPtr<WCHAR> (*lookupName)(uint32_t);  // null: no bare view
  ncwstring (*bare)(uint32_t);            // null: no bare text
  // The complete list in the form Parse reads. A value left out is expected to have no name, so a
  // new enumerator has to be added here as well.
  const char* names;
};

// Gaps in the lists are part of the expectation. Request types 7 and 20 are absent, as is 40200
// among the log codes, where HomeDirSuccess has no failure counterpart; all three must come out as
// numbers.
const EnumCase kEnums[] = {
      {"KroRequestType", KroRequestTypeToText, LookupKroRequestTypeText, LookupKroRequestTypeName, KroRequestTypeName,
       "3 Open, 4 Close, 5 Read, 6 Write, 8 FStat, 9 SetStat, 10 FSetStat, 11 OpenDir, 12 ReadDir"
       ", 13 Remove, 14 MkDir, 15 RmDir, 16 RealPath, 17 Stat, 18 Rename, 19 ReadLink, 21 Link"
       ", 22 Block, 23 Unblock, 1001 TextSeek, 2001 CheckFileHandle, 2002 CheckFileName"
       ", 2003 SpaceAvail, 2004 HomeDir, 2005 FileCopy, 2006 DataCopy, 3001 NativePath, 4001 FSync"
       ", 4002 Statvfs, 4003 FStatvfs, 9001 PosixPerm, 9002 ClientVersion, 9003 ChangePassword"},
      {"KroResponseType", KroResponseTypeToText, LookupKroResponseTypeText, LookupKroResponseTypeName, KroResponseTypeName,
       "101 Status, 102 Handle, 103 Data, 104 Names, 105 Attrs, 1101 Name, 1102 WinPathReply"
       ", 2101 CheckFileReply, 2102 SpaceAvailReply, 4101 StatvfsReply, 9101 PosixPermReply"
       ", 9102 ClientVersionReply"},
      {"KroStatusCode", KroStatusCodeToText, LookupKroStatusCodeText, LookupKroStatusCodeName, KroStatusCodeName,
       "0 Ok, 1 Eof, 2 NoSuchFile, 3 PermissionDenied, 4 OpUnsuccessful, 5 BadMessage"
       ", 6 NoConnection, 7 ConnectionLost, 8 OpUnsupported, 9 InvalidHandle, 10 NoSuchPath"
       ", 11 FileAlreadyExists, 12 WriteProtect, 13 NoMedia, 14 NoSpaceOnFilesystem"
       ", 15 QuotaExceeded, 16 UnknownPrincipal, 17 LockConflict, 18 DirNotEmpty, 19 NotADirectory"
       ", 20 InvalidFilename, 21 LinkLoop, 22 CannotDelete, 23 InvalidParameter"
       ", 24 FileIsADirectory, 25 ByteRangeLockConflict, 26 ByteRangeLockRefused, 27 DeletePending"
       ", 28 FileCorrupt, 29 OwnerInvalid, 30 GroupInvalid, 31 NoMatchingByteRangeLock"
       ", 100 ReqPathTypeMismatch"},
      {"KroType", KroTypeToText, LookupKroTypeText, LookupKroTypeName, KroTypeName,
       "1 Regular, 2 Directory, 3 Symlink, 4 Special, 5 Unknown, 6 Socket, 7 CharDevice"
       ", 8 BlockDevice, 9 Fifo"},
      {"KroAceType", KroAceTypeToText, nullptr, nullptr, nullptr,
       "0 AccessAllowed, 1 AccessDenied, 2 SystemAudit, 3 SystemAlarm"},
      {"KroControlByte", KroControlByteToText, nullptr, LookupKroControlByteName, nullptr,
       "1 NoCheck, 2 StatIf, 3 StatAlways"},
      {"KroReqPathType", KroReqPathTypeToText, nullptr, nullptr, nullptr,
       "0 Any, 1 File, 2 Directory"},
      {"KroNativePath", KroNativePathToText, nullptr, nullptr, nullptr,
       "0 FromPath, 1 FromHandle, 2 FromPathForKroWin"},
      {"KroEndedBy", KroEndedByToText, nullptr, nullptr, nullptr,
       "0 Unknown, 1 Client, 2 Cleanup"},
      {"KroProvider", KroProviderToText, LookupKroProviderText, nullptr, nullptr,
       "0 DllProvider, 1 StrellKroWinProvider, 2 StrellKroSftpProvider, 3 StrellKroEvProvider"
       ", 4 StrellKroNullProvider, 5 StrellKroVirtualProvider"},
      {"KroEvAuxInfo", KroEvAuxInfoToText, LookupKroEvAuxInfoText, nullptr, nullptr,
       "0 WinApiError, 1 AfsError, 2 InvalidCreateTimeWarning, 3 InvalidModifyTimeWarning"
       ", 4 FailedAfsSetStatWarning, 5 FileSize, 6 FileOffset"},
      {"KroLogCode", KroLogCodeToText, LookupKroLogCodeText, nullptr, nullptr,
       "10200 OtherFailure, 11000 InitSuccess, 11200 InitFailure, 12000 DestroySuccess"
       ", 12200 DestroyFailure, 20000 OpenSuccess, 20200 OpenFailure, 21000 CloseSuccess"
       ", 21200 CloseFailure, 22000 ReadSuccess, 22200 ReadFailure, 23000 WriteSuccess"
       ", 23200 WriteFailure, 24000 StatSuccess, 24200 StatFailure, 25000 SetStatSuccess"
       ", 25200 SetStatFailure, 26000 OpenDirSuccess, 26200 OpenDirFailure, 27000 ReadDirSuccess"
       ", 27200 ReadDirFailure, 28000 RemoveSuccess, 28200 RemoveFailure, 29000 MkDirSuccess"
       ", 29200 MkDirFailure, 30000 RmDirSuccess, 30200 RmDirFailure, 31000 RealPathSuccess"
       ", 31200 RealPathFailure, 32000 RenameSuccess, 32200 RenameFailure, 33000 ReadLinkSuccess"
       ", 33200 ReadLinkFailure, 34000 LinkSuccess, 34200 LinkFailure, 35000 BlockSuccess"
       ", 35200 BlockFailure, 36000 UnblockSuccess, 36200 UnblockFailure, 37000 TextSeekSuccess"
       ", 37200 TextSeekFailure, 38000 CheckFileSuccess, 38200 CheckFileFailure"
       ", 39000 SpaceAvailSuccess, 39200 SpaceAvailFailure, 40000 HomeDirSuccess"
       ", 41000 FileCopySuccess, 41200 FileCopyFailure, 42000 DataCopySuccess"
       ", 42200 DataCopyFailure, 43000 NativePathSuccess, 43200 NativePathFailure"
       ", 44000 FSyncSuccess, 44200 FSyncFailure, 45000 StatvfsSuccess, 45200 StatvfsFailure"
       ", 46000 TimedFlushSuccess, 46200 TimedFlushFailure, 90000 TransferFileDone"
       ", 91000 ListDirDone, 92200 SshConnectionFailure, 92600 SshConnectionProgress"
       ", 93000 SshConnectionParams"},
};

// Every named value in every form; every other value up to past the
// largest, and the largest 32-bit value, falls back.
TEST(FsEnumNames, EnumerationTablesAndTheirFallbacks) {
  // The trace names the enumeration in a failure message, since the loop body is the same for each
  // row.
  for (const EnumCase& c : kEnums) {
    SCOPED_TRACE(c.enumName);
    const std::map<uint32_t, std::string> names = Parse(c.names);
    const std::string prefix = std::string(c.enumName) + ".";
    // The map is sorted, so its last key is the largest named value. This needs a list with at
    // least one entry.
    const uint32_t last = names.rbegin()->first;
    // Runs from 0 to two past the largest name and then jumps to the largest 32-bit value. For
    // KroAceType, whose last name is 3, that is 0 to 5 and then 0xFFFFFFFF. The counter has 64
    // bits, so adding to it cannot wrap round to 0, and the second half of the condition lets the
    // jump value into the body.
    for (uint64_t v = 0; v <= uint64_t(last) + 2 || v == 0xFFFFFFFFu; v = v == uint64_t(last) + 2 ? 0xFFFFFFFFu : v + 1) {
      const uint32_t x = static_cast<uint32_t>(v);
      const auto it = names.find(x);
      const bool named = it != names.end();
      const std::string number = std::to_string(x);
      // An assertion that ends the test at the first wrong value, because a shifted table could
      // otherwise report tens of thousands of failures for the log codes. The text form never
      // comes back empty: without a name it has the number after the prefix.
      ASSERT_EQ(N(c.text(x)), prefix + (named ? it->second : number)) << x;
      if (c.lookupText) {
        // The lookups differ from the text forms in their fallback: a value without a name gives
        // an empty view, so a caller can tell that there was none.
        ASSERT_EQ(N(c.lookupText(x)), named ? prefix + it->second : "") << x;
      }
      if (c.lookupName) {
        ASSERT_EQ(N(c.lookupName(x)), named ? it->second : "") << x;
      }
      if (c.bare) {
        // The bare form falls back to the number alone, without the enumeration's prefix.
        ASSERT_EQ(N(c.bare(x)), named ? it->second : number) << x;
      }
      if (v == 0xFFFFFFFFu) break;
    }
  }
}

// Spells out single results that the table test computes, so that a mistake in its own logic would
// not go unnoticed. The values are chosen at gaps, at the ends of tables and at 0.
TEST(FsEnumNames, TextsOfValuesWithoutAName) {
  EXPECT_EQ(N(KroRequestTypeToText(3)), "KroRequestType.Open");
  EXPECT_EQ(N(KroRequestTypeToText(7)), "KroRequestType.7");
  EXPECT_EQ(N(KroRequestTypeToText(20)), "KroRequestType.20");
  EXPECT_EQ(N(KroRequestTypeName(20)), "20");
  // 100 stands far from the other status codes, which end at 31, so 32 must already fall back.
  EXPECT_EQ(N(KroStatusCodeToText(100)), "KroStatusCode.ReqPathTypeMismatch");
  EXPECT_EQ(N(KroStatusCodeToText(32)), "KroStatusCode.32");
  EXPECT_EQ(N(KroStatusCodeName(31)), "NoMatchingByteRangeLock");
  EXPECT_EQ(N(KroControlByteToText(0)), "KroControlByte.0");
  EXPECT_EQ(N(KroTypeToText(0)), "KroType.0");
  // Zero is a real value here, whereas KroType and KroControlByte start at 1 and show it as a
  // number.
  EXPECT_EQ(N(KroAceTypeToText(0)), "KroAceType.AccessAllowed");
  EXPECT_EQ(N(KroAceTypeToText(7)), "KroAceType.7");
  EXPECT_EQ(N(KroLogCodeToText(40200)), "KroLogCode.40200");
  EXPECT_EQ(N(KroLogCodeToText(10000)), "KroLogCode.10000");
  // The number is printed as unsigned, not as -1.
  EXPECT_EQ(N(KroLogCodeToText(0xFFFFFFFF)), "KroLogCode.4294967295");
  EXPECT_EQ(N(KroResponseTypeName(106)), "106");
  EXPECT_EQ(N(KroTypeName(2)), "Directory");
  // An empty view is a view of static text, never null.
  EXPECT_NE(LookupKroLogCodeText(10000).data(), nullptr);
  EXPECT_EQ(LookupKroLogCodeText(10000).size(), 0u);
}

// One flag set with two functions: the lookup names one exact value, while the text function takes
// a combination and joins the names with commas.
struct FlagCase {
  const char* setName;
  SeqPtr<WCHAR> (*lookup)(uint32_t);
  ncwstring (*text)(uint32_t);
  const char* names;
};

// OpenFlag differs from the other sets: its low three bits hold a disposition, so 0 and the
// multi-bit values 3 and 7 have names as well. Gaps matter here too, such as 0x4000 among the
// attribute flags.
const FlagCase kFlags[] = {
      {"DesiredAccess", LookupKroDesiredAccessName, KroDesiredAccessToText,
       "0x1 Read, 0x2 Write, 0x4 Append, 0x8 ReadNamedAttrs, 0x10 WriteNamedAttrs, 0x20 Execute"
       ", 0x40 DeleteChild, 0x80 ReadAttrs, 0x100 WriteAttrs, 0x10000 Delete, 0x20000 ReadAcl"
       ", 0x40000 WriteAcl, 0x80000 WriteOwner, 0x100000 Synchronize, 0x1000000 AccessAuditAlarm"},
      {"AttrFlag", LookupKroAttrFlagName, KroAttrFlagsToText,
       "0x1 Size, 0x2 UidGid, 0x4 Permissions, 0x8 AccessTime, 0x10 CreateTime, 0x20 ModifyTime"
       ", 0x40 Acl, 0x80 OwnerGroup, 0x100 Subseconds, 0x200 Bits, 0x400 AllocSize, 0x800 TextHint"
       ", 0x1000 MimeType, 0x2000 LinkCount, 0x8000 CTime, 0x80000000 Extended"},
      {"AttrBit", LookupKroAttrBitName, KroAttrBitsToText,
       "0x1 ReadOnly, 0x2 System, 0x4 Hidden, 0x8 CaseInsensitive, 0x10 Archive, 0x20 Encrypted"
       ", 0x40 Compressed, 0x80 Sparse, 0x100 AppendOnly, 0x200 Immutable, 0x400 Sync"},
      {"ExtAttrFlag", LookupKroExtAttrFlagName, KroExtAttrFlagsToText,
       "0x1 IntendedSize, 0x2 NoBuffering"},
      {"OpenFlag", LookupKroOpenFlagName, KroOpenFlagsToText,
       "0x0 CreateNew, 0x1 CreateTruncate, 0x2 OpenExisting, 0x3 OpenOrCreate"
       ", 0x4 TruncateExisting, 0x7 AccessDisposition, 0x8 Append, 0x10 AppendAtomic"
       ", 0x20 TextMode, 0x40 BlockRead, 0x80 BlockWrite, 0x100 BlockDelete, 0x200 BlockAdvisory"
       ", 0x400 NoFollow, 0x800 DeleteOnClose, 0x1000 AccessAuditAlarmInfo, 0x2000 AccessBackup"
       ", 0x4000 BackupStream, 0x8000 OverrideOwner, 0x10000000 BlockDefault"},
      {"RenameFlag", LookupKroRenameFlagName, KroRenameFlagsToText,
       "0x1 Overwrite, 0x2 Atomic, 0x4 Native"},
};

// Each listed value has its name and no other single bit has one; a
// flag-name function never splits combined bits.
TEST(FsEnumNames, FlagNameTables) {
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(c.setName);
    const std::map<uint32_t, std::string> names = Parse(c.names);
    // Covers the listed values that are not single bits, which the loop over the bits below does
    // not reach.
    for (const auto& [v, name] : names) EXPECT_EQ(N(c.lookup(v)), name) << v;
    // The unsigned constant keeps the shift by 31 well defined.
    for (int i = 0; i < 32; ++i) {
      const uint32_t bit = 1u << i;
      if (!names.count(bit)) {
        EXPECT_EQ(N(c.lookup(bit)), "") << bit;
      }
    }
    // Zero has a name just in the OpenFlag list, where it is CreateNew; the direct checks after
    // the loop cover that.
    if (!names.count(0)) {
      EXPECT_EQ(N(c.lookup(0)), "");
    }
    // Holds for OpenFlag too: the lookup names 0 but the set text stays empty, so a text cannot
    // show that CreateNew was asked for.
    EXPECT_EQ(N(c.text(0)), "");
  }
  EXPECT_EQ(N(LookupKroOpenFlagName(0)), "CreateNew");
  EXPECT_EQ(N(LookupKroOpenFlagName(7)), "AccessDisposition");
  // Read and Write are both named, but their combination is not a listed value and gives an empty
  // view.
  EXPECT_EQ(N(LookupKroDesiredAccessName(0x3)), "");
}

TEST(FsEnumNames, FlagSetTexts) {
  struct Case {
    ncwstring (*text)(uint32_t);
    uint32_t value;
    const char* want;
  };
  // Named bits come first in ascending order, and whatever is left follows as one hexadecimal
  // number. 0x10203 is Read, Write, Delete and the unnamed 0x200, which therefore stands after
  // Delete although it is the lower bit. The remainder is not split: 0xF800 stays one number, and
  // 0xFFFFFFFF without the three rename flags leaves 0xFFFFFFF8.
  const Case cases[] = {
      {KroDesiredAccessToText, 0x3, "Read,Write"},
      {KroDesiredAccessToText, 0x10203, "Read,Write,Delete,0x200"},
      {KroDesiredAccessToText, 0x200, "0x200"},
      {KroDesiredAccessToText, 0x1100000, "Synchronize,AccessAuditAlarm"},
      {KroAttrFlagsToText, 0x1 | 0x4 | 0x4000 | 0x8000 | 0x80000000, "Size,Permissions,CTime,Extended,0x4000"},
      {KroAttrFlagsToText, 0x80000000, "Extended"},
      {KroAttrBitsToText, 0xF800, "0xF800"},
      {KroAttrBitsToText, 0xFFF, "ReadOnly,System,Hidden,CaseInsensitive,Archive,Encrypted,Compressed,Sparse,"
                                 "AppendOnly,Immutable,Sync,0x800"},
      {KroExtAttrFlagsToText, 0x7, "IntendedSize,NoBuffering,0x4"},
      {KroRenameFlagsToText, 0xF, "Overwrite,Atomic,Native,0x8"},
      {KroRenameFlagsToText, 0xFFFFFFFF, "Overwrite,Atomic,Native,0xFFFFFFF8"},
      // The disposition is named bit by bit; 0 adds nothing.
      {KroOpenFlagsToText, 0x3, "CreateTruncate,OpenExisting"},
      {KroOpenFlagsToText, 0x4 | 0x20 | 0x10000000, "TruncateExisting,TextMode,BlockDefault"},
      {KroOpenFlagsToText, 0x8 | 0x20000000, "Append,0x20000000"},
  };
  // A failure prints the value in decimal, not in the hexadecimal form of the table.
  for (const Case& c : cases) EXPECT_EQ(N(c.text(c.value)), c.want) << c.value;
}

}  // namespace
