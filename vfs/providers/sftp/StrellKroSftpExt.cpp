/*
 * Converts the replies of SFTP extensions into the forms the provider hands on. Free space arrives
 * either as a statvfs reply or as a space-available reply, and ReadSpaceReply fills both output
 * forms from whichever came. The other functions read a check-file reply, work out how many bytes
 * such a hash covers, and find out in which order the server says it takes the two paths of a link
 * request.
 */
#include "vfs/providers/sftp/StrellKroSftpExt.h"

#include <algorithm>
#include <string_view>

#include "base/WException.h"

namespace KroSftpExt {

using SshClient::Sftp::SpaceAvailReply;
using SshClient::Sftp::StatvfsReply_OpenSsh;

RefPtr<QtKroSpaceAvailReply> SpaceFromSpace(const SpaceAvailReply& r) {
  return RefPtr<QtKroSpaceAvailReply>(new QtKroSpaceAvailReply(r.bytesOnDevice, r.unusedBytesOnDevice,
                                                               r.bytesAvailableToUser, r.unusedBytesAvailableToUser,
                                                               r.bytesPerAllocationUnit));
}

RefPtr<QtKroSpaceAvailReply> SpaceFromStatvfs(const StatvfsReply_OpenSsh& r) {
  // Statvfs counts blocks in units of m_frsize and has no total of its own for the user, so the
  // device total serves for both. With m_frsize 4096, 1000 blocks, 300 free and 250 available, the
  // total is 4096000, free 1228800 and available 1024000.
  const uint64_t total = r.m_frsize * r.m_blocks;
  // The unit field is 32 bits wide, so a larger size is capped instead of losing its upper bits.
  const uint32_t unit = r.m_frsize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(r.m_frsize);
  return RefPtr<QtKroSpaceAvailReply>(
      new QtKroSpaceAvailReply(total, r.m_bfree * r.m_frsize, total, r.m_bavail * r.m_frsize, unit));
}

RefPtr<QtKroStatvfsReply> StatvfsFromStatvfs(const StatvfsReply_OpenSsh& r) {
  return RefPtr<QtKroStatvfsReply>(new QtKroStatvfsReply(r.m_bsize, r.m_frsize, r.m_blocks, r.m_bfree, r.m_bavail,
                                                         r.m_files, r.m_ffree, r.m_favail, r.m_fsid, r.m_flag,
                                                         r.m_namemax));
}

RefPtr<QtKroStatvfsReply> StatvfsFromSpace(const SpaceAvailReply& r) {
  // A unit of 0 becomes 1, which avoids a division by zero and makes the block counts plain byte
  // counts. The divisions round down: 10000 bytes in units of 4096 are 2 blocks. The
  // space-available reply tells nothing about files, so the file counts and the name length below
  // are fixed figures.
  const uint64_t unit = r.bytesPerAllocationUnit ? r.bytesPerAllocationUnit : 1;
  return RefPtr<QtKroStatvfsReply>(new QtKroStatvfsReply(unit, unit, r.bytesOnDevice / unit,
                                                         r.unusedBytesOnDevice / unit,
                                                         r.unusedBytesAvailableToUser / unit, 2000000, 1000000,
                                                         1000000, 0, 0, 255));
}

bool ReadSpaceReply(const SshClient::Sftp::ExtendedReply& op, bool statvfsReply, SpaceReply& out) {
  try {
    if (statvfsReply) {
      StatvfsReply_OpenSsh r;
      // Decoding goes into a local first, so a reply that cannot be read leaves out as it was.
      if (!op.GetStatvfsReply_OpenSsh(r)) return false;
      out.space = SpaceFromStatvfs(r);
      out.statvfs = StatvfsFromStatvfs(r);
    } else {
      SpaceAvailReply r;
      if (!op.GetSpaceAvailReply(r)) return false;
      out.space = SpaceFromSpace(r);
      out.statvfs = StatvfsFromSpace(r);
    }
    return true;
  } catch (const DecodeErr&) {
    return false;
  }
}

bool ReadCheckFileReply(const SshClient::Sftp::ExtendedReply& op, SshClient::Sftp::CheckFileReply& out) {
  try {
    // The decoder writes straight into out, so its content counts only when the result is true.
    return op.GetCheckFileReply(out);
  } catch (const DecodeErr&) {
    return false;
  }
}

uint64_t CheckFileBytesHashed(bool haveSize, uint64_t size, uint64_t start, uint64_t length, bool* pastEnd) {
  *pastEnd = false;
  // Without a known size the count is 0 and pastEnd stays false, so the caller can tell this from
  // a start beyond the end.
  if (!haveSize) return 0;
  // Also keeps the subtraction below from wrapping. A start equal to the size counts as past the
  // end, so an empty file is past it from offset 0.
  if (start >= size) {
    *pastEnd = true;
    return 0;
  }
  // A length of 0 means up to the end. For size 100 and start 40, lengths 0 and 500 give 60, and
  // length 20 gives 20.
  return std::min(size - start, length ? length : ~uint64_t(0));
}

LinkOrder StatedLinkOrder(const QtSftpVersion* version, uint32_t sftpVersion) {
  const SeqPtr<WCHAR> name = sftpVersion >= 6 ? SeqPtr<WCHAR>(u"link-order@rjk.greenend.org.uk")
                                              : SeqPtr<WCHAR>(u"symlink-order@rjk.greenend.org.uk");
  LinkOrder stated = LinkOrder::Unknown;
  bool seen = false;
  const QtVectS<QtSftpExtensionPair>* pairs = version ? version->m_extensions.Get() : nullptr;
  for (uint64_t i = 0; pairs && i < pairs->Size(); ++i) {
    const QtSftpExtensionPair* e = pairs->At(i);
    if (!e || !e->m_name || !e->m_name->AsSeq().Equals(name)) continue;
    std::string_view value;
    if (e->m_data) value = std::string_view(reinterpret_cast<const char*>(e->m_data->GetData().data()),
                                            e->m_data->GetData().size());
    // An unreadable or missing value still counts as a statement, of Unknown, and so rules out the
    // default below.
    const LinkOrder said = value == "linkpath-targetpath"   ? LinkOrder::LinkFirst
                           : value == "targetpath-linkpath" ? LinkOrder::TargetFirst
                                                            : LinkOrder::Unknown;
    // The same order stated twice is accepted, but two that disagree leave nothing to rely on.
    if (seen && said != stated) return LinkOrder::Unknown;
    seen = true;
    stated = said;
  }
  // From version 6 the link request itself puts the new link's path first, so silence means
  // LinkFirst. Below that, servers differ in practice, and silence stays Unknown.
  if (!seen && sftpVersion >= 6) return LinkOrder::LinkFirst;
  return stated;
}

}  // namespace KroSftpExt
