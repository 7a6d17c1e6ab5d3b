#include "sftp/messages/SftpEnums.h"

namespace {

// A table of names indexed by value from a first value.
struct NameTable {
  uint32_t first;
  uint32_t count;
  const char16_t* const* names;

  SeqPtr<WCHAR> Find(uint32_t v) const {
    if (v < first || v - first >= count || !names[v - first]) return SeqPtr<WCHAR>();
    return SeqPtr<WCHAR>(names[v - first]);
  }
};

template <size_t N>
constexpr NameTable Table(uint32_t first, const char16_t* const (&names)[N]) {
  return NameTable{first, N, names};
}

const char16_t* const kPacketLow[] = {
    u"SftpPacket.Init",     u"SftpPacket.Version",  u"SftpPacket.Open",     u"SftpPacket.Close",
    u"SftpPacket.Read",     u"SftpPacket.Write",    u"SftpPacket.LStat",    u"SftpPacket.FStat",
    u"SftpPacket.SetStat",  u"SftpPacket.FSetStat", u"SftpPacket.OpenDir",  u"SftpPacket.ReadDir",
    u"SftpPacket.Remove",   u"SftpPacket.MkDir",    u"SftpPacket.RmDir",    u"SftpPacket.RealPath",
    u"SftpPacket.Stat",     u"SftpPacket.Rename",   u"SftpPacket.ReadLink", u"SftpPacket.Symlink",
    u"SftpPacket.Link",     u"SftpPacket.Block",    u"SftpPacket.Unblock"};
const char16_t* const kPacketReply[] = {u"SftpPacket.Status", u"SftpPacket.Handle", u"SftpPacket.Data",
                                        u"SftpPacket.Names", u"SftpPacket.Attrs"};
const char16_t* const kPacketExt[] = {u"SftpPacket.Extended", u"SftpPacket.ExtendedReply"};

const char16_t* const kStatus[] = {
    u"SftpStatusCode.Ok",
    u"SftpStatusCode.Eof",
    u"SftpStatusCode.NoSuchFile",
    u"SftpStatusCode.PermissionDenied",
    u"SftpStatusCode.Failure",
    u"SftpStatusCode.BadMessage",
    u"SftpStatusCode.NoConnection",
    u"SftpStatusCode.ConnectionLost",
    u"SftpStatusCode.OpUnsupported",
    u"SftpStatusCode.InvalidHandle",
    u"SftpStatusCode.NoSuchPath",
    u"SftpStatusCode.FileAlreadyExists",
    u"SftpStatusCode.WriteProtect",
    u"SftpStatusCode.NoMedia",
    u"SftpStatusCode.NoSpaceOnFilesystem",
    u"SftpStatusCode.QuotaExceeded",
    u"SftpStatusCode.UnknownPrincipal",
    u"SftpStatusCode.LockConflict",
    u"SftpStatusCode.DirNotEmpty",
    u"SftpStatusCode.NotADirectory",
    u"SftpStatusCode.InvalidFilename",
    u"SftpStatusCode.LinkLoop",
    u"SftpStatusCode.CannotDelete",
    u"SftpStatusCode.InvalidParameter",
    u"SftpStatusCode.FileIsADirectory",
    u"SftpStatusCode.ByteRangeLockConflict",
    u"SftpStatusCode.ByteRangeLockRefused",
    u"SftpStatusCode.DeletePending",
    u"SftpStatusCode.FileCorrupt",
    u"SftpStatusCode.OwnerInvalid",
    u"SftpStatusCode.GroupInvalid",
    u"SftpStatusCode.NoMatchingByteRangeLock"};

const char16_t* const kType[] = {u"SftpType.Regular",    u"SftpType.Directory",  u"SftpType.Symlink",
                                  u"SftpType.Special",    u"SftpType.Unknown",    u"SftpType.Socket",
                                  u"SftpType.CharDevice", u"SftpType.BlockDevice", u"SftpType.Fifo"};
const char16_t* const kAceType[] = {u"SftpAceType.AccessAllowed", u"SftpAceType.AccessDenied",
                                    u"SftpAceType.SystemAudit", u"SftpAceType.SystemAlarm"};
const char16_t* const kRealPath[] = {u"SftpRealPath.NoCheck", u"SftpRealPath.StatIf",
                                     u"SftpRealPath.StatAlways"};

constexpr uint64_t kStatusPrefix = 15;  // "SftpStatusCode."

ncwstring TextOf(SeqPtr<WCHAR> name, const char16_t* prefix, uint32_t v) {
  if (name.size()) return ncwstring(name);
  ncwstring out{SeqPtr<WCHAR>(prefix)};
  AppendDecimal(out, v);
  return out;
}

}  // namespace

SeqPtr<WCHAR> SftpPacketName(uint32_t v) {
  if (v <= 23) return Table(1, kPacketLow).Find(v);
  if (v <= 105) return Table(101, kPacketReply).Find(v);
  return Table(200, kPacketExt).Find(v);
}

ncwstring SftpPacketText(uint32_t v) { return TextOf(SftpPacketName(v), u"SftpPacket.", v); }

SeqPtr<WCHAR> SftpStatusCodeName(uint32_t v) { return Table(0, kStatus).Find(v); }

ncwstring SftpStatusCodeText(uint32_t v) { return TextOf(SftpStatusCodeName(v), u"SftpStatusCode.", v); }

SeqPtr<WCHAR> SftpStatusCodeBareName(uint32_t v) {
  const SeqPtr<WCHAR> full = SftpStatusCodeName(v);
  if (!full.size()) return full;
  return SeqPtr<WCHAR>(full.data() + kStatusPrefix, full.size() - kStatusPrefix);
}

ncwstring SftpStatusCodeShortText(uint32_t v) { return TextOf(SftpStatusCodeBareName(v), u"", v); }

SeqPtr<WCHAR> SftpTypeName(uint32_t v) { return Table(1, kType).Find(v); }

ncwstring SftpTypeText(uint32_t v) { return TextOf(SftpTypeName(v), u"SftpType.", v); }

ncwstring SftpAceTypeText(uint32_t v) { return TextOf(Table(0, kAceType).Find(v), u"SftpAceType.", v); }

ncwstring SftpRealPathText(uint32_t v) { return TextOf(Table(1, kRealPath).Find(v), u"SftpRealPath.", v); }
