#include "fsproto/FsEnumNames.h"

#include "base/RateText.h"

namespace fs_enum_names_detail {
// Never defined: reaching it while a table is checked at compile time makes
// the table's definition ill-formed.
void TableValuesMustAscend();
}  // namespace fs_enum_names_detail

namespace {

// One named value: the value and its stored text, qualified
// ("KroType.Regular") for an enumeration, bare ("Read") for a flag set.
struct FsName {
  uint32_t value;
  const WCHAR* text;
};

// The names of one enumeration or flag set, in ascending order of value.
struct FsNames {
  const WCHAR* enumName;  // "KroType"; empty for a flag set
  uint32_t enumLen;
  const FsName* names;
  uint32_t count;

  SeqPtr<WCHAR> Lookup(uint32_t v) const {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (names[mid].value < v)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < count && names[lo].value == v ? SeqPtr<WCHAR>(names[lo].text) : SeqPtr<WCHAR>();
  }

  // The bare name: the stored text after the enumeration's name and the full stop.
  SeqPtr<WCHAR> Name(uint32_t v) const {
    SeqPtr<WCHAR> t = Lookup(v);
    if (enumLen && !t.empty()) t.Skip(enumLen + 1);
    return t;
  }

  ncwstring Text(uint32_t v) const {
    const SeqPtr<WCHAR> t = Lookup(v);
    if (!t.empty()) return ncwstring(t);
    ncwstring out(SeqPtr<WCHAR>(enumName, enumLen));
    out.push_back(u'.');
    out += ncwstring::FromNumber(v);
    return out;
  }

  ncwstring BareText(uint32_t v) const {
    const SeqPtr<WCHAR> t = Name(v);
    return t.empty() ? ncwstring::FromNumber(v) : ncwstring(t);
  }
};

template <size_t N, size_t M>
consteval FsNames MakeNames(const WCHAR (&enumName)[M], const FsName (&names)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (names[i].value <= names[i - 1].value) fs_enum_names_detail::TableValuesMustAscend();
  return FsNames{enumName, static_cast<uint32_t>(M - 1), names, static_cast<uint32_t>(N)};
}

constexpr FsName kKroRequestType[] = {
    {3, u"KroRequestType.Open"},
    {4, u"KroRequestType.Close"},
    {5, u"KroRequestType.Read"},
    {6, u"KroRequestType.Write"},
    {8, u"KroRequestType.FStat"},
    {9, u"KroRequestType.SetStat"},
    {10, u"KroRequestType.FSetStat"},
    {11, u"KroRequestType.OpenDir"},
    {12, u"KroRequestType.ReadDir"},
    {13, u"KroRequestType.Remove"},
    {14, u"KroRequestType.MkDir"},
    {15, u"KroRequestType.RmDir"},
    {16, u"KroRequestType.RealPath"},
    {17, u"KroRequestType.Stat"},
    {18, u"KroRequestType.Rename"},
    {19, u"KroRequestType.ReadLink"},
    {21, u"KroRequestType.Link"},
    {22, u"KroRequestType.Block"},
    {23, u"KroRequestType.Unblock"},
    {1001, u"KroRequestType.TextSeek"},
    {2001, u"KroRequestType.CheckFileHandle"},
    {2002, u"KroRequestType.CheckFileName"},
    {2003, u"KroRequestType.SpaceAvail"},
    {2004, u"KroRequestType.HomeDir"},
    {2005, u"KroRequestType.FileCopy"},
    {2006, u"KroRequestType.DataCopy"},
    {3001, u"KroRequestType.NativePath"},
    {4001, u"KroRequestType.FSync"},
    {4002, u"KroRequestType.Statvfs"},
    {4003, u"KroRequestType.FStatvfs"},
    {9001, u"KroRequestType.PosixPerm"},
    {9002, u"KroRequestType.ClientVersion"},
    {9003, u"KroRequestType.ChangePassword"},
};
constexpr FsName kKroResponseType[] = {
    {101, u"KroResponseType.Status"},
    {102, u"KroResponseType.Handle"},
    {103, u"KroResponseType.Data"},
    {104, u"KroResponseType.Names"},
    {105, u"KroResponseType.Attrs"},
    {1101, u"KroResponseType.Name"},
    {1102, u"KroResponseType.WinPathReply"},
    {2101, u"KroResponseType.CheckFileReply"},
    {2102, u"KroResponseType.SpaceAvailReply"},
    {4101, u"KroResponseType.StatvfsReply"},
    {9101, u"KroResponseType.PosixPermReply"},
    {9102, u"KroResponseType.ClientVersionReply"},
};
constexpr FsName kKroStatusCode[] = {
    {0, u"KroStatusCode.Ok"},
    {1, u"KroStatusCode.Eof"},
    {2, u"KroStatusCode.NoSuchFile"},
    {3, u"KroStatusCode.PermissionDenied"},
    {4, u"KroStatusCode.OpUnsuccessful"},
    {5, u"KroStatusCode.BadMessage"},
    {6, u"KroStatusCode.NoConnection"},
    {7, u"KroStatusCode.ConnectionLost"},
    {8, u"KroStatusCode.OpUnsupported"},
    {9, u"KroStatusCode.InvalidHandle"},
    {10, u"KroStatusCode.NoSuchPath"},
    {11, u"KroStatusCode.FileAlreadyExists"},
    {12, u"KroStatusCode.WriteProtect"},
    {13, u"KroStatusCode.NoMedia"},
    {14, u"KroStatusCode.NoSpaceOnFilesystem"},
    {15, u"KroStatusCode.QuotaExceeded"},
    {16, u"KroStatusCode.UnknownPrincipal"},
    {17, u"KroStatusCode.LockConflict"},
    {18, u"KroStatusCode.DirNotEmpty"},
    {19, u"KroStatusCode.NotADirectory"},
    {20, u"KroStatusCode.InvalidFilename"},
    {21, u"KroStatusCode.LinkLoop"},
    {22, u"KroStatusCode.CannotDelete"},
    {23, u"KroStatusCode.InvalidParameter"},
    {24, u"KroStatusCode.FileIsADirectory"},
    {25, u"KroStatusCode.ByteRangeLockConflict"},
    {26, u"KroStatusCode.ByteRangeLockRefused"},
    {27, u"KroStatusCode.DeletePending"},
    {28, u"KroStatusCode.FileCorrupt"},
    {29, u"KroStatusCode.OwnerInvalid"},
    {30, u"KroStatusCode.GroupInvalid"},
    {31, u"KroStatusCode.NoMatchingByteRangeLock"},
    {100, u"KroStatusCode.ReqPathTypeMismatch"},
};
constexpr FsName kKroType[] = {
    {1, u"KroType.Regular"},
    {2, u"KroType.Directory"},
    {3, u"KroType.Symlink"},
    {4, u"KroType.Special"},
    {5, u"KroType.Unknown"},
    {6, u"KroType.Socket"},
    {7, u"KroType.CharDevice"},
    {8, u"KroType.BlockDevice"},
    {9, u"KroType.Fifo"},
};
constexpr FsName kKroAceType[] = {
    {0, u"KroAceType.AccessAllowed"},
    {1, u"KroAceType.AccessDenied"},
    {2, u"KroAceType.SystemAudit"},
    {3, u"KroAceType.SystemAlarm"},
};
constexpr FsName kKroControlByte[] = {
    {1, u"KroControlByte.NoCheck"},
    {2, u"KroControlByte.StatIf"},
    {3, u"KroControlByte.StatAlways"},
};
constexpr FsName kKroReqPathType[] = {
    {0, u"KroReqPathType.Any"},
    {1, u"KroReqPathType.File"},
    {2, u"KroReqPathType.Directory"},
};
constexpr FsName kKroNativePath[] = {
    {0, u"KroNativePath.FromPath"},
    {1, u"KroNativePath.FromHandle"},
    {2, u"KroNativePath.FromPathForKroWin"},
};
constexpr FsName kKroEndedBy[] = {
    {0, u"KroEndedBy.Unknown"},
    {1, u"KroEndedBy.Client"},
    {2, u"KroEndedBy.Cleanup"},
};
constexpr FsName kKroProvider[] = {
    {0, u"KroProvider.DllProvider"},
    {1, u"KroProvider.StrellKroWinProvider"},
    {2, u"KroProvider.StrellKroSftpProvider"},
    {3, u"KroProvider.StrellKroEvProvider"},
    {4, u"KroProvider.StrellKroNullProvider"},
    {5, u"KroProvider.StrellKroVirtualProvider"},
};
constexpr FsName kKroEvAuxInfo[] = {
    {0, u"KroEvAuxInfo.WinApiError"},
    {1, u"KroEvAuxInfo.AfsError"},
    {2, u"KroEvAuxInfo.InvalidCreateTimeWarning"},
    {3, u"KroEvAuxInfo.InvalidModifyTimeWarning"},
    {4, u"KroEvAuxInfo.FailedAfsSetStatWarning"},
    {5, u"KroEvAuxInfo.FileSize"},
    {6, u"KroEvAuxInfo.FileOffset"},
};
constexpr FsName kKroLogCode[] = {
    {10200, u"KroLogCode.OtherFailure"},
    {11000, u"KroLogCode.InitSuccess"},
    {11200, u"KroLogCode.InitFailure"},
    {12000, u"KroLogCode.DestroySuccess"},
    {12200, u"KroLogCode.DestroyFailure"},
    {20000, u"KroLogCode.OpenSuccess"},
    {20200, u"KroLogCode.OpenFailure"},
    {21000, u"KroLogCode.CloseSuccess"},
    {21200, u"KroLogCode.CloseFailure"},
    {22000, u"KroLogCode.ReadSuccess"},
    {22200, u"KroLogCode.ReadFailure"},
    {23000, u"KroLogCode.WriteSuccess"},
    {23200, u"KroLogCode.WriteFailure"},
    {24000, u"KroLogCode.StatSuccess"},
    {24200, u"KroLogCode.StatFailure"},
    {25000, u"KroLogCode.SetStatSuccess"},
    {25200, u"KroLogCode.SetStatFailure"},
    {26000, u"KroLogCode.OpenDirSuccess"},
    {26200, u"KroLogCode.OpenDirFailure"},
    {27000, u"KroLogCode.ReadDirSuccess"},
    {27200, u"KroLogCode.ReadDirFailure"},
    {28000, u"KroLogCode.RemoveSuccess"},
    {28200, u"KroLogCode.RemoveFailure"},
    {29000, u"KroLogCode.MkDirSuccess"},
    {29200, u"KroLogCode.MkDirFailure"},
    {30000, u"KroLogCode.RmDirSuccess"},
    {30200, u"KroLogCode.RmDirFailure"},
    {31000, u"KroLogCode.RealPathSuccess"},
    {31200, u"KroLogCode.RealPathFailure"},
    {32000, u"KroLogCode.RenameSuccess"},
    {32200, u"KroLogCode.RenameFailure"},
    {33000, u"KroLogCode.ReadLinkSuccess"},
    {33200, u"KroLogCode.ReadLinkFailure"},
    {34000, u"KroLogCode.LinkSuccess"},
    {34200, u"KroLogCode.LinkFailure"},
    {35000, u"KroLogCode.BlockSuccess"},
    {35200, u"KroLogCode.BlockFailure"},
    {36000, u"KroLogCode.UnblockSuccess"},
    {36200, u"KroLogCode.UnblockFailure"},
    {37000, u"KroLogCode.TextSeekSuccess"},
    {37200, u"KroLogCode.TextSeekFailure"},
    {38000, u"KroLogCode.CheckFileSuccess"},
    {38200, u"KroLogCode.CheckFileFailure"},
    {39000, u"KroLogCode.SpaceAvailSuccess"},
    {39200, u"KroLogCode.SpaceAvailFailure"},
    {40000, u"KroLogCode.HomeDirSuccess"},
    {41000, u"KroLogCode.FileCopySuccess"},
    {41200, u"KroLogCode.FileCopyFailure"},
    {42000, u"KroLogCode.DataCopySuccess"},
    {42200, u"KroLogCode.DataCopyFailure"},
    {43000, u"KroLogCode.NativePathSuccess"},
    {43200, u"KroLogCode.NativePathFailure"},
    {44000, u"KroLogCode.FSyncSuccess"},
    {44200, u"KroLogCode.FSyncFailure"},
    {45000, u"KroLogCode.StatvfsSuccess"},
    {45200, u"KroLogCode.StatvfsFailure"},
    {46000, u"KroLogCode.TimedFlushSuccess"},
    {46200, u"KroLogCode.TimedFlushFailure"},
    {90000, u"KroLogCode.TransferFileDone"},
    {91000, u"KroLogCode.ListDirDone"},
    {92200, u"KroLogCode.SshConnectionFailure"},
    {92600, u"KroLogCode.SshConnectionProgress"},
    {93000, u"KroLogCode.SshConnectionParams"},
};
constexpr FsName kDesiredAccess[] = {
    {0x1, u"Read"},
    {0x2, u"Write"},
    {0x4, u"Append"},
    {0x8, u"ReadNamedAttrs"},
    {0x10, u"WriteNamedAttrs"},
    {0x20, u"Execute"},
    {0x40, u"DeleteChild"},
    {0x80, u"ReadAttrs"},
    {0x100, u"WriteAttrs"},
    {0x10000, u"Delete"},
    {0x20000, u"ReadAcl"},
    {0x40000, u"WriteAcl"},
    {0x80000, u"WriteOwner"},
    {0x100000, u"Synchronize"},
    {0x1000000, u"AccessAuditAlarm"},
};
constexpr FsName kAttrFlag[] = {
    {0x1, u"Size"},
    {0x2, u"UidGid"},
    {0x4, u"Permissions"},
    {0x8, u"AccessTime"},
    {0x10, u"CreateTime"},
    {0x20, u"ModifyTime"},
    {0x40, u"Acl"},
    {0x80, u"OwnerGroup"},
    {0x100, u"Subseconds"},
    {0x200, u"Bits"},
    {0x400, u"AllocSize"},
    {0x800, u"TextHint"},
    {0x1000, u"MimeType"},
    {0x2000, u"LinkCount"},
    {0x8000, u"CTime"},
    {0x80000000, u"Extended"},
};
constexpr FsName kAttrBit[] = {
    {0x1, u"ReadOnly"},
    {0x2, u"System"},
    {0x4, u"Hidden"},
    {0x8, u"CaseInsensitive"},
    {0x10, u"Archive"},
    {0x20, u"Encrypted"},
    {0x40, u"Compressed"},
    {0x80, u"Sparse"},
    {0x100, u"AppendOnly"},
    {0x200, u"Immutable"},
    {0x400, u"Sync"},
};
constexpr FsName kExtAttrFlag[] = {
    {0x1, u"IntendedSize"},
    {0x2, u"NoBuffering"},
};
constexpr FsName kOpenFlag[] = {
    {0x0, u"CreateNew"},
    {0x1, u"CreateTruncate"},
    {0x2, u"OpenExisting"},
    {0x3, u"OpenOrCreate"},
    {0x4, u"TruncateExisting"},
    {0x7, u"AccessDisposition"},
    {0x8, u"Append"},
    {0x10, u"AppendAtomic"},
    {0x20, u"TextMode"},
    {0x40, u"BlockRead"},
    {0x80, u"BlockWrite"},
    {0x100, u"BlockDelete"},
    {0x200, u"BlockAdvisory"},
    {0x400, u"NoFollow"},
    {0x800, u"DeleteOnClose"},
    {0x1000, u"AccessAuditAlarmInfo"},
    {0x2000, u"AccessBackup"},
    {0x4000, u"BackupStream"},
    {0x8000, u"OverrideOwner"},
    {0x10000000, u"BlockDefault"},
};
constexpr FsName kRenameFlag[] = {
    {0x1, u"Overwrite"},
    {0x2, u"Atomic"},
    {0x4, u"Native"},
};

constexpr FsNames KroRequestTypeNames = MakeNames(u"KroRequestType", kKroRequestType);
constexpr FsNames KroResponseTypeNames = MakeNames(u"KroResponseType", kKroResponseType);
constexpr FsNames KroStatusCodeNames = MakeNames(u"KroStatusCode", kKroStatusCode);
constexpr FsNames KroTypeNames = MakeNames(u"KroType", kKroType);
constexpr FsNames KroAceTypeNames = MakeNames(u"KroAceType", kKroAceType);
constexpr FsNames KroControlByteNames = MakeNames(u"KroControlByte", kKroControlByte);
constexpr FsNames KroReqPathTypeNames = MakeNames(u"KroReqPathType", kKroReqPathType);
constexpr FsNames KroNativePathNames = MakeNames(u"KroNativePath", kKroNativePath);
constexpr FsNames KroEndedByNames = MakeNames(u"KroEndedBy", kKroEndedBy);
constexpr FsNames KroProviderNames = MakeNames(u"KroProvider", kKroProvider);
constexpr FsNames KroEvAuxInfoNames = MakeNames(u"KroEvAuxInfo", kKroEvAuxInfo);
constexpr FsNames KroLogCodeNames = MakeNames(u"KroLogCode", kKroLogCode);
constexpr FsNames DesiredAccessNames = MakeNames(u"", kDesiredAccess);
constexpr FsNames AttrFlagNames = MakeNames(u"", kAttrFlag);
constexpr FsNames AttrBitNames = MakeNames(u"", kAttrBit);
constexpr FsNames ExtAttrFlagNames = MakeNames(u"", kExtAttrFlag);
constexpr FsNames OpenFlagNames = MakeNames(u"", kOpenFlag);
constexpr FsNames RenameFlagNames = MakeNames(u"", kRenameFlag);

// FlagsToText asks for a name per set bit.
template <const FsNames& T>
ncwstring BitName(uint32_t bit) {
  return ncwstring(T.Lookup(bit));
}

}  // namespace

ncwstring KroRequestTypeToText(uint32_t v) { return KroRequestTypeNames.Text(v); }
ncwstring KroResponseTypeToText(uint32_t v) { return KroResponseTypeNames.Text(v); }
ncwstring KroStatusCodeToText(uint32_t v) { return KroStatusCodeNames.Text(v); }
ncwstring KroTypeToText(uint32_t v) { return KroTypeNames.Text(v); }
ncwstring KroAceTypeToText(uint32_t v) { return KroAceTypeNames.Text(v); }
ncwstring KroControlByteToText(uint32_t v) { return KroControlByteNames.Text(v); }
ncwstring KroReqPathTypeToText(uint32_t v) { return KroReqPathTypeNames.Text(v); }
ncwstring KroNativePathToText(uint32_t v) { return KroNativePathNames.Text(v); }
ncwstring KroEndedByToText(uint32_t v) { return KroEndedByNames.Text(v); }
ncwstring KroProviderToText(uint32_t v) { return KroProviderNames.Text(v); }
ncwstring KroEvAuxInfoToText(uint32_t v) { return KroEvAuxInfoNames.Text(v); }
ncwstring KroLogCodeToText(uint32_t v) { return KroLogCodeNames.Text(v); }

ncwstring KroRequestTypeName(uint32_t v) { return KroRequestTypeNames.BareText(v); }
ncwstring KroResponseTypeName(uint32_t v) { return KroResponseTypeNames.BareText(v); }
ncwstring KroStatusCodeName(uint32_t v) { return KroStatusCodeNames.BareText(v); }
ncwstring KroTypeName(uint32_t v) { return KroTypeNames.BareText(v); }

SeqPtr<WCHAR> LookupKroRequestTypeText(uint32_t v) { return KroRequestTypeNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroResponseTypeText(uint32_t v) { return KroResponseTypeNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroStatusCodeText(uint32_t v) { return KroStatusCodeNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroTypeText(uint32_t v) { return KroTypeNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroProviderText(uint32_t v) { return KroProviderNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroEvAuxInfoText(uint32_t v) { return KroEvAuxInfoNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroLogCodeText(uint32_t v) { return KroLogCodeNames.Lookup(v); }

SeqPtr<WCHAR> LookupKroRequestTypeName(uint32_t v) { return KroRequestTypeNames.Name(v); }
SeqPtr<WCHAR> LookupKroResponseTypeName(uint32_t v) { return KroResponseTypeNames.Name(v); }
SeqPtr<WCHAR> LookupKroStatusCodeName(uint32_t v) { return KroStatusCodeNames.Name(v); }
SeqPtr<WCHAR> LookupKroTypeName(uint32_t v) { return KroTypeNames.Name(v); }
SeqPtr<WCHAR> LookupKroControlByteName(uint32_t v) { return KroControlByteNames.Name(v); }

SeqPtr<WCHAR> LookupKroDesiredAccessName(uint32_t v) { return DesiredAccessNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroAttrFlagName(uint32_t v) { return AttrFlagNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroAttrBitName(uint32_t v) { return AttrBitNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroExtAttrFlagName(uint32_t v) { return ExtAttrFlagNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroOpenFlagName(uint32_t v) { return OpenFlagNames.Lookup(v); }
SeqPtr<WCHAR> LookupKroRenameFlagName(uint32_t v) { return RenameFlagNames.Lookup(v); }

ncwstring KroDesiredAccessToText(uint32_t v) { return FlagsToText(v, BitName<DesiredAccessNames>); }
ncwstring KroAttrFlagsToText(uint32_t v) { return FlagsToText(v, BitName<AttrFlagNames>); }
ncwstring KroAttrBitsToText(uint32_t v) { return FlagsToText(v, BitName<AttrBitNames>); }
ncwstring KroExtAttrFlagsToText(uint32_t v) { return FlagsToText(v, BitName<ExtAttrFlagNames>); }
ncwstring KroOpenFlagsToText(uint32_t v) { return FlagsToText(v, BitName<OpenFlagNames>); }
ncwstring KroRenameFlagsToText(uint32_t v) { return FlagsToText(v, BitName<RenameFlagNames>); }
