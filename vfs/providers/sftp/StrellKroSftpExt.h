// Answers that the remote-SFTP provider builds from the replies of server
// extensions: free space from "space-available" or "statvfs@openssh.com"
// (either one stands in for the other), and the remote check-file reply
// with the number of bytes it covers.
#pragma once

#include <cstdint>

#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "sftp/messages/QtSftpVersion.h"
#include "ssh/client/SftpClientOps.h"

namespace KroSftpExt {

// "space-available" as it stands.
RefPtr<QtKroSpaceAvailReply> SpaceFromSpace(const SshClient::Sftp::SpaceAvailReply& r);
// statvfs as free space: fragment size times blocks (64-bit, wrapping);
// the allocation unit is the fragment size, 0xFFFFFFFF when it does not
// fit in 32 bits.
RefPtr<QtKroSpaceAvailReply> SpaceFromStatvfs(const SshClient::Sftp::StatvfsReply_OpenSsh& r);
// statvfs as it stands.
RefPtr<QtKroStatvfsReply> StatvfsFromStatvfs(const SshClient::Sftp::StatvfsReply_OpenSsh& r);
// "space-available" as statvfs, in blocks of the allocation unit. A server
// may send 0 for a unit it does not know: the counts are then in bytes
// (a unit of 1), never a division by zero.
RefPtr<QtKroStatvfsReply> StatvfsFromSpace(const SshClient::Sftp::SpaceAvailReply& r);

// The reply of a finished "space-available" (statvfsReply false) or
// statvfs request, as free space and as statvfs alike; false when the
// answer is no extended reply or cannot be read.
struct SpaceReply {
  RefPtr<QtKroSpaceAvailReply> space;
  RefPtr<QtKroStatvfsReply> statvfs;
};
bool ReadSpaceReply(const SshClient::Sftp::ExtendedReply& op, bool statvfsReply, SpaceReply& out);

// The check-file reply of a finished operation: false when the answer is
// no extended reply or its body is not a check-file reply (too short or
// malformed: unreadable, not an error of the request's handling).
bool ReadCheckFileReply(const SshClient::Sftp::ExtendedReply& op, SshClient::Sftp::CheckFileReply& out);

// The bytes a remote hash covers, from the file size when known: the rest
// of the file after start, at most length (0 = to the end). *pastEnd is
// set when the size is known and start is at or beyond it.
uint64_t CheckFileBytesHashed(bool haveSize, uint64_t size, uint64_t start, uint64_t length, bool* pastEnd);

// The order in which a server reads the two paths of the request that
// makes a symbolic link: the link's path first (as the protocol's drafts
// write SYMLINK and as version 6 defines LINK), or the target's first.
enum class LinkOrder : uint8_t { Unknown, LinkFirst, TargetFirst };
// The order the server states for the request a session of this version
// sends for a symbolic link: below version 6 SYMLINK's, in the VERSION
// extension "symlink-order@rjk.greenend.org.uk"; from version 6 LINK's,
// in "link-order@rjk.greenend.org.uk", and where that is not stated the
// order version 6 defines for LINK. Unknown where nothing states it, where
// the value is neither "linkpath-targetpath" nor "targetpath-linkpath", or
// where the extension is stated twice with two values.
LinkOrder StatedLinkOrder(const QtSftpVersion* version, uint32_t sftpVersion);

}  // namespace KroSftpExt
