/*
 * Stateless conversions between the version 6 meaning of SFTP fields and what older versions can
 * carry. Open flags go both ways; status codes, attribute bits and compose paths are only reduced.
 * The reductions lose detail, so a round trip need not restore the input.
 */
#include "sftp/codec/SftpPacketLayout.h"

#include "sftp/messages/SftpEnums.h"

namespace {

// Desired-access bits (ACE mask bits) the open translation uses.
constexpr uint32_t kAccessRead = 0x81;    // read data, read attributes
constexpr uint32_t kAccessWrite = 0x102;  // write data, write attributes
constexpr uint32_t kAccessAppend = 0x106;

}  // namespace

void SftpPflagsToOpen(uint32_t pflags, uint32_t* desiredAccess, uint32_t* flags) {
  uint32_t access = 0;
  uint32_t f;
  const bool create = pflags & kSftpPflagCreate;
  const bool truncate = pflags & kSftpPflagTruncate;
  // The order decides: exclusive create wins over truncate, and exclusive without create is
  // ignored. Write, create and truncate (0x1A) give access 0x102 and flags 1.
  if (create && (pflags & kSftpPflagExclusive))
    f = kSftpOpenCreateNew;
  else if (create && truncate)
    f = kSftpOpenCreateTruncate;
  else if (create)
    f = kSftpOpenOrCreate;
  else if (truncate)
    f = kSftpOpenTruncateExisting;
  else
    f = kSftpOpenExisting;
  if (pflags & kSftpPflagText) f |= kSftpOpenTextMode;
  if (pflags & kSftpPflagRead) access |= kAccessRead;
  if (pflags & kSftpPflagWrite) access |= kAccessWrite;
  if (pflags & kSftpPflagAppend) {
    access |= kAccessAppend;
    f |= kSftpOpenAppendData | kSftpOpenAppendDataAtomic;
  }
  *desiredAccess = access;
  *flags = f;
}

bool SftpOpenToPflags(uint32_t version, uint32_t desiredAccess, uint32_t flags, uint32_t* pflags) {
  uint32_t p = 0;
  switch (flags & kSftpOpenDispositionMask) {
    case kSftpOpenCreateNew: p = kSftpPflagCreate | kSftpPflagExclusive; break;
    case kSftpOpenCreateTruncate: p = kSftpPflagCreate | kSftpPflagTruncate; break;
    case kSftpOpenOrCreate: p = kSftpPflagCreate; break;
    case kSftpOpenTruncateExisting: p = kSftpPflagTruncate; break;
    // OpenExisting and the undefined values 5 to 7 add no disposition bit.
    default: break;
  }
  if (flags & kSftpOpenTextMode) {
    // *pflags stays unwritten on this path.
    if (version < 4) return false;
    p |= kSftpPflagText;
  }
  // One bit of the pair is enough, so read attributes (0x80) alone also sets the read pflag.
  if (desiredAccess & kAccessRead) p |= kSftpPflagRead;
  if (desiredAccess & kAccessWrite) p |= kSftpPflagWrite;
  if (flags & (kSftpOpenAppendData | kSftpOpenAppendDataAtomic)) p |= kSftpPflagAppend;
  *pflags = p;
  return true;
}

uint32_t SftpStatusForVersion(uint32_t version, uint32_t code, uint32_t options) {
  // Must precede the range checks, which would let NoSuchPath through below version 4.
  if (code == kSftpStatusNoSuchPath && ((options & kSftpStatusMapNoSuchPath) || version < 4))
    return kSftpStatusNoSuchFile;
  if (version < 4) return (code == 9 || code > 10) ? kSftpStatusFailure : code;
  if (version == 4) return code >= 14 ? kSftpStatusFailure : code;
  if (version == 5) return code >= 18 ? kSftpStatusFailure : code;
  return code;
}

uint32_t SftpStatFlagsForVersion(uint32_t version, uint32_t flags) {
  // Clears 0x200 to 0x8000 but keeps the extended bit; version 5 also keeps 0x200.
  if (version == 4) return flags & ~0xFE00u;
  if (version == 5) return flags & ~0xFC00u;
  return flags;
}

ncwstring SftpFoldComposePaths(const QtStr& original, const QtVectS<QtStr>* composePaths) {
  ncwstring path(original.AsSeq());
  const uint64_t n = composePaths ? composePaths->Size() : 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t len = path.size();
    // "/a" with "b/" and "c" gives "/a/b/c"; an empty part still adds the slash.
    if (len && path.AsSeq()[len - 1] != u'/') path.push_back(u'/');
    path += composePaths->At(i)->AsSeq();
  }
  return path;
}
